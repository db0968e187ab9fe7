// Reads the parts of a mapping that scenario files and control requests share: texts,
// numbers, durations, ports, keys, inputs and expectations, each checked with a message that
// names what is wrong. A scenario file's YAML is read as it is; a control request's JSON
// object is first turned into the same YAML node (jsonToYaml), so both give the same
// meanings and the same messages. Messages are "file:line:column: what" for a file, and
// "what" alone when no file is named.
#ifndef MAPPINGREADER_H
#define MAPPINGREADER_H

#include "expectation.h"
#include "scenarioformat.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>
#include <yaml-cpp/yaml.h>

// A duration as files, requests and options write it: a number with ms, s or m ("250ms",
// "1.5s"); null when it is not one.
std::optional<Milliseconds> parseDuration(const QString &text);

class MappingReader
{
public:
    // file names the file in messages; empty: messages have no place (a request).
    explicit MappingReader(QString file) : m_file(std::move(file)) {}

    // What is wrong, in the order found.
    QStringList errors;

    // The longest wait or limit a file or request may give: a day.
    static constexpr double MaxMilliseconds = 24.0 * 3600 * 1000;
    // The terminal's digital inputs, numbered from 1.
    static constexpr int InputCount = 4;
    // The codes a key step may hand over as they are.
    static constexpr int LowestKeyCode = 1;
    static constexpr int HighestKeyCode = 255;

    static QString quoted(const QString &text);
    // "a text", "a list", "a mapping", "nothing".
    static QString typeName(const YAML::Node &node);
    static QString scalar(const YAML::Node &node);
    template <typename Names>
    static QString nameList(const Names &names)
    {
        QStringList list;
        for (const auto &name : names)
            list << QString::fromLatin1(name);
        return list.join(QStringLiteral(", "));
    }

    // A node's place; a node without one (an empty value) is placed at its key.
    static YAML::Mark markOf(const YAML::Node &node, const YAML::Mark &fallback)
    {
        // An empty value is placed where the parser went on after it: the next line.
        const YAML::Mark mark = node.IsNull() ? YAML::Mark::null_mark() : node.Mark();
        return mark.is_null() || mark.line < 0 ? fallback : mark;
    }

    // The names of a table's keys, as messages list them.
    static QString keyList(std::span<const FormatKey> keys);
    static bool isKey(std::span<const FormatKey> keys, const QString &name);

    // The keys of one of the file's mappings (scenarioformat.h).
    template <typename F>
    void entries(const YAML::Node &map, const char *what, std::span<const FormatKey> known, F &&f)
    {
        std::vector<const char *> names;
        for (const FormatKey &key : known)
            names.push_back(key.name);
        entriesOf(map, what, std::span<const char *const>(names), std::forward<F>(f));
    }
    // The same, with the known keys as a braced list (a control request's arguments).
    template <typename F>
    void entries(const YAML::Node &map, const char *what, std::initializer_list<const char *> known,
                 F &&f)
    {
        entriesOf(map, what, std::span<const char *const>(known.begin(), known.size()),
                  std::forward<F>(f));
    }

    // Calls f(key, value, place of the key) for each entry of a mapping; a key that is not
    // one of known, or given twice, is an error.
    template <typename F>
    void entriesOf(const YAML::Node &map, const char *what, std::span<const char *const> known,
                   F &&f)
    {
        QStringList seen;
        for (const auto &entry : map) {
            const YAML::Node &key = entry.first;
            const YAML::Mark at = markOf(key, markOf(map, YAML::Mark()));
            if (!key.IsScalar()) {
                errorAt(at, QStringLiteral("expected a name in %1, found %2")
                                .arg(QLatin1String(what), typeName(key)));
                continue;
            }
            const QString name = scalar(key);
            if (std::none_of(known.begin(), known.end(),
                             [&](const char *k) { return name == QLatin1String(k); })) {
                errorAt(at, known.empty()
                                ? QStringLiteral("unknown key %1: %2 takes no arguments")
                                      .arg(quoted(name), QLatin1String(what))
                                : QStringLiteral("unknown key %1 in %2 (known: %3)")
                                      .arg(quoted(name), QLatin1String(what), nameList(known)));
                continue;
            }
            if (seen.contains(name)) {
                errorAt(at, QStringLiteral("%1 given twice").arg(name));
                continue;
            }
            seen << name;
            f(name, entry.second, at);
        }
    }

    void error(const YAML::Node &node, const YAML::Mark &fallback, const QString &what);
    void errorAt(const YAML::Mark &mark, const QString &what);
    bool expectType(const YAML::Node &node, const YAML::Mark &at, const QString &what,
                    YAML::NodeType::value type, const char *expected);
    std::optional<QString> text(const YAML::Node &node, const YAML::Mark &at, const QString &what);
    // The text in code page 1250, every character of it; an error names the first that has
    // no byte there, or a NUL, which would end the text early.
    std::optional<QByteArray> terminalText(const YAML::Node &node, const YAML::Mark &at,
                                           const QString &what);
    std::optional<int> integer(const YAML::Node &node, const YAML::Mark &at, const QString &what,
                               int low, int high);
    std::optional<bool> onOff(const YAML::Node &node, const YAML::Mark &at, const QString &what);
    std::optional<Milliseconds> duration(const YAML::Node &node, const YAML::Mark &at,
                                         const QString &what);
    std::optional<int> portNumber(const QString &name, const YAML::Node &node,
                                  const YAML::Mark &at);

    // What a type step types: its key codes, each a character the terminal takes.
    std::optional<QByteArray> typed(const YAML::Node &value, const YAML::Mark &at,
                                    const QString &what);
    // What a key step presses: a key's name (Enter, F1...) or a code 1-255, as the codes it
    // sends through the panel's key rules.
    std::optional<QByteArray> key(const YAML::Node &value, const YAML::Mark &at,
                                  const QString &what);
    // The inputs that are on, as a list of 1-4: the mask SetPinState takes.
    std::optional<int> inputs(const YAML::Node &value, const YAML::Mark &at, const QString &what);
    // A send step's mapping: port and text.
    bool send(const YAML::Node &value, const YAML::Mark &at, int &port, QByteArray &text);

    // equals, contains or matches: exactly one of them, in a mapping that may have other keys.
    std::optional<TextMatcher> matcher(const YAML::Node &map, const YAML::Mark &at,
                                       const QString &what);
    void displayPart(const YAML::Node &node, const YAML::Mark &at, Expectation &expect);
    // An expect mapping: display, lamp, port, cursor, within, name.
    void expectation(const YAML::Node &node, const YAML::Mark &at, Expectation &expect);

private:
    QString m_file;
};

// The name a key step gives the key that sends code (Enter for 13, F1 for 200...); null for a
// code no named key sends.
std::optional<QString> keyNameOf(unsigned char code);
// The names a key step takes (in any case), in the order messages list them.
QStringList keyNames();

// A JSON value as the YAML node a file would give for it: texts, numbers and booleans as
// scalars (3, true), arrays as lists, objects as mappings, null as nothing.
YAML::Node jsonToYaml(const QJsonValue &value);

#endif // MAPPINGREADER_H
