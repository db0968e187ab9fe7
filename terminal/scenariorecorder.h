// Writes what happens at the panel as a scenario file that emulator-run plays: the operator's
// actions as steps, the pauses between them as waits, and what the terminal did in answer as
// expectations. A plain class over Qt Core: the window only feeds it its events and
// snapshots, and tests feed it the same with a clock of their own.
//
// The file grows a whole step at a time, each written and flushed at once, and the steps
// list comes last: the file is a valid scenario after every step, so a session that ends by
// a crash still leaves a playable file. The rules (merging, waits, within, dates and times)
// are documented in docs/recording-sessions.md.
#ifndef SCENARIORECORDER_H
#define SCENARIORECORDER_H

#include "displayrules.h"
#include "ports.h"
#include "terminalstate.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileDevice>
#include <QSet>
#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class ScenarioRecorder
{
public:
    // Milliseconds since the session started.
    using Clock = std::function<qint64()>;
    using Notice = std::function<void(const QString &)>;

    // A pause this long or longer between the replay and the session becomes a wait.
    static constexpr qint64 WaitThreshold = 100;
    // Waits are rounded to this.
    static constexpr qint64 WaitRounding = 10;
    // Typed characters merge into one type step while each follows the last within this.
    static constexpr qint64 TypingPause = 1000;
    // An answer is written once nothing changed for this long, or at the next action.
    static constexpr qint64 QuietTime = 1000;
    // The margin of an expectation's within: a quarter of the answer's time, plus this.
    static constexpr qint64 WithinMargin = 1000;
    // Port lines expected per port and answer: the last ones; older ones are counted.
    static constexpr int MaxLinesPerAnswer = 100;
    // Changes of the display, lamps and cursor kept per answer, to find when it first held.
    static constexpr std::size_t MaxFrames = 1000;
    // Room kept in the file for the last notice and the final expectation.
    static constexpr qint64 ClosingRoom = 8 * 1024;
    // A scenario's longest timeout, a day: the session is recorded up to an hour before it.
    static constexpr qint64 LongestSession = 23LL * 3600 * 1000;
    // Dates and times given to the terminal (typed or sent) that are remembered, the latest.
    static constexpr std::size_t MaxGivenTimes = 4096;

    // What the file's header says.
    struct Session {
        QDateTime start = QDateTime::currentDateTime(); // local time: the clock key
        QString program;                                // "emulator 1.2.3"
        QString library;                                // the library's version and information
        QString app;  // the application file (absolute); empty for the built-in one
        QString name; // the scenario's name; empty: made from the start
        // The internal port's key traces (KEY 65, KEY 5 IGNORED) are expected too; by
        // default they are left out, as every key would otherwise get an expectation.
        bool keyTraces = false;
    };

    // file: opened for writing (and empty); maxBytes: the largest scenario file the runner
    // reads, beyond which the recording stops with a notice in the file and on notice.
    ScenarioRecorder(std::unique_ptr<QFileDevice> file, qint64 maxBytes);
    ~ScenarioRecorder();

    // For tests: the session's clock (by default a monotonic one started by start()).
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // Where problems go (a write that failed, the file's size limit); by default nowhere.
    void setNotice(Notice notice) { m_notice = std::move(notice); }

    // Writes the header; the session's time starts here. path: where the file is, for the
    // application's path relative to it.
    void start(const Session &session, const QString &path);

    // The operator's actions and the hosts' texts, as the panel hands them to the library.
    void typed(unsigned char code);      // a typed character (FormKeyPress)
    void keyPressed(unsigned char code); // a function or arrow key's code (FormKeyDown)
    void inputsSet(int mask);            // the inputs that are on (bit 0: input 1)
    // A text handed to the library on a port: from a field's OK button (link empty) or from
    // the host program on the port's link (link describes it).
    void sent(int port, std::string_view text, const QString &link = {});
    // A text a control-link client sent on a port.
    void clientSent(int port, std::string_view text);
    // The terminal was restarted (a control client's reset): no scenario step does that, so
    // the recording stops here, with a note.
    void restarted();

    // One snapshot, as the terminal state took it: what it changed (display lines, cursor,
    // lamps) and each port's text of it.
    void refreshed(const TerminalState &state);

    // A normal end: the last answer, then an expectation of the whole display, all lamps and
    // the cursor. Nothing is written after it.
    void finish();

    bool recording() const { return m_file != nullptr && !m_stopped; }

    // The text forms used in the file, for tests and for the rules' documentation.
    // A YAML double-quoted scalar that reads back as text exactly.
    static QString yamlQuoted(const QString &text);
    // The pattern a line holding a date or a time is expected with (each date and time with
    // its digits as \d+, the rest literal, anchored); null for a line without one. A date or
    // time in given (one the terminal was given: typed or sent) is no pattern: it is literal.
    static std::optional<QString> timePattern(const QString &line, const QSet<QString> &given = {});
    // Whether a line of the internal port is the trace of a key (KEY 65, KEY ? IGNORED).
    static bool isKeyTrace(std::string_view line);
    // "250ms", "1.5s", "12.345s": exact, as the runner reads durations.
    static QString duration(qint64 ms);
    // The within of an answer that took ms to hold after its step began.
    static qint64 withinFor(qint64 ms);
    // The wait written for a pause; 0: none.
    static qint64 waitFor(qint64 pause);

private:
    // What an expectation may look at: the display lines (as text, and as the key it is
    // compared by: the time pattern where there is one), the lamps and the cursor.
    struct View {
        std::array<QString, DisplayLineCount> text;
        std::array<QString, DisplayLineCount> key;
        int32_t lamps = 0;
        int32_t column = 0;
        int32_t row = 0;
        bool shown = false;
    };
    struct Frame {
        qint64 time = 0;
        View view;
    };
    struct Line {
        QString text;
        qint64 time = 0;
    };
    // What changed in an answer: the parts an expectation checks.
    struct Changes {
        std::array<bool, DisplayLineCount> lines{};
        int32_t lamps = 0; // bits
        bool cursor = false;
        bool any() const;
    };

    qint64 now() const { return m_clock(); }
    void viewChanged(const TerminalState &state, qint64 time);
    void transmitted(int port, std::string_view text, qint64 time);
    void beginAction(qint64 time);
    void noteGiven(const QString &text);
    void noteTyped(unsigned char code);
    void typingInterrupted();
    void actionWritten(qint64 time);
    void resetAnswer();
    void writeTyped();
    void sentFrom(int port, std::string_view text, const QString &from);
    void writeAnswer();
    void writeStep(const QString &step, qint64 time, const QString &note = {});
    void writeStep(const QString &step, const QString &when, const QString &note);
    bool write(const QByteArray &bytes, bool closing = false);
    void stop(const QString &why);
    Changes changesOf(const View &from, const View &to) const;
    qint64 firstHeld(const Changes &changes, qint64 from) const;
    static bool sameIn(const Changes &changes, const View &a, const View &b);
    QString displayMatcher(int line, const View &view) const;
    QString lineMatcher(const QString &text) const;

    std::unique_ptr<QFileDevice> m_file;
    qint64 m_maxBytes = 0;
    qint64 m_written = 0;
    bool m_stopped = false;
    bool m_started = false;
    Clock m_clock;
    QElapsedTimer m_elapsed;
    Notice m_notice;
    bool m_keyTraces = false;

    // What an expectation may look at, as the last snapshot showed it.
    View m_view;

    // The answer being gathered: the view it started from, the changes since, each port's
    // lines, and when something last changed.
    View m_base;
    std::deque<Frame> m_frames;
    std::array<std::deque<Line>, LinkPortCount> m_lines;
    std::array<qint64, LinkPortCount> m_linesDropped{};
    bool m_answerOpen = false; // something changed or came since the answer began
    // A snapshot came after the last action: its answer has been seen. An action before that
    // (two keys within one refresh) leaves the answer open, to be expected after both.
    bool m_seenSinceAction = true;
    qint64 m_lastChange = 0;
    qint64 m_answerSince = 0; // the first change of the open answer

    // Characters typed and not yet written, with the times of the first and the last.
    QByteArray m_typed;
    qint64 m_typedFirst = 0;
    qint64 m_typedLast = 0;
    // Something other than the keys' own echo happened since the last of them: the next
    // character starts a step of its own, so a replay types each run when it was typed.
    bool m_typingInterrupted = false;

    // The dates and times the terminal was given, the latest MaxGivenTimes (m_givenOrder
    // holds them oldest first), and the last characters typed (Backspace applied), in which
    // a date or a time typed one character at a time is found.
    QSet<QString> m_given;
    std::deque<QString> m_givenOrder;
    QString m_typedTail;

    // Where the replay is estimated to be (session milliseconds): the session's moment it
    // was last in step with (m_syncSession) and the replay's (m_replayAt).
    qint64 m_replayAt = 0;
    qint64 m_syncSession = 0;
};

#endif // SCENARIORECORDER_H
