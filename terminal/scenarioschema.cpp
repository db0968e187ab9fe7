/*
 * Builds the schema from the bottom up as plain QJsonObject values: scalars first, then the
 * mappings of a step, then scenarioSchema(), which nests them all. mapping() turns a key table
 * into properties and forbids other keys; its callers then add what the table does not say, such
 * as required keys or a number of properties. Texts are limited by patterns computed from
 * character predicates and name lists. Each call builds its result anew and keeps nothing. The one
 * shared value is the constant TextEnd, so no static initialiser in another source file should
 * call a builder that uses it.
 */
#include "scenarioschema.h"

#include "codepage.h"
#include "displayrules.h"
#include "expectation.h"
#include "keyrules.h"
#include "lineconditions.h"
#include "mappingreader.h"
#include "ports.h"
#include "scenarioformat.h"

#include <QJsonArray>
#include <QStringList>

namespace ScenarioSchema
{
namespace
{

// A character class of the characters for which accepted() holds, for a regular expression
// that ECMAScript and Python read alike: ranges of \uXXXX.
template <typename Accepted>
QString characterClass(Accepted accepted)
{
    QString members;
    const auto escaped = [](int c) {
        return QStringLiteral("\\u%1").arg(c, 4, 16, QLatin1Char('0'));
    };
    int c = 0;
    // The counter is an int because it has to reach 0x10000 to end the loop; a 16-bit one would
    // wrap to 0 and start again.
    while (c <= 0xFFFF) {
        if (!accepted(QChar(static_cast<char16_t>(c)))) {
            ++c;
            continue;
        }
        const int first = c;
        while (c + 1 <= 0xFFFF && accepted(QChar(static_cast<char16_t>(c + 1))))
            ++c;
        members += escaped(first);
        if (c > first)
            members += QLatin1Char('-') + escaped(c);
        // Here c is the last character of the run, already written, so the search goes on after
        // it.
        ++c;
    }
    return members;
}

// Characters the check takes in a text for the terminal.
bool terminalCharacter(QChar c)
{
    // NUL is ruled out by itself: TerminalActions::send hands the library a zero-terminated text,
    // which a NUL would cut short.
    return c.unicode() != 0 && hasCp1250Byte(c);
}

// Characters the check takes in a type step: those whose byte the terminal takes as a key.
bool typedCharacter(QChar c)
{
    // The order matters: only a character that has a byte in the code page is encoded, and at(0)
    // needs that byte to be there.
    return terminalCharacter(c) &&
           isTerminalCharacter(static_cast<unsigned char>(encodeCp1250(QString(c)).at(0)));
}

// A text none of whose characters is outside the class: a search for one that is, negated,
// so that no anchor's meaning (Python's $ before a final line end) comes into it.
QJsonObject textOf(const QString &members)
{
    QJsonObject schema = text();
    // The type is named again inside the not because a pattern alone holds for every value that is
    // no string: without it the number 3 would meet the inner schema and be refused. An empty text
    // passes, so callers that need a character add minLength.
    schema[QStringLiteral("not")] =
        QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                    {QStringLiteral("pattern"), QStringLiteral("[^%1]").arg(members)}};
    return schema;
}

// A text that is any of names in any case: [Ee][Nn]..., which ECMAScript and Python read alike.
QString anyCase(const QString &name)
{
    // F1 becomes [Ff]1. What is no letter goes in unescaped, so a name must not hold characters
    // with a meaning in a regular expression.
    QString pattern;
    for (const QChar c : name) {
        if (c.isLetter())
            pattern += QStringLiteral("[%1%2]").arg(c.toUpper(), c.toLower());
        else
            pattern += c;
    }
    return pattern;
}

QString anyCaseOf(const QStringList &names)
{
    // The group makes both anchors apply to each alternative; without it ^ would bind only the
    // first name and the end only the last.
    QStringList alternatives;
    for (const QString &name : names)
        alternatives << anyCase(name);
    return QStringLiteral("^(?:%1)%2").arg(alternatives.join(QLatin1Char('|')), TextEnd);
}

QJsonArray namesOf(std::span<const FormatKey> keys)
{
    QJsonArray names;
    for (const FormatKey &key : keys)
        names.append(QLatin1String(key.name));
    return names;
}

QJsonObject requiredOneOf(std::span<const FormatKey> keys)
{
    // oneOf wants exactly one alternative to hold, so a mapping with two of the keys is refused
    // just as one with none is.
    QJsonArray alternatives;
    for (const FormatKey &key : keys)
        alternatives.append(
            QJsonObject{{QStringLiteral("required"), QJsonArray{QLatin1String(key.name)}}});
    return QJsonObject{{QStringLiteral("oneOf"), alternatives}};
}

// equals, contains or matches, as the matcher check reads them.
QJsonObject matcherValues()
{
    QJsonObject pattern = text();
    // maxLength looks at strings only, so a number given as a pattern passes it.
    pattern[QStringLiteral("maxLength")] = PatternLimits::Length;
    return {{QStringLiteral("equals"), text()},
            {QStringLiteral("contains"), text()},
            {QStringLiteral("matches"), pattern}};
}

// A mapping with exactly one of the matcher keys.
QJsonObject matched(std::span<const FormatKey> keys, QJsonObject values)
{
    // keys must include the matcher keys, or the oneOf would demand a key that mapping() refuses.
    QJsonObject schema = mapping(keys, values);
    schema[QStringLiteral("oneOf")] = requiredOneOf(MatcherKeys)[QStringLiteral("oneOf")];
    return schema;
}

QJsonObject displayPart()
{
    // Lines count from 0. The schema does not require line: a part with just a matcher passes
    // here.
    QJsonObject values = matcherValues();
    values[QStringLiteral("line")] = integer(0, DisplayLineCount - 1);
    return matched(DisplayKeys, values);
}

QJsonObject lamps()
{
    // Built by hand because the names come from the Lamps table, which is no table of FormatKey.
    // An empty mapping passes.
    QJsonObject properties;
    for (const Lamp &lamp : Lamps)
        properties[QLatin1String(lamp.name)] = described(
            onOff(), QStringLiteral("Whether the lamp `%1` is on or off.").arg(lamp.name));
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("properties"), properties},
            {QStringLiteral("additionalProperties"), false}};
}

QJsonObject portLines()
{
    QJsonObject properties;
    for (int port = 0; port < LinkPortCount; ++port)
        properties[portKey(port)] = described(
            matched(MatcherKeys, matcherValues()),
            QStringLiteral("A line transmitted on `%1`: one of equals, contains, matches.")
                .arg(portKey(port)));
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("properties"), properties},
            {QStringLiteral("additionalProperties"), false}};
}

QJsonObject cursor()
{
    QJsonObject schema =
        mapping(CursorKeys, {{QStringLiteral("row"), integer(0, DisplayLineCount - 1)},
                             {QStringLiteral("column"), integer(0, DisplayColumns - 1)},
                             {QStringLiteral("shown"), onOff()}});
    // An empty cursor mapping would expect nothing, so it is refused.
    schema[QStringLiteral("minProperties")] = 1;
    return schema;
}

QJsonObject clockStart()
{
    // chop drops the last character whatever it is, so ClockForm has to end in its $. TextEnd
    // takes that place, which keeps Python from accepting a line end after the time.
    QString form = QString::fromLatin1(ClockForm);
    form.chop(1); // its $
    return {{QStringLiteral("type"), QStringLiteral("string")},
            {QStringLiteral("pattern"), form + TextEnd}};
}

QJsonObject application()
{
    QJsonObject schema = text();
    schema[QStringLiteral("minLength")] = 1;
    return schema;
}

// A line step's conditions: any of the names a LINK's conditions take, each a text or a
// number; the values' ranges are the check's alone.
QJsonObject lineConditions()
{
    // Unlike text(), an unquoted true or false is refused as a condition's value, and so is a
    // nested mapping or a list.
    return {
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("propertyNames"),
         QJsonObject{{QStringLiteral("enum"), QJsonArray::fromStringList(lineConditionKeys())}}},
        {QStringLiteral("additionalProperties"),
         QJsonObject{{QStringLiteral("type"),
                      QJsonArray{QStringLiteral("string"), QStringLiteral("number")}}}}};
}

// true, in any case as the check reads it (on too); false does nothing and is refused.
QJsonObject onlyTrue()
{
    return {{QStringLiteral("anyOf"),
             QJsonArray{QJsonObject{{QStringLiteral("const"), true}},
                        QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                    {QStringLiteral("pattern"),
                                     anyCaseOf({QStringLiteral("true"), QStringLiteral("on")})}}}}};
}

QJsonObject step()
{
    QJsonObject schema = mapping(StepKeys, {{QStringLiteral("type"), typedText()},
                                            {QStringLiteral("key"), key()},
                                            {QStringLiteral("send"), send()},
                                            {QStringLiteral("inputs"), inputs()},
                                            {QStringLiteral("wait"), duration()},
                                            {QStringLiteral("expect"), expectation()},
                                            {QStringLiteral("line"), line()}});
    // A step does one thing: a part of an expectation beside its expect is refused here.
    schema[QStringLiteral("minProperties")] = 1;
    schema[QStringLiteral("maxProperties")] = 1;
    return schema;
}

} // namespace

// In Python the $ also matches in "on" plus a line end, just before that line end; the lookahead
// refuses that position. In ECMAScript, without the multiline flag, $ matches at the very end
// alone and the lookahead changes nothing.
const QString TextEnd = QStringLiteral("$(?!\\n)");

QJsonObject text()
{
    // null is not among the types, so a key with nothing after its colon, which YAML reads as
    // null, is refused.
    return {{QStringLiteral("type"), QJsonArray{QStringLiteral("string"), QStringLiteral("number"),
                                                QStringLiteral("boolean")}}};
}

QJsonObject terminalText()
{
    // The class is found by testing all 65536 code units at each call. An empty text passes here,
    // but not in typedText().
    return textOf(characterClass(terminalCharacter));
}

QJsonObject typedText()
{
    QJsonObject schema = textOf(characterClass(typedCharacter));
    schema[QStringLiteral("minLength")] = 1;
    return schema;
}

QJsonObject integer(int low, int high)
{
    // As the check reads a text: digits, a minus allowed; the value in range.
    QStringList values;
    // JSON Schema cannot compare a text with a number, so the positive values are listed one by
    // one, and the pattern grows with the range. Zero is left to an alternative of its own, as it
    // may carry a minus. Ranges are expected to start at 0 or above and reach at least 1: with an
    // empty list the pattern would match an empty text.
    for (int n = std::max(low, 1); n <= high; ++n)
        values << QString::number(n);
    // For 0 to 3 the whole pattern is -?0+|0*(?:1|2|3): it takes "0", "-0" and "03", but neither
    // "-1" nor "4".
    QString pattern = QStringLiteral("0*(?:%1)").arg(values.join(QLatin1Char('|')));
    if (low <= 0)
        pattern = QStringLiteral("-?0+|") + pattern;
    return {{QStringLiteral("anyOf"),
             QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("integer")},
                                    {QStringLiteral("minimum"), low},
                                    {QStringLiteral("maximum"), high}},
                        QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                    {QStringLiteral("pattern"),
                                     QStringLiteral("^(?:%1)%2").arg(pattern, TextEnd)}}}}};
}

QJsonObject onOff()
{
    const QStringList words{QStringLiteral("on"), QStringLiteral("off"), QStringLiteral("true"),
                            QStringLiteral("false")};
    // anyOf and not oneOf, since the text on meets both the list of words and the pattern, which
    // oneOf would refuse.
    return {{QStringLiteral("anyOf"),
             QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("boolean")}},
                        // For completion: the words files use.
                        QJsonObject{{QStringLiteral("enum"),
                                     QJsonArray{QStringLiteral("on"), QStringLiteral("off")}}},
                        QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                    {QStringLiteral("pattern"), anyCaseOf(words)}}}}};
}

QJsonObject duration()
{
    // As parseDuration reads it, blanks at either end dropped.
    const QString form = QString::fromLatin1(DurationForm);
    // mid cuts off the first and last characters, the form's own anchors, so that blanks fit
    // between it and the new ones. A line end at the end counts as a blank here: \s* takes it
    // before TextEnd looks. A bare number is refused, as the type is string alone.
    return {{QStringLiteral("type"), QStringLiteral("string")},
            {QStringLiteral("pattern"),
             QStringLiteral("^\\s*%1\\s*%2").arg(form.mid(1, form.size() - 2), TextEnd)}};
}

QJsonObject key()
{
    QJsonArray names;
    for (const QString &name : keyNames())
        names.append(name);
    QJsonObject code = integer(MappingReader::LowestKeyCode, MappingReader::HighestKeyCode);
    // The list gives editors the exact names to offer; the pattern takes the same names in other
    // cases. A name in its listed form meets both, which anyOf allows.
    QJsonArray alternatives{QJsonObject{{QStringLiteral("enum"), names}},
                            QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                        {QStringLiteral("pattern"), anyCaseOf(keyNames())}}};
    // The two forms integer() makes, number and text of digits, join the list directly instead of
    // as a nested anyOf.
    for (const QJsonValue &form : code[QStringLiteral("anyOf")].toArray())
        alternatives.append(form);
    return {{QStringLiteral("anyOf"), alternatives}};
}

QJsonObject port()
{
    // Unlike a key's name, a port's name must be written exactly as portKey() gives it.
    QJsonArray names;
    for (int port = 0; port < LinkPortCount; ++port)
        names.append(portKey(port));
    return {{QStringLiteral("enum"), names}};
}

QJsonObject inputs()
{
    // An empty list passes, and so does an input given twice.
    return {{QStringLiteral("type"), QStringLiteral("array")},
            {QStringLiteral("items"), integer(1, MappingReader::InputCount)}};
}

QJsonObject send()
{
    QJsonObject schema = mapping(
        SendKeys, {{QStringLiteral("port"), port()}, {QStringLiteral("text"), terminalText()}});
    // Every key of the table is required, so a key added to SendKeys becomes mandatory in each
    // send step.
    schema[QStringLiteral("required")] = namesOf(SendKeys);
    return schema;
}

QJsonObject line()
{
    QJsonObject schema = mapping(LineKeys, {{QStringLiteral("port"), port()},
                                            {QStringLiteral("set"), lineConditions()},
                                            {QStringLiteral("change"), lineConditions()},
                                            {QStringLiteral("clear"), onlyTrue()},
                                            {QStringLiteral("hangup"), onlyTrue()}});
    // The port and one action.
    schema[QStringLiteral("required")] = QJsonArray{QStringLiteral("port")};
    // With port required, exactly two properties leave room for just one action: port with set and
    // hangup makes three and is refused, and port alone makes one.
    schema[QStringLiteral("minProperties")] = 2;
    schema[QStringLiteral("maxProperties")] = 2;
    return schema;
}

QJsonObject expectation()
{
    // The same part serves for a single mapping and for each item of a list.
    const QJsonObject part = displayPart();
    QJsonObject schema = mapping(
        ExpectationKeys,
        {{QStringLiteral("display"),
          QJsonObject{
              {QStringLiteral("anyOf"),
               QJsonArray{part, QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                                            {QStringLiteral("items"), part}}}}}},
         {QStringLiteral("lamp"), lamps()},
         {QStringLiteral("port"), portLines()},
         {QStringLiteral("cursor"), cursor()},
         {QStringLiteral("within"), duration()},
         {QStringLiteral("name"), text()}});
    // Something to expect: at least one of the parts.
    QJsonArray parts;
    // anyOf lets several parts stand in one expectation, where the matchers' oneOf would refuse a
    // second.
    for (const FormatKey &key : ExpectationParts)
        parts.append(
            QJsonObject{{QStringLiteral("required"), QJsonArray{QLatin1String(key.name)}}});
    schema[QStringLiteral("anyOf")] = parts;
    return schema;
}

QJsonObject described(QJsonObject schema, const QString &markdown)
{
    // The schema came by value, so the caller's object stays as it was, and a description already
    // in it is replaced. Only the backticks are removed for the plain text; other markup would
    // stay.
    QString plain = markdown;
    plain.remove(QLatin1Char('`'));
    schema[QStringLiteral("description")] = plain;
    schema[QStringLiteral("markdownDescription")] = markdown;
    return schema;
}

QJsonObject mapping(std::span<const FormatKey> keys, const QJsonObject &valueSchemas)
{
    // The table leads: a schema in valueSchemas whose name is not in keys is left out without
    // notice, and its key is then refused as an additional one.
    QJsonObject properties;
    for (const FormatKey &key : keys) {
        const QString name = QLatin1String(key.name);
        // A key of the table that this file gives no schema is refused by the schema, never
        // let through unchecked: the tests' files that use it then fail.
        const QJsonObject value = valueSchemas.contains(name)
                                      ? valueSchemas.value(name).toObject()
                                      : QJsonObject{{QStringLiteral("not"), QJsonObject()}};
        properties[name] = described(value, QLatin1String(key.description));
    }
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("properties"), properties},
            {QStringLiteral("additionalProperties"), false}};
}

} // namespace ScenarioSchema

QJsonObject scenarioSchema()
{
    using namespace ScenarioSchema;
    QJsonObject schema = mapping(
        ScenarioKeys,
        {{QStringLiteral("name"), text()},
         {QStringLiteral("timeout"), duration()},
         {QStringLiteral("clock"), clockStart()},
         {QStringLiteral("app"), application()},
         {QStringLiteral("steps"), QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                                               {QStringLiteral("items"), step()}}}});
    // steps is the only required key, and an empty list of steps passes.
    schema[QStringLiteral("required")] = QJsonArray{QStringLiteral("steps")};
    // const and propertyNames, used above, came with draft 6, so an older draft named here would
    // leave them without effect.
    schema[QStringLiteral("$schema")] = QStringLiteral("http://json-schema.org/draft-07/schema#");
    schema[QStringLiteral("title")] = QStringLiteral("Tavrik scenario file");
    schema[QStringLiteral("description")] =
        QStringLiteral("A scenario for emulator-run: steps that act on the terminal and what it "
                       "must show (docs/scenarios.md).");
    return schema;
}
