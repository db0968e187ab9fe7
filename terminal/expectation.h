// The expectation language: what the terminal must show (display lines, lamps, new port
// lines, the cursor) within a time. One copy for scenario files (an expect step) and for
// control clients (an expect request): the same parts, the same check against the terminal
// state, the same failure report.
#ifndef EXPECTATION_H
#define EXPECTATION_H

#include "terminalstate.h"

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

using Milliseconds = std::chrono::milliseconds;

namespace re2
{
class RE2;
}

// Limits on a regular expression, checked when it is read, so that compiling it and matching
// it against a port line take bounded time and memory.
struct PatternLimits {
    // Characters of the pattern as written.
    static constexpr int Length = 2048;
    // Groups within groups.
    static constexpr int Nesting = 100;
    // Instructions of the compiled matcher, which a port line's match costs per character at
    // worst: about one per character or class, repeated as often as a count repeats it.
    static constexpr int Program = 3000;
    // Memory of one compiled pattern, its match cache included.
    static constexpr std::int64_t Memory = 1024 * 1024;
};

// One way of matching a text: equal to, containing, or matching a regular expression
// (RE2's syntax, searched anywhere in the text unless anchored with ^ or $).
class TextMatcher
{
public:
    enum Kind { Equals, Contains, Matches };

    // Null with *error set if the pattern of a Matches is not a valid regular expression, or
    // is beyond PatternLimits.
    static std::optional<TextMatcher> make(Kind kind, const QString &text, QString *error);

    bool test(const QString &subject) const;
    // As written in a report: equals "OK", matches "^> ?$", the text escaped as in reports.
    QString describe() const;

private:
    Kind m_kind = Equals;
    QString m_text;
    std::shared_ptr<const re2::RE2> m_regex;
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

// One part of an expectation as a report shows it.
struct PartOutcome {
    QString expected;
    QString seen;
    bool holds = false;
};

// Each port's first line an expectation may match; earlier lines were matched before.
using PortPositions = std::array<qint64, PortCount>;

// One expectation checked tick by tick against the terminal state. Port parts look at the
// lines from the positions given at the start on; each line is tested once.
class ExpectationCheck
{
public:
    ExpectationCheck() = default;
    ExpectationCheck(const Expectation &expect, const PortPositions &from);

    // How many port lines evaluate() tests once its work has expired: one per part (so that
    // a lone caller always gets on), or none (a caller that shares its work among many
    // checks, and gets on by turns).
    enum class LinesPastWork { One, None };

    // Whether every part holds now; parts, if given, gets each part as a report shows it.
    // Port lines are tested until work expires, the rest in later calls: a backlog of long
    // lines against a costly pattern cannot hold up a caller that must also watch its time
    // and signals.
    bool evaluate(const TerminalState &state, std::vector<PartOutcome> *parts = nullptr,
                  QDeadlineTimer work = QDeadlineTimer(DefaultWork),
                  LinesPastWork past = LinesPastWork::One);

    // How long one evaluate() tests port lines unless told otherwise.
    static constexpr std::chrono::milliseconds DefaultWork{50};
    // After evaluate() held: each port's position past its matched line (the others as they
    // were).
    PortPositions positionsAfterMatch() const;

    const Expectation &expectation() const { return m_expect; }

private:
    struct PortProgress {
        qint64 checkedTo = 0; // lines before it were tested
        qint64 matchedAt = -1;
    };

    Expectation m_expect;
    PortPositions m_from{};
    std::vector<PortProgress> m_progress;
};

// A text for a report: control characters (C0, DEL, C1) as \xNN, so that a line stays one
// line and nothing in it reaches the terminal as a control sequence; a backslash doubled
// (unless left as it is), so that \x1b in a text is told from an escaped ESC.
enum class Backslash { Escaped, AsIs };
QString escapedText(const QString &text, Backslash backslash = Backslash::Escaped);
// A text quoted for a report, escaped.
QString quotedText(const QString &text);
// "1.5s", "250ms".
QString durationText(Milliseconds duration);
// The cursor as a report shows it: "row 1, column 2, shown".
QString cursorText(const TerminalState &state);

// The body of a failure report: each part with what was expected and what was seen, then
// the display, cursor, lamps and the last ten lines of each port.
QString stateReport(const std::vector<PartOutcome> &parts, const TerminalState &state);

#endif // EXPECTATION_H
