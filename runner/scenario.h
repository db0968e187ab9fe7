// A scenario file as steps: what to type, send and set, how long to wait, and what the
// terminal must show; each step keeps its place in the file for the reports.
#ifndef SCENARIO_H
#define SCENARIO_H

#include "expectation.h"
#include "linerequest.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

struct Step {
    enum Kind { Type, Key, Send, Inputs, Wait, Expect, Line };
    Kind kind = Type;
    int line = 0;   // where the step starts in its file, from 1
    QString source; // the step as written, on one line, for reports

    QByteArray keys;        // Type, Key: the key codes, each handed over as one key text
    int port = 0;           // Send
    QByteArray text;        // Send: the text in code page 1250
    int inputs = 0;         // Inputs: the mask of the inputs that are on
    Milliseconds wait{};    // Wait
    Expectation expect;     // Expect
    LineRequest lineChange; // Line
};

// Where a scenario's wall clock starts in virtual time unless it says (local time).
QDateTime defaultClockStart();

struct Scenario {
    QString file;
    QString name; // the file's name unless the scenario names itself
    Milliseconds timeout{60000};
    // The local time the terminal's wall clock shows at the start, in virtual time.
    QDateTime clock = defaultClockStart();
    int clockLine = 0; // the line of its clock: key, from 1; 0: none
    // The terminal application it runs (a Lua file, absolute); empty: the program's own choice.
    QString app;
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
