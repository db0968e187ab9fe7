/*
 * Keeps a log's text in fixed-size chunks beside a list of where each line ends, and presents it
 * with a marker line in front once old lines have been dropped. Stored offsets count from the
 * first byte ever appended and are not rebased by a drop; shown offsets begin at the marker, so a
 * shown offset is markerSize() plus the stored offset minus m_start. Appending records the line
 * ends, tells listeners, then runs the shared budget, which may drop lines here or in another
 * store.
 */
#include "logstore.h"

#include "logbudget.h"
#include "loglines.h"

#include <algorithm>
#include <cstring>

namespace
{
// Small enough that a short log wastes little of its last chunk.
constexpr std::int64_t ChunkSize = 16 * 1024;

// The marker line's text around the count.
constexpr std::string_view MarkerStart = "[";
constexpr std::string_view MarkerEndOne = " earlier line dropped]\r\n";
constexpr std::string_view MarkerEndMany = " earlier lines dropped]\r\n";

std::int64_t decimalDigits(std::int64_t n)
{
    std::int64_t digits = 1;
    for (; n >= 10; n /= 10)
        ++digits;
    return digits;
}
} // namespace

LogStore::LogStore(QObject *parent) : QObject(parent)
{
    // A budget of its own from the start, so that appending and destruction can use m_budget
    // without a null check.
    shareBudget(std::make_shared<LogBudget>());
}

LogStore::~LogStore()
{
    // The budget may outlive this store through its other owners and must not keep a dangling
    // pointer.
    std::erase(m_budget->m_stores, this);
}

void LogStore::shareBudget(std::shared_ptr<LogBudget> budget)
{
    // Joining the same budget again would list the store twice and count its bytes twice.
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
    // The end of the last line left out is the start of the first one kept. With m_start 0, m_size
    // 12 and line ends 3, 7, 12, leaving out one line gives 12 - 3 + 8 * 2 = 25.
    const std::int64_t start =
        count <= 0 ? m_start : m_lineEnds[static_cast<std::size_t>(count - 1)];
    return m_size - start + LogBudget::LineIndexCost * (keptLineCount() - count);
}

void LogStore::appendBytes(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::int64_t used = m_size % ChunkSize;
        // A new chunk is due only when the bytes so far fill the last one exactly: at m_size 16384
        // with chunk 0 alone, 16384 / 16384 equals 0 + 1.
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
        // The end includes the line's own end mark, so the next line starts right there. "ab\ncd"
        // appended at 0 is stored as 7 bytes with line ends 3 and 7.
        const auto end = line.data() + line.size() + mark - text.data();
        m_lineEnds.push_back(mark == 0 ? m_size : start + static_cast<std::int64_t>(end));
    });
    // Told before any drop, so that what a listener reads fits the text as it is when told.
    emit linesAppended(shownStart);
    m_budget->enforce();
}

void LogStore::dropOldestLines(qsizetype count)
{
    // The newest line stays whatever the caller asks; an empty store gives -1 here and returns.
    count = std::min(count, keptLineCount() - 1);
    if (count <= 0)
        return;
    const std::int64_t newStart = m_lineEnds[static_cast<std::size_t>(count - 1)];
    // Sent while the old text is still readable. The old marker counts among the bytes going,
    // since a marker with a new count replaces it.
    emit oldestLinesAboutToBeDropped(markerSize() + (newStart - m_start));
    // One line at a time (as a limit reached drops on every append) costs a pop; more, an erase.
    if (count == 1)
        m_lineEnds.pop_front();
    else
        m_lineEnds.erase(m_lineEnds.begin(), m_lineEnds.begin() + count);
    m_start = newStart;
    // Frees only chunks that lie wholly before the first kept byte: with m_start 40000, chunks 0
    // and 1 go and chunk 2, which ends at 49152, stays.
    while ((m_firstChunk + 1) * ChunkSize <= m_start) {
        m_chunks.pop_front();
        ++m_firstChunk;
    }
    m_droppedLines += count;
    emit oldestLinesDropped();
}

std::int64_t LogStore::markerSize() const
{
    // Must equal marker().size(), as shown offsets are computed from it: one dropped line gives 1
    // + 1 + 24 = 26 bytes, twelve give 1 + 2 + 25 = 28.
    if (m_droppedLines == 0)
        return 0;
    return static_cast<std::int64_t>(MarkerStart.size()) + decimalDigits(m_droppedLines) +
           static_cast<std::int64_t>(m_droppedLines == 1 ? MarkerEndOne.size()
                                                         : MarkerEndMany.size());
}

QByteArray LogStore::marker() const
{
    if (m_markerFor != m_droppedLines) {
        m_markerFor = m_droppedLines;
        m_marker = m_droppedLines == 0
                       ? QByteArray()
                       : QByteArray(MarkerStart.data(), MarkerStart.size()) +
                             QByteArray::number(static_cast<qint64>(m_droppedLines)) +
                             (m_droppedLines == 1 ? MarkerEndOne : MarkerEndMany).data();
    }
    return m_marker;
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
    const std::int64_t marker = markerSize();
    if (from < marker)
        out.append(this->marker().constData() + from,
                   static_cast<qsizetype>(std::min(to, marker) - from));
    // Positions inside the marker map to m_start, so a range that ends within the marker adds
    // nothing here. With a 26-byte marker, 20 to 40 takes its last 6 bytes and the first 14 stored
    // ones.
    appendStored(out, m_start + std::max<std::int64_t>(from - marker, 0),
                 m_start + std::max<std::int64_t>(to - marker, 0));
    return out;
}

qsizetype LogStore::lineCount() const
{
    return (m_droppedLines == 0 ? 0 : 1) + keptLineCount();
}

std::int64_t LogStore::endOfLine(qsizetype i) const
{
    if (m_droppedLines != 0 && i-- == 0)
        return markerSize();
    return markerSize() + m_lineEnds[static_cast<std::size_t>(i)] - m_start;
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
    const std::int64_t marker = markerSize();
    if (offset < marker)
        return 0;
    const qsizetype shownMarker = m_droppedLines == 0 ? 0 : 1;
    // The first line end beyond the offset, so an offset equal to a line's end belongs to the next
    // line, and the end of the text gives lineCount().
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
