/*
 * Refuses oversized control requests and shortens long lists of problems. requestOverBounds()
 * starts a Walk at the request with depth 1; value() counts each value and hands objects and lists
 * to object() or array(), which call value() again one level deeper. The first message put in
 * problem ends the whole walk, so recursion and work stay bounded.
 */
#include "requestbounds.h"

#include <QJsonArray>
#include <QLocale>

namespace
{

QString number(qint64 n)
{
    return QLocale(QLocale::English).toString(n);
}

// Walks a value's values, depth first, until a bound is passed.
class Walk
{
public:
    std::optional<QString> problem;

    void value(const QJsonValue &value, int depth)
    {
        if (problem)
            return;
        // The request itself is the first value: 4096 values pass, the 4097th stops the walk.
        if (++m_values > RequestBounds::Values) {
            problem = QStringLiteral("the request holds more than %1 values")
                          .arg(number(RequestBounds::Values));
            return;
        }
        // Plain values end here, before the depth test: a number inside the eighth nested list is
        // at depth 9 and passes, a ninth list does not.
        if (!value.isObject() && !value.isArray())
            return;
        if (depth > RequestBounds::Depth) {
            problem = QStringLiteral("the request nests objects and lists more than %1 deep")
                          .arg(RequestBounds::Depth);
            return;
        }
        if (value.isObject())
            object(value.toObject(), depth);
        else
            array(value.toArray(), depth);
    }

    void object(const QJsonObject &object, int depth)
    {
        // Tested before any member is visited, so an object with too many keys costs no walk
        // through them.
        if (object.size() > RequestBounds::Keys) {
            problem = QStringLiteral("an object of the request has %1 keys, more than %2")
                          .arg(number(object.size()), number(RequestBounds::Keys));
            return;
        }
        for (auto it = object.begin(); it != object.end() && !problem; ++it)
            value(it.value(), depth + 1);
    }

    void array(const QJsonArray &array, int depth)
    {
        if (array.size() > RequestBounds::Elements) {
            problem = QStringLiteral("a list of the request has %1 elements, more than %2")
                          .arg(number(array.size()), number(RequestBounds::Elements));
            return;
        }
        for (const QJsonValue &element : array) {
            value(element, depth + 1);
            if (problem)
                return;
        }
    }

private:
    int m_values = 0;
};

} // namespace

std::optional<QString> requestOverBounds(const QJsonObject &request)
{
    Walk walk;
    walk.value(request, 1);
    return walk.problem;
}

QString problemList(const QStringList &problems)
{
    // 10 problems are joined whole; 12 give the first 10 and "… and 2 more".
    if (problems.size() <= RequestBounds::Problems)
        return problems.join(QStringLiteral("; "));
    return problems.first(RequestBounds::Problems).join(QStringLiteral("; ")) +
           QStringLiteral("; … and %1 more").arg(number(problems.size() - RequestBounds::Problems));
}
