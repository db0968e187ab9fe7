// The JSON Schema (draft 7) of scenario files, for editors that check YAML as it is typed
// (the YAML language server: completion, hover documentation, errors before a run). Made from
// the file check's own tables (scenarioformat.h) and limits, so that the schema accepts what
// the check accepts as far as a schema can tell: it cannot see whether an app file exists, a
// date exists in the time zone, a duration is at most a day or a pattern is within RE2's
// limits, nor a key given twice in YAML.
//
// A YAML file is read as the language server reads it (YAML 1.2: `on` is a text, `3` a
// number); the check reads every scalar as its text, so wherever it takes a text, a number or
// true/false is a text too, and wherever it takes a number, a text of digits is one too.
#ifndef SCENARIOSCHEMA_H
#define SCENARIOSCHEMA_H

#include <QJsonObject>
#include <QString>
#include <span>

struct FormatKey;

// The schema of a whole scenario file.
QJsonObject scenarioSchema();

// The parts the control link's schema shares with it, each a schema of its own.
namespace ScenarioSchema
{
// The end of the text in a pattern, as ECMAScript (editors) and Python (validators) both
// read it: Python's $ also matches before a line end that ends the text.
extern const QString TextEnd;
// A text (a number or true/false reads as its text).
QJsonObject text();
// A text of characters code page 1250 has, without NUL: a send's text.
QJsonObject terminalText();
// A text of characters the terminal takes as typed keys: a type step's.
QJsonObject typedText();
// A whole number from low to high, as a number or as a text of digits.
QJsonObject integer(int low, int high);
// on or off (true or false), in any case.
QJsonObject onOff();
QJsonObject duration();
// A key's name (any case) or a code 1-255.
QJsonObject key();
QJsonObject port();
// The inputs that are on.
QJsonObject inputs();
QJsonObject send();
QJsonObject expectation();
// A line step's mapping: the port and one action.
QJsonObject line();

// Adds the table's sentence for a key to a schema: description (plain text) and
// markdownDescription (as in the docs), which editors show on hover.
QJsonObject described(QJsonObject schema, const QString &markdown);
// A mapping of exactly these keys, each with its schema and the table's sentence.
QJsonObject mapping(std::span<const FormatKey> keys, const QJsonObject &valueSchemas);
} // namespace ScenarioSchema

#endif // SCENARIOSCHEMA_H
