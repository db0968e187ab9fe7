/*
 * Lets --dap stand with or without a value, which QCommandLineParser does not offer by itself.
 * withDapValues() has to rewrite the arguments before they are parsed; readDapOption() then takes
 * the empty value it wrote as --dap without a LINK.
 */
#include "dapoption.h"

#include <QCommandLineParser>

namespace
{

// Looks at the beginning alone and leaves the rest to parseControlLink(), so that a mistyped
// "tcp:" link is reported and not taken for a separate argument.
bool looksLikeLink(const QString &argument)
{
    return argument.startsWith(QLatin1String("unix:")) ||
           argument.startsWith(QLatin1String("tcp:")) || argument == QLatin1String("none");
}

} // namespace

QStringList withDapValues(QStringList arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        // What follows "--" is positional, even a "--dap".
        if (arguments[i] == QLatin1String("--"))
            break;
        if (arguments[i] != QLatin1String("--dap"))
            continue;
        // "--dap tcp:5000" becomes "--dap=tcp:5000"; "--dap app" becomes "--dap=", and "app" stays
        // an argument of its own.
        if (i + 1 < arguments.size() && looksLikeLink(arguments[i + 1])) {
            arguments[i] = QStringLiteral("--dap=") + arguments[i + 1];
            arguments.removeAt(i + 1);
        } else {
            arguments[i] = QStringLiteral("--dap=");
        }
    }
    return arguments;
}

QCommandLineOption dapOption(const QString &description)
{
    return QCommandLineOption(QStringLiteral("dap"), description, QStringLiteral("LINK"));
}

std::optional<ControlSpec> readDapOption(const QCommandLineParser &parser,
                                         const QCommandLineOption &option, bool *given,
                                         QString *error)
{
    const QStringList values = parser.values(option);
    *given = !values.isEmpty();
    ControlSpec spec;
    spec.kind = ControlSpec::None;
    if (values.isEmpty())
        return spec;
    if (values.size() > 1) {
        *error = QStringLiteral("--dap: given more than once");
        return std::nullopt;
    }
    if (values.constFirst().isEmpty()) {
        spec.kind = ControlSpec::Default;
        return spec;
    }
    QString why;
    std::optional<ControlSpec> link = parseControlLink(values.constFirst(), &why);
    if (!link) {
        *error = QStringLiteral("--dap: ") + why;
        return std::nullopt;
    }
    link->given = true;
    return link;
}
