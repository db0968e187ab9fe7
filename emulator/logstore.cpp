#include "logstore.h"

#include "logbudget.h"
#include "loglines.h"

#include <algorithm>
#include <cstring>

namespace
{
// Small enough that a short log wastes little of its last chunk.
constexpr std::int64_t ChunkSize = 16 * 1024;
} // namespace

LogStore::LogStore(QObject *parent) : QObject(parent)
{
    shareBudget(std::make_shared<LogBudget>());
}

LogStore::~LogStore()
{
    std::erase(m_budget->m_stores, this);
}

void LogStore::shareBudget(std::shared_ptr<LogBudget> budget)
{
    if (!budget || budget == m_budget)
        return;
    if (m_budget)
        std::erase(m_budget->m_stores, this);
    m_budget = std::move(budget);
    m_budget->m_stores.push_back(this);
    m_budget->enforce();
}

std::int64_t LogStore::footprintWithout(qsizetype count) const
{
    const std::int64_t start =
        count <= 0 ? m_start : m_lineEnds[static_cast<std::size_t>(count - 1)];
    return m_size - start + LogBudget::LineIndexCost * (keptLineCount() - count);
}

void LogStore::appendBytes(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::int64_t used = m_size % ChunkSize;
        if (used == 0 &&
            m_size / ChunkSize == m_firstChunk + static_cast<std::int64_t>(m_chunks.size()))
            m_chunks.push_back(std::make_unique_for_overwrite<char[]>(ChunkSize));
        const auto n =
            std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(ChunkSize - used));
        std::memcpy(m_chunks.back().get() + used, bytes.data(), n);
        m_size += static_cast<std::int64_t>(n);
        bytes.remove_prefix(n);
    }
}

void LogStore::appendLine(std::string_view text)
{
    const std::int64_t start = m_size;
    const std::int64_t shownStart = byteCount();
    appendBytes(text);
    appendBytes("\r\n");
    // Every line of the text ends where its end mark does; the last one at the closing CR LF.
    forEachLogLine(text, [&](std::string_view line, std::size_t mark) {
        const auto end = line.data() + line.size() + mark - text.data();
        m_lineEnds.push_back(mark == 0 ? m_size : start + static_cast<std::int64_t>(end));
    });
    // Told before any drop, so that what a listener reads fits the text as it is when told.
    emit linesAppended(shownStart);
    m_budget->enforce();
}

void LogStore::dropOldestLines(qsizetype count)
{
    count = std::min(count, keptLineCount() - 1);
    if (count <= 0)
        return;
    const std::int64_t newStart = m_lineEnds[static_cast<std::size_t>(count - 1)];
    emit oldestLinesAboutToBeDropped(m_marker.size() + (newStart - m_start));
    m_lineEnds.erase(m_lineEnds.begin(), m_lineEnds.begin() + count);
    m_start = newStart;
    while ((m_firstChunk + 1) * ChunkSize <= m_start) {
        m_chunks.pop_front();
        ++m_firstChunk;
    }
    m_droppedLines += count;
    m_marker = QByteArray("[") + QByteArray::number(static_cast<qint64>(m_droppedLines)) +
               (m_droppedLines == 1 ? " earlier line dropped]\r\n" : " earlier lines dropped]\r\n");
    emit oldestLinesDropped();
}

void LogStore::appendStored(QByteArray &out, std::int64_t from, std::int64_t to) const
{
    while (from < to) {
        const std::int64_t offset = from % ChunkSize;
        const std::int64_t n = std::min(to - from, ChunkSize - offset);
        out.append(m_chunks[static_cast<std::size_t>(from / ChunkSize - m_firstChunk)].get() +
                       offset,
                   static_cast<qsizetype>(n));
        from += n;
    }
}

QByteArray LogStore::bytes(std::int64_t from, std::int64_t to) const
{
    const std::int64_t count = byteCount();
    from = std::clamp<std::int64_t>(from, 0, count);
    to = std::clamp<std::int64_t>(to, from, count);
    QByteArray out;
    out.reserve(static_cast<qsizetype>(to - from));
    const std::int64_t marker = m_marker.size();
    if (from < marker)
        out.append(m_marker.constData() + from,
                   static_cast<qsizetype>(std::min(to, marker) - from));
    appendStored(out, m_start + std::max<std::int64_t>(from - marker, 0),
                 m_start + std::max<std::int64_t>(to - marker, 0));
    return out;
}

qsizetype LogStore::lineCount() const
{
    return (m_marker.isEmpty() ? 0 : 1) + keptLineCount();
}

std::int64_t LogStore::endOfLine(qsizetype i) const
{
    if (!m_marker.isEmpty() && i-- == 0)
        return m_marker.size();
    return m_marker.size() + m_lineEnds[static_cast<std::size_t>(i)] - m_start;
}

std::int64_t LogStore::lineStart(qsizetype i) const
{
    if (i <= 0 || lineCount() == 0)
        return 0;
    return endOfLine(std::min(i, lineCount()) - 1);
}

std::int64_t LogStore::lineEnd(qsizetype i) const
{
    if (i < 0 || lineCount() == 0)
        return 0;
    return endOfLine(std::min(i, lineCount() - 1));
}

qsizetype LogStore::lineAt(std::int64_t offset) const
{
    const std::int64_t marker = m_marker.size();
    if (offset < marker)
        return 0;
    const qsizetype shownMarker = m_marker.isEmpty() ? 0 : 1;
    return shownMarker +
           (std::upper_bound(m_lineEnds.begin(), m_lineEnds.end(), m_start + offset - marker) -
            m_lineEnds.begin());
}

QByteArray LogStore::line(qsizetype i) const
{
    if (i < 0 || i >= lineCount())
        return {};
    QByteArray raw = bytes(lineStart(i), lineEnd(i));
    // Drop the line end: LF (with the CR before it, if it is a pair) or a lone CR.
    raw.chop(raw.endsWith("\r\n") ? 2 : 1);
    return raw;
}

QByteArray LogStore::text() const
{
    return bytes(0, byteCount());
}
