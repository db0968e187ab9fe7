/*
 * Takes snapshots of the terminal through GetTerminalData and works out what each one changed.
 * take() compares the new buffers with the previous ones, fills m_changes and appends the
 * transmitted lines to a history per port; received() adds the texts going the other way, which
 * the next take() reports as a range of line numbers. A history numbers its lines from 0 and holds
 * a window of them, so dropping old lines never renumbers later ones.
 */
#include "terminalstate.h"

#include "applicationerror.h"
#include "codepage.h"
#include "loglines.h"

#include <algorithm>
#include <cstring>

void PortHistory::clear()
{
    *this = PortHistory();
}

void PortHistory::append(QString line, qint64 tick, qint64 time)
{
    m_characters += line.size();
    m_lines.push_back({std::move(line), tick, time});
    ++m_end;
    trim();
}

void PortHistory::setMark(qint64 line)
{
    // The mark never moves back or past the end: with the mark at 5 and the end at 8, 3 gives 5
    // and 20 gives 8.
    m_mark = std::clamp(line, m_mark, end());
    trim();
}

void PortHistory::trim()
{
    // The matched lines, but for the last few.
    const qint64 keepFrom = std::min(m_mark, end() - KeptForReports);
    // keepFrom is never beyond the mark, so this loop drops no unmatched line. While few lines
    // have come it may be negative, and nothing goes.
    while (m_first < keepFrom) {
        m_characters -= m_lines.front().text.size();
        m_lines.pop_front();
        ++m_first;
    }
    // Unmatched lines past a limit: the oldest go, and are counted.
    while (m_lines.size() > MaxLines + KeptForReports ||
           (m_characters > MaxCharacters && m_lines.size() > 1)) {
        m_characters -= m_lines.front().text.size();
        m_lines.pop_front();
        // The line just removed had the number m_first. At or past the mark it was unmatched, so
        // the mark moves on to the first line still held: from 40 to 41.
        if (m_first >= m_mark) {
            ++m_dropped;
            m_mark = m_first + 1;
        }
        ++m_first;
    }
}

QStringList PortHistory::last(qint64 count) const
{
    QStringList lines;
    for (qint64 i = std::max(m_first, end() - count); i < end(); ++i)
        lines << at(i);
    return lines;
}

TerminalState::TerminalState()
{
    clear();
}

void TerminalState::clear()
{
    std::memset(m_raw, 0, sizeof m_raw);
    for (QString &line : m_lines)
        line.clear();
    m_column = m_row = m_status = 0;
    std::memset(m_portBuffers, 0, sizeof m_portBuffers);
    for (PortHistory &port : m_ports)
        port.clear();
    for (PortHistory &port : m_received)
        port.clear();
    m_ticks = 0;
    m_changes = TerminalChanges();
    m_receivedAtTake.fill(0);
    m_applicationError.reset();
}

bool TerminalState::cursorInside() const
{
    return m_row >= 0 && m_row < DisplayLineCount && m_column >= 0 && m_column < DisplayColumns;
}

std::string_view TerminalState::transmitted(int port) const
{
    return boundedText(m_portBuffers[port], EMUL_PORT_BUF_SIZE);
}

void TerminalState::take(const Transmitted &transmitted, qint64 time)
{
    ++m_ticks;
    const int32_t column = m_column;
    const int32_t row = m_row;
    const int32_t status = m_status;
    // Cleared, so that a library that leaves a buffer unwritten shows nothing random.
    DisplayLines lines = {};
    GetTerminalData(lines[0], lines[1], lines[2], lines[3], &m_column, &m_row, &m_status,
                    m_portBuffers[0], m_portBuffers[1], m_portBuffers[2]);
    TerminalChanges &changes = m_changes;
    // True for the first snapshot after clear(), which sets the count to 0.
    changes.restarted = m_ticks == 1;
    for (int i = 0; i < DisplayLineCount; ++i) {
        changes.lines[i] = false;
        // Equal buffers hold equal texts: the common case costs a comparison.
        if (std::memcmp(lines[i], m_raw[i], EMUL_LINE_SIZE) == 0)
            continue;
        std::memcpy(m_raw[i], lines[i], EMUL_LINE_SIZE);
        QString shown = shownDisplayLine(boundedText(lines[i], EMUL_LINE_SIZE));
        // Bytes behind the terminator can differ while the shown text is the same, so the texts
        // decide.
        changes.lines[i] = shown != m_lines[i];
        m_lines[i] = std::move(shown);
    }
    changes.cursor =
        m_column != column || m_row != row || ((m_status ^ status) & CursorShownBit) != 0;
    changes.status = m_status ^ status;
    m_applicationError.reset();
    for (int port = 0; port < PortCount; ++port) {
        // Each end read once: a tick that changes nothing is mostly this bookkeeping.
        const qint64 received = m_received[port].end();
        changes.received[port] = {m_receivedAtTake[port], received};
        m_receivedAtTake[port] = received;
        const qint64 transmittedEnd = m_ports[port].end();
        // An empty range to begin with; its end moves once lines are appended, and stays if none
        // are kept.
        changes.transmitted[port] = {transmittedEnd, transmittedEnd};
        if (m_portBuffers[port][0] == 0)
            continue;
        const std::string_view text = boundedText(m_portBuffers[port], EMUL_PORT_BUF_SIZE);
        // The error is copied because the next snapshot overwrites the buffer. If several ports
        // hold one, the highest port's stays.
        if (const std::optional<std::string_view> error = applicationErrorIn(port, text))
            m_applicationError = QByteArray(error->data(), static_cast<qsizetype>(error->size()));
        if (m_portLinesKept)
            forEachLogLine(text, [&](std::string_view line, std::size_t) {
                m_ports[port].append(decodeCp1250(line), m_ticks, time);
            });
        changes.transmitted[port].to = m_ports[port].end();
        if (transmitted)
            transmitted(port, text);
    }
}

void TerminalState::received(int port, std::string_view text, qint64 time)
{
    if (port < 0 || port >= PortCount || !m_portLinesKept)
        return;
    forEachLogLine(text, [&](std::string_view line, std::size_t) {
        m_received[port].append(decodeCp1250(line), m_ticks, time);
    });
}
