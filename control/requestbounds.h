// The size of one control request, bounded before anything reads it: how deep its objects
// and lists nest, how many keys one object and how many elements one list has, and how many
// values it holds in all. A line under the line limit can hold a hundred thousand keys; the
// checks and messages that follow (the scenario file's, over YAML) are made for what a
// person writes, and are cheap only within these bounds.
#ifndef REQUESTBOUNDS_H
#define REQUESTBOUNDS_H

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

struct RequestBounds {
    // Objects and lists within each other, the request itself the first.
    static constexpr int Depth = 8;
    // Keys of one object (id and do among them).
    static constexpr int Keys = 64;
    // Elements of one list.
    static constexpr int Elements = 256;
    // Values in the whole request, each object, list, text, number, boolean and null.
    static constexpr int Values = 4096;
    // Problems one error message lists; the rest are counted.
    static constexpr int Problems = 10;
};

// Null when the request is within RequestBounds; otherwise what is over which bound.
// Time linear in the request's values up to the first bound passed.
std::optional<QString> requestOverBounds(const QJsonObject &request);

// The problems as one message: the first RequestBounds::Problems, joined by "; ", then
// "… and N more".
QString problemList(const QStringList &problems);

#endif // REQUESTBOUNDS_H
