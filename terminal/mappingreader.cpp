/*
 * Turns YAML nodes into checked values, adding a message to one shared list for what is wrong
 * instead of throwing. The readers build on each other: expectType guards a node's kind, text
 * yields its scalar, and the number, switch, duration and key readers parse that text. The larger
 * readers walk a mapping with entries and hand each value to the smaller ones. Reading goes on
 * after most errors, so one pass can report several. The list only grows here, and send and inputs
 * rely on that when they compare its size before and after.
 */
#include "mappingreader.h"

#include "codepage.h"
#include "displayrules.h"
#include "keyrules.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <cmath>

namespace
{

struct NamedKey {
    const char *name;
    int qtKey;
};
// The order counts twice: keyNames lists the names in it, and keyNameOf returns the first row
// whose key sends the wanted code. The rows hold Qt keys, not terminal codes, so the codes always
// come from the key rules through keyCodes.
constexpr NamedKey NamedKeys[] = {
    {"Enter", Qt::Key_Return},  {"Backspace", Qt::Key_Backspace},
    {"Escape", Qt::Key_Escape}, {"Up", Qt::Key_Up},
    {"Down", Qt::Key_Down},     {"Left", Qt::Key_Left},
    {"Right", Qt::Key_Right},   {"F1", Qt::Key_F1},
    {"F2", Qt::Key_F2},         {"F3", Qt::Key_F3},
    {"F4", Qt::Key_F4},         {"F8", Qt::Key_F8},
    {"F9", Qt::Key_F9},
};

// The codes that a named key sends: those of the window's keyboard, the key pressed alone.
QByteArray keyCodes(int qtKey)
{
    return terminalCodes(keyPressOf(qtKey, Qt::NoModifier, QString()));
}

} // namespace

// Adds the quotes only. Control characters inside the text are left for errorAt, which escapes the
// whole message at once.
QString MappingReader::quoted(const QString &text)
{
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

QString MappingReader::keyList(std::span<const FormatKey> keys)
{
    QStringList names;
    for (const FormatKey &key : keys)
        names << QLatin1String(key.name);
    return names.join(QStringLiteral(", "));
}

// The comparison is exact, case included.
bool MappingReader::isKey(std::span<const FormatKey> keys, const QString &name)
{
    return std::any_of(keys.begin(), keys.end(),
                       [&](const FormatKey &key) { return name == QLatin1String(key.name); });
}

QString MappingReader::typeName(const YAML::Node &node)
{
    switch (node.Type()) {
    case YAML::NodeType::Scalar:
        return QStringLiteral("a text");
    case YAML::NodeType::Sequence:
        return QStringLiteral("a list");
    case YAML::NodeType::Map:
        return QStringLiteral("a mapping");
    // Covers both a null node, such as a key with no value after it, and an undefined one.
    default:
        return QStringLiteral("nothing");
    }
}

// yaml-cpp keeps a scalar as the text it was written with, so 3, on and "abc" all come out as
// strings here; the callers decide what they mean. The bytes are read as UTF-8.
QString MappingReader::scalar(const YAML::Node &node)
{
    return QString::fromStdString(node.Scalar());
}

// The node's own place is preferred; the fallback, usually the place of its key, serves for empty
// values and for nodes built from JSON, which have no place.
void MappingReader::error(const YAML::Node &node, const YAML::Mark &fallback, const QString &what)
{
    errorAt(markOf(node, fallback), what);
}

// Every message passes through here, so the escaping and the form of a message are decided in one
// spot.
void MappingReader::errorAt(const YAML::Mark &mark, const QString &what)
{
    const int line = mark.is_null() ? 1 : mark.line + 1;
    const int column = mark.is_null() ? 1 : mark.column + 1;
    // What a file or request holds is quoted in messages: its control characters are escaped.
    const QString escaped = escapedText(what, Backslash::AsIs);
    if (m_file.isEmpty())
        errors << escaped;
    else
        errors << QStringLiteral("%1:%2:%3: %4").arg(m_file).arg(line).arg(column).arg(escaped);
}

// The caller must stop reading the node on false: the message is already recorded, and a second
// one for the same node would only repeat it.
bool MappingReader::expectType(const YAML::Node &node, const YAML::Mark &at, const QString &what,
                               YAML::NodeType::value type, const char *expected)
{
    if (node.Type() == type)
        return true;
    error(node, at,
          QStringLiteral("%1: expected %2, found %3")
              .arg(what, QLatin1String(expected), typeName(node)));
    return false;
}

// Accepts any scalar, a number or a boolean as well as a quoted text, and an empty quoted text
// too. An empty value is not a scalar and is refused.
std::optional<QString> MappingReader::text(const YAML::Node &node, const YAML::Mark &at,
                                           const QString &what)
{
    if (!expectType(node, at, what, YAML::NodeType::Scalar, "a text"))
        return std::nullopt;
    return scalar(node);
}

std::optional<QByteArray> MappingReader::terminalText(const YAML::Node &node, const YAML::Mark &at,
                                                      const QString &what)
{
    const auto value = text(node, at, what);
    if (!value)
        return std::nullopt;
    // Checked before encoding, so that the message can name the offending character; the first one
    // found ends the reading. The code is printed as at least four hexadecimal digits, so the
    // number 0x142 appears as U+0142.
    for (const QChar c : *value) {
        if (c.unicode() == 0) {
            error(node, at,
                  QStringLiteral("%1: holds a NUL character, which would end the text").arg(what));
            return std::nullopt;
        }
        if (!hasCp1250Byte(c)) {
            error(node, at,
                  QStringLiteral("%1: character '%2' (U+%3) has no byte in code page 1250")
                      .arg(what, QString(c))
                      .arg(c.unicode(), 4, 16, QLatin1Char('0')));
            return std::nullopt;
        }
    }
    return encodeCp1250(*value);
}

std::optional<int> MappingReader::integer(const YAML::Node &node, const YAML::Mark &at,
                                          const QString &what, int low, int high)
{
    const auto value = text(node, at, what);
    if (!value)
        return std::nullopt;
    bool ok = false;
    const int number = value->toInt(&ok);
    // toInt alone is too generous: the pattern also refuses forms such as +3, which toInt accepts.
    // A number too large for an int makes toInt fail, so it gets this message and not the range
    // message below.
    if (!ok || !QRegularExpression(QStringLiteral("^-?[0-9]+$")).match(*value).hasMatch()) {
        error(node, at,
              QStringLiteral("%1: expected a number %2-%3, found %4")
                  .arg(what)
                  .arg(low)
                  .arg(high)
                  .arg(quoted(*value)));
        return std::nullopt;
    }
    // Both bounds are allowed values: with 0 and 3, the numbers 0 and 3 pass and 4 is refused.
    if (number < low || number > high) {
        error(node, at,
              QStringLiteral("%1: %2 is outside %3-%4").arg(what).arg(number).arg(low).arg(high));
        return std::nullopt;
    }
    return number;
}

// Case does not matter, and the true and false that jsonToYaml writes for JSON booleans are taken
// like on and off. Other YAML spellings, such as yes and no, are errors.
std::optional<bool> MappingReader::onOff(const YAML::Node &node, const YAML::Mark &at,
                                         const QString &what)
{
    const auto value = text(node, at, what);
    if (!value)
        return std::nullopt;
    const QString v = value->toLower();
    if (v == QLatin1String("on") || v == QLatin1String("true"))
        return true;
    if (v == QLatin1String("off") || v == QLatin1String("false"))
        return false;
    error(node, at, QStringLiteral("%1: expected on or off, found %2").arg(what, quoted(*value)));
    return std::nullopt;
}

std::optional<QString> keyNameOf(unsigned char code)
{
    // Each key's codes are compared with a single byte, so a key that sends nothing or several
    // bytes can never match.
    for (const NamedKey &key : NamedKeys)
        if (keyCodes(key.qtKey) == QByteArray(1, static_cast<char>(code)))
            return QString::fromLatin1(key.name);
    return std::nullopt;
}

QStringList keyNames()
{
    QStringList names;
    for (const NamedKey &key : NamedKeys)
        names << QLatin1String(key.name);
    return names;
}

std::optional<Milliseconds> parseDuration(const QString &text)
{
    // Static, so the pattern is compiled once and not on every call.
    static const QRegularExpression form(QString::fromLatin1(DurationForm));
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const QString unit = m.captured(2);
    // The factor turns the number into milliseconds: "1.5m" is 1.5 * 60000 = 90000 and "2s" is
    // 2000. The last case is ms, the only other unit the pattern lets through. A fraction of a
    // millisecond is rounded to the nearest whole one, so "0.4ms" becomes 0.
    const double ms = m.captured(1).toDouble() * (unit == QLatin1String("m")   ? 60000
                                                  : unit == QLatin1String("s") ? 1000
                                                                               : 1);
    // Past any limit a caller sets, without overflowing.
    return Milliseconds(static_cast<Milliseconds::rep>(std::llround(std::min(ms, 1e15))));
}

std::optional<Milliseconds> MappingReader::duration(const YAML::Node &node, const YAML::Mark &at,
                                                    const QString &what)
{
    const auto value = text(node, at, what);
    if (!value)
        return std::nullopt;
    const std::optional<Milliseconds> ms = parseDuration(*value);
    if (!ms) {
        error(node, at,
              QStringLiteral("%1: bad duration %2: write a number with ms, s or m, such as "
                             "250ms, 2s or 1.5m")
                  .arg(what, quoted(*value)));
        return std::nullopt;
    }
    // The limit itself is allowed: "1440m" is 86400000 ms, exactly a day, and passes.
    // parseDuration caps huge values at 1e15, which is still far above the limit, so they are
    // refused here too.
    if (static_cast<double>(ms->count()) > MaxMilliseconds) {
        error(node, at, QStringLiteral("%1: %2 is longer than a day").arg(what, *value));
        return std::nullopt;
    }
    return ms;
}

std::optional<int> MappingReader::portNumber(const QString &name, const YAML::Node &node,
                                             const YAML::Mark &at)
{
    // Names are gathered while searching; the list is complete only when no port matched, which is
    // the one case that prints it.
    QStringList names;
    for (int port = 0; port < PortCount; ++port) {
        if (name == portKey(port))
            return port;
        names << portKey(port);
    }
    error(node, at,
          QStringLiteral("unknown port %1 (ports: %2)")
              .arg(quoted(name), names.join(QStringLiteral(", "))));
    return std::nullopt;
}

// The outputs are written as soon as each value proves good, so on false either of them may
// already have changed; use them only when the result is true.
bool MappingReader::send(const YAML::Node &value, const YAML::Mark &at, int &port, QByteArray &text)
{
    if (!expectType(value, at, QStringLiteral("send"), YAML::NodeType::Map,
                    "a mapping with port and text"))
        return false;
    // The count from before the mapping is read lets the end tell whether anything in it failed,
    // including an unknown or repeated key that entries reports without calling the lambda.
    const int before = static_cast<int>(errors.size());
    bool havePort = false;
    bool haveText = false;
    entries(value, "send", SendKeys,
            [&](const QString &key, const YAML::Node &v, const YAML::Mark &keyAt) {
                if (key == QLatin1String("port")) {
                    // Set before the value is checked: a port that is present but wrong gets its
                    // own message and is not also reported as missing.
                    havePort = true;
                    // The parameter named text hides the method of that name, hence this->.
                    if (const auto name = this->text(v, keyAt, key))
                        if (const auto number = portNumber(*name, v, keyAt))
                            port = *number;
                } else {
                    haveText = true;
                    if (const auto t = terminalText(v, keyAt, key))
                        text = *t;
                }
            });
    if (!havePort || !haveText)
        error(value, at, QStringLiteral("send: %1 missing").arg(havePort ? "text" : "port"));
    return errors.size() == before;
}

// Looks only for the matcher keys and passes over all others, so that a display part may also hold
// line. Unknown keys are reported by the caller's own pass with entries.
std::optional<TextMatcher> MappingReader::matcher(const YAML::Node &map, const YAML::Mark &at,
                                                  const QString &what)
{
    // The index of a key in MatcherKeys is cast to TextMatcher::Kind below, so the table and the
    // enum must keep the same order. The assertion guards the table's length, not its order.
    static_assert(std::size(MatcherKeys) == 3, "a matcher kind for each key");
    std::optional<TextMatcher> result;
    int given = 0;
    for (const auto &entry : map) {
        const QString key = entry.first.IsScalar() ? scalar(entry.first) : QString();
        for (int kind = 0; kind < 3; ++kind) {
            if (key != QLatin1String(MatcherKeys[kind].name))
                continue;
            // Counted before the value is read, so a bad pattern yields its own message and not a
            // second one about the number of matchers.
            ++given;
            const YAML::Mark keyAt = markOf(entry.first, at);
            if (const auto t = text(entry.second, keyAt, key)) {
                QString problem;
                result = TextMatcher::make(static_cast<TextMatcher::Kind>(kind), *t, &problem);
                if (!result) {
                    // A long pattern is named by its start.
                    const QString shown = t->size() > 60 ? t->left(60) + QStringLiteral("...") : *t;
                    error(entry.second, keyAt,
                          QStringLiteral("bad regular expression \"%1\": %2").arg(shown, problem));
                }
            }
        }
    }
    // For {line: 3, equals: OK} the count is 1 and the matcher is returned; for {line: 3} it is 0
    // and the message asks for one; with both equals and contains it is 2, and the matcher already
    // built is dropped.
    if (given != 1) {
        error(map, at,
              QStringLiteral("%1: give %2 of %3")
                  .arg(what, given == 0 ? QStringLiteral("one") : QStringLiteral("only one"),
                       keyList(MatcherKeys)));
        return std::nullopt;
    }
    // Still null when the single matcher had a bad value; its message was added in the loop.
    return result;
}

void MappingReader::displayPart(const YAML::Node &node, const YAML::Mark &at, Expectation &expect)
{
    if (!expectType(node, at, QStringLiteral("display"), YAML::NodeType::Map,
                    "a mapping such as {line: 3, equals: text}"))
        return;
    DisplayPart part;
    bool ok = true;
    // The mapping is read twice: this pass checks all keys but takes only line, and matcher below
    // takes the rest. A line that fails its check clears ok, so that the part is not added with -1
    // as its line.
    entries(node, "display", DisplayKeys,
            [&](const QString &key, const YAML::Node &v, const YAML::Mark &keyAt) {
                if (key == QLatin1String("line")) {
                    const auto line = integer(v, keyAt, key, 0, DisplayLineCount - 1);
                    ok = ok && line;
                    part.line = line.value_or(-1);
                }
            });
    const auto m = matcher(node, markOf(node, at), QStringLiteral("display"));
    if (ok && m)
        expect.display.push_back({part.line, *m});
}

// Fills expect in place and returns nothing: failures show only in errors, and the parts that were
// good are kept in expect even then.
void MappingReader::expectation(const YAML::Node &node, const YAML::Mark &at, Expectation &expect)
{
    if (!expectType(node, at, QStringLiteral("expect"), YAML::NodeType::Map,
                    "a mapping of what to expect"))
        return;
    bool something = false;
    entries(
        node, "expect", ExpectationKeys,
        [&](const QString &key, const YAML::Node &v, const YAML::Mark &keyAt) {
            if (key == QLatin1String("name")) {
                if (const auto name = text(v, keyAt, key))
                    expect.name = *name;
                return;
            }
            if (key == QLatin1String("within")) {
                if (const auto d = duration(v, keyAt, key))
                    expect.within = *d;
                return;
            }
            // Set as soon as a part's key is seen, before its value is checked, so a faulty part
            // is not also reported as nothing to expect. name and within return earlier because
            // they do not count as parts.
            something = true;
            if (key == QLatin1String("display")) {
                if (v.IsSequence()) {
                    // One mapping and a list of mappings end up alike: each adds its own entry to
                    // expect.display.
                    for (const YAML::Node &part : v)
                        displayPart(part, markOf(v, keyAt), expect);
                } else {
                    displayPart(v, keyAt, expect);
                }
            } else if (key == QLatin1String("lamp")) {
                if (!expectType(v, keyAt, key, YAML::NodeType::Map,
                                "a mapping such as {online: on}"))
                    return;
                for (const auto &entry : v) {
                    const YAML::Mark lampAt = markOf(entry.first, keyAt);
                    const QString name = entry.first.IsScalar() ? scalar(entry.first) : QString();
                    const auto *lamp =
                        std::find_if(std::begin(Lamps), std::end(Lamps),
                                     [&](const Lamp &l) { return name == QLatin1String(l.name); });
                    if (lamp == std::end(Lamps)) {
                        QStringList names;
                        for (const Lamp &l : Lamps)
                            names << QLatin1String(l.name);
                        errorAt(lampAt, QStringLiteral("unknown lamp %1 (lamps: %2)")
                                            .arg(entry.first.IsScalar() ? quoted(name)
                                                                        : typeName(entry.first),
                                                 names.join(QStringLiteral(", "))));
                        // The remaining lamps are still read, so that one pass names every unknown
                        // one.
                        continue;
                    }
                    // A lamp is stored by its index in Lamps, counted from 0: the third row is
                    // stored as 2. Reordering that table changes the stored numbers.
                    if (const auto on = onOff(entry.second, lampAt, name))
                        expect.lamps.push_back({static_cast<int>(lamp - std::begin(Lamps)), *on});
                }
            } else if (key == QLatin1String("port")) {
                if (!expectType(v, keyAt, key, YAML::NodeType::Map,
                                "a mapping such as {com1: {equals: OK}}"))
                    return;
                QList<int> seenPorts;
                for (const auto &entry : v) {
                    const YAML::Mark portAt = markOf(entry.first, keyAt);
                    const QString name = entry.first.IsScalar() ? scalar(entry.first) : QString();
                    // A key that is not a scalar has an empty name here, which portNumber then
                    // looks up and reports like any other name.
                    const auto port = portNumber(name, entry.first, keyAt);
                    if (!port)
                        continue;
                    if (seenPorts.contains(*port)) {
                        errorAt(portAt, QStringLiteral("%1 given twice").arg(name));
                        continue;
                    }
                    // Noted before the value is checked, so a second entry for the port is
                    // reported even if the first one was bad.
                    seenPorts << *port;
                    const YAML::Node &m = entry.second;
                    if (!expectType(m, portAt, name, YAML::NodeType::Map,
                                    "a mapping such as {equals: OK}"))
                        continue;
                    // Called only for its checks of unknown and repeated keys, hence the empty
                    // lambda; matcher reads the values, since it ignores keys it does not know.
                    entries(m, "port line", MatcherKeys,
                            [](const QString &, const YAML::Node &, const YAML::Mark &) {});
                    if (const auto matched = matcher(m, markOf(m, portAt), name))
                        expect.ports.push_back({*port, *matched});
                }
            } else if (key == QLatin1String("cursor")) {
                if (!expectType(v, keyAt, key, YAML::NodeType::Map,
                                "a mapping such as {row: 3, column: 2, shown: true}"))
                    return;
                CursorPart cursor;
                entries(v, "cursor", CursorKeys,
                        [&](const QString &name, const YAML::Node &c, const YAML::Mark &cAt) {
                            if (name == QLatin1String("row"))
                                cursor.row = integer(c, cAt, name, 0, DisplayLineCount - 1);
                            else if (name == QLatin1String("column"))
                                cursor.column = integer(c, cAt, name, 0, DisplayColumns - 1);
                            else
                                cursor.shown = onOff(c, cAt, name);
                        });
                // Only an empty mapping is reported here. When keys were given but none yielded a
                // value, each has already had its own message.
                if (!cursor.row && !cursor.column && !cursor.shown && v.size() == 0)
                    error(v, keyAt, QStringLiteral("cursor: give row, column or shown"));
                expect.cursor = cursor;
            }
        });
    if (!something)
        error(node, at,
              QStringLiteral("expect: nothing to expect; give display, lamp, port or cursor"));
}

std::optional<QByteArray> MappingReader::typed(const YAML::Node &value, const YAML::Mark &at,
                                               const QString &what)
{
    const auto t = terminalText(value, at, what);
    if (!t)
        return std::nullopt;
    if (t->isEmpty()) {
        error(value, at, QStringLiteral("type: nothing to type"));
        return std::nullopt;
    }
    for (const char c : *t) {
        // The check works on code page 1250 bytes, after encoding. The cast to unsigned char
        // matters where char is signed: the byte 0xE9 must be seen and printed as 233, not as -23.
        // One refused byte rejects the whole text.
        if (!isTerminalCharacter(static_cast<unsigned char>(c))) {
            error(value, at,
                  QStringLiteral("type: character %1 sends nothing to the terminal; "
                                 "use key: for Enter, Backspace, Escape")
                      .arg(static_cast<int>(static_cast<unsigned char>(c))));
            return std::nullopt;
        }
    }
    return t;
}

std::optional<QByteArray> MappingReader::key(const YAML::Node &value, const YAML::Mark &at,
                                             const QString &what)
{
    const auto name = text(value, at, what);
    if (!name)
        return std::nullopt;
    // Digits alone always mean a code, never a name: "13" gives the byte 13 directly, without the
    // key rules, while "0" and "300" fail the range check. "-1" does not fit the pattern and is
    // reported as an unknown key.
    if (QRegularExpression(QStringLiteral("^[0-9]+$")).match(*name).hasMatch()) {
        if (const auto code =
                integer(value, at, QStringLiteral("key code"), LowestKeyCode, HighestKeyCode))
            return QByteArray(1, static_cast<char>(*code));
        return std::nullopt;
    }
    const auto *named =
        std::find_if(std::begin(NamedKeys), std::end(NamedKeys), [&](const NamedKey &k) {
            return name->compare(QLatin1String(k.name), Qt::CaseInsensitive) == 0;
        });
    if (named == std::end(NamedKeys)) {
        error(value, at,
              QStringLiteral("unknown key %1 (keys: %2, or a code 1-255)")
                  .arg(quoted(*name), keyNames().join(QStringLiteral(", "))));
        return std::nullopt;
    }
    return keyCodes(named->qtKey);
}

// A null result means an error, while 0 is a valid mask with all inputs off, so callers must test
// the optional and not the number.
std::optional<int> MappingReader::inputs(const YAML::Node &value, const YAML::Mark &at,
                                         const QString &what)
{
    if (!expectType(value, at, what, YAML::NodeType::Sequence,
                    "a list of the inputs that are on, such as [1, 3], or [] for none"))
        return std::nullopt;
    const int before = static_cast<int>(errors.size());
    int mask = 0;
    for (const YAML::Node &input : value)
        if (const auto n =
                integer(input, markOf(value, at), QStringLiteral("input"), 1, InputCount))
            mask |= 1 << (*n - 1);
    // Tested after the loop, so that every bad input in the list gets its message.
    if (errors.size() != before)
        return std::nullopt;
    return mask;
}

// Works recursively, one node for each value. The nodes carry no place, so messages about them use
// the fallback mark. Since all scalars become text, the JSON number 3 and the JSON string "3" give
// the same node.
YAML::Node jsonToYaml(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return YAML::Node(value.toBool() ? "true" : "false");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole numbers as a file writes them: 3, not 3.0.
        if (std::floor(d) == d && std::abs(d) < 1e15)
            return YAML::Node(QString::number(static_cast<qint64>(d)).toStdString());
        // 17 significant digits are enough to give back the same double when the text is read
        // again.
        return YAML::Node(QString::number(d, 'g', 17).toStdString());
    }
    case QJsonValue::String:
        return YAML::Node(value.toString().toStdString());
    case QJsonValue::Array: {
        YAML::Node list(YAML::NodeType::Sequence);
        for (const QJsonValue &item : value.toArray())
            list.push_back(jsonToYaml(item));
        return list;
    }
    case QJsonValue::Object: {
        YAML::Node map(YAML::NodeType::Map);
        // Kept in a variable because begin and end must come from the same object; two calls of
        // toObject would give iterators of two different ones.
        const QJsonObject object = value.toObject();
        // A JSON object's keys are distinct: inserted without a search, so that the time
        // is linear in the keys (a YAML map's lookup compares every key).
        for (auto it = object.begin(); it != object.end(); ++it)
            map.force_insert(it.key().toStdString(), jsonToYaml(it.value()));
        return map;
    }
    default:
        // A null node, which typeName calls "nothing" and expectType refuses wherever a text, list
        // or mapping is expected.
        return YAML::Node();
    }
}
