// A scenario file as steps: what to type, send and set, how long to wait, and what the
// terminal must show; each step keeps its place in the file for the reports.
#ifndef SCENARIO_H
#define SCENARIO_H

#include "options.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

using Milliseconds = std::chrono::milliseconds;

// The ports by number, as DataSendToPort takes them; portKey() names them in files.
constexpr int PortCount = LinkPortCount;

// One way of matching a text: equal to, containing, or matching a regular expression
// (ECMAScript, searched anywhere in the text unless anchored with ^ or $).
class TextMatcher
{
public:
    enum Kind { Equals, Contains, Matches };

    // Null with *error set if the pattern of a Matches is not a valid regular expression.
    static std::optional<TextMatcher> make(Kind kind, const QString &text, QString *error);

    bool test(const QString &subject) const;
    // As written in a report: equals "OK", matches "^> ?$".
    QString describe() const;

private:
    Kind m_kind = Equals;
    QString m_text;
    std::shared_ptr<const std::wregex> m_regex;
};

struct DisplayPart {
    int line = -1; // 0-3; -1: any of the four lines
    TextMatcher matcher;
};

struct LampPart {
    int lamp = 0; // index into Lamps
    bool on = false;
};

struct PortPart {
    int port = 0;
    TextMatcher matcher;
};

struct CursorPart {
    std::optional<int> row;
    std::optional<int> column;
    std::optional<bool> shown;
};

// Holds when all of its parts hold at one tick.
struct Expectation {
    QString name;
    std::vector<DisplayPart> display;
    std::vector<LampPart> lamps;
    std::vector<PortPart> ports;
    std::optional<CursorPart> cursor;
    Milliseconds within{1000};
};

struct Step {
    enum Kind { Type, Key, Send, Inputs, Wait, Expect };
    Kind kind = Type;
    int line = 0;   // where the step starts in its file, from 1
    QString source; // the step as written, on one line, for reports

    QByteArray keys;     // Type, Key: the key codes, each handed over as one key text
    int port = 0;        // Send
    QByteArray text;     // Send: the text in code page 1250
    int inputs = 0;      // Inputs: the mask of the inputs that are on
    Milliseconds wait{}; // Wait
    Expectation expect;  // Expect
};

struct Scenario {
    QString file;
    QString name; // the file's name unless the scenario names itself
    Milliseconds timeout{60000};
    std::vector<Step> steps;
};

struct ParsedScenario {
    std::optional<Scenario> scenario;
    // "file:line:column: what is wrong", in the order found; empty when the file is valid.
    QStringList errors;
};

// Reads a scenario from the text of a file; file names the file in messages.
ParsedScenario parseScenario(const QString &file, const QByteArray &text);
// Reads the file, then parses it; a file that cannot be read is an error too.
ParsedScenario loadScenario(const QString &file);

#endif // SCENARIO_H
