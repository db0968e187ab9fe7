// What a front-end sees of the terminal: the latest snapshot (display, cursor, lamps) and the
// lines each port transmitted, read through the same rules as the window's, with what that
// snapshot changed. The scenario player, the control link and the recorder read the terminal
// through it.
#ifndef TERMINALSTATE_H
#define TERMINALSTATE_H

#include "displayrules.h"
#include "ports.h"
#include "tavrik/em_dll.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

// The ports by number, as DataSendToPort takes them; portKey() names them.
constexpr int PortCount = LinkPortCount;

// The lines a port transmitted (or received), numbered from 0 at the start of the scenario,
// each with the tick and the time it came at, and the mark of the first line that no
// expectation has matched yet. Lines before the mark are kept only as the last few, for
// reports.
class PortHistory
{
public:
    struct Line {
        QString text;
        qint64 tick = 0;
        qint64 time = 0; // milliseconds since the terminal started
    };

    // Unmatched lines kept at most, in lines and in characters (one byte each as the port
    // sent them); past either, the oldest are dropped and counted.
    static constexpr std::size_t MaxLines = 100000;
    static constexpr qint64 MaxCharacters = 8 * 1024 * 1024;
    static constexpr qint64 KeptForReports = 10;

    void clear();
    void append(QString line, qint64 tick = 0, qint64 time = 0);
    // Kept as a number: read for every port on every tick, where a deque's size costs more.
    qint64 end() const { return m_end; }
    qint64 first() const { return m_first; }
    qint64 mark() const { return m_mark; }
    // Lines before line are matched: they are not matched again.
    void setMark(qint64 line);
    const QString &at(qint64 line) const { return entry(line).text; }
    const Line &entry(qint64 line) const
    {
        return m_lines[static_cast<std::size_t>(line - m_first)];
    }
    // Unmatched lines dropped because too many waited.
    qint64 dropped() const { return m_dropped; }
    // Characters of the lines kept.
    qint64 characters() const { return m_characters; }
    QStringList last(qint64 count) const;

private:
    void trim();

    std::deque<Line> m_lines;
    qint64 m_first = 0;
    qint64 m_end = 0; // m_first + m_lines.size()
    qint64 m_mark = 0;
    qint64 m_dropped = 0;
    qint64 m_characters = 0;
};

// What one snapshot changed against the snapshot before it (against the cleared state for
// the first one after clear()): worked out once by TerminalState::take(), and read by
// everything that reports changes (the control link's events, the recorder).
struct TerminalChanges {
    // Port lines by number: those from `from` up to (not including) `to`. Lines dropped from
    // a port's history since are no longer there (start at PortHistory::first()).
    struct Lines {
        qint64 from = 0;
        qint64 to = 0;
    };
    // Lines whose shown text changed.
    std::array<bool, DisplayLineCount> lines{};
    // The cursor's row, column or whether it is shown.
    bool cursor = false;
    // The status bits that flipped.
    int32_t status = 0;
    // The lines each port transmitted in this snapshot, and those it received since the
    // snapshot before (a text handed over after a snapshot counts with the next one).
    std::array<Lines, PortCount> transmitted{};
    std::array<Lines, PortCount> received{};
    // The first snapshot since clear().
    bool restarted = false;
};

class TerminalState
{
public:
    using Transmitted = std::function<void(int port, std::string_view text)>;
    using PortBuffer = char[EMUL_PORT_BUF_SIZE];

    TerminalState();
    // Back to nothing seen: blank lines, no lamps, no port lines.
    void clear();
    // One GetTerminalData: the display lines, cursor and status, and each port's text split
    // into lines; transmitted, if set, gets each port's non-empty text as it came. time:
    // milliseconds since the terminal started, kept with the port lines.
    void take(const Transmitted &transmitted = {}, qint64 time = 0);
    // A text handed to the library on a port (from a host or a front-end), kept as lines.
    void received(int port, std::string_view text, qint64 time = 0);
    // Snapshots taken since clear().
    qint64 ticks() const { return m_ticks; }
    // What the last snapshot changed.
    const TerminalChanges &changes() const { return m_changes; }
    // A port's text of the last snapshot, as the library wrote it; empty when the port sent
    // nothing in it.
    std::string_view transmitted(int port) const;
    // Whether take() keeps the ports' lines (on by default); without them, nothing can match
    // or report a port line.
    void setPortLinesKept(bool kept) { m_portLinesKept = kept; }
    bool portLinesKept() const { return m_portLinesKept; }
    // The message of the application error the last snapshot traced (code page 1250 bytes).
    const std::optional<QByteArray> &applicationError() const { return m_applicationError; }

    // A display line as the window shows it (without the blinking cursor mark), and without
    // its trailing blanks.
    const QString &line(int i) const { return m_lines[i]; }
    // The line buffers as the library wrote them in the last snapshot (unwritten bytes 0).
    const DisplayLines &rawLines() const { return m_raw; }
    // A port's transmit buffer as the last snapshot left it: its text, or empty when the
    // port sent nothing since the snapshot before.
    const PortBuffer &portBuffer(int port) const { return m_portBuffers[port]; }
    int32_t column() const { return m_column; }
    int32_t row() const { return m_row; }
    int32_t status() const { return m_status; }
    bool lampOn(int lamp) const { return (m_status & Lamps[lamp].bit) != 0; }
    bool cursorShown() const { return (m_status & CursorShownBit) != 0; }
    bool cursorInside() const;

    // What each port transmitted, and what it received.
    PortHistory &port(int i) { return m_ports[i]; }
    const PortHistory &port(int i) const { return m_ports[i]; }
    const PortHistory &receivedLines(int i) const { return m_received[i]; }

private:
    DisplayLines m_raw = {};
    QString m_lines[DisplayLineCount];
    int32_t m_column = 0;
    int32_t m_row = 0;
    int32_t m_status = 0;
    // Kept between snapshots as the window keeps its own: a library that leaves a buffer
    // unwritten hands out its previous text again.
    PortBuffer m_portBuffers[PortCount] = {};
    PortHistory m_ports[PortCount];
    PortHistory m_received[PortCount];
    qint64 m_ticks = 0;
    TerminalChanges m_changes;
    // Where each port's received lines stood at the last snapshot.
    std::array<qint64, PortCount> m_receivedAtTake{};
    bool m_portLinesKept = true;
    std::optional<QByteArray> m_applicationError;
};

#endif // TERMINALSTATE_H
