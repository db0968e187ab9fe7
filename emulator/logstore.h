// The lines of one transmit log: every text the terminal sent on a port, a line each, kept as
// raw single-byte text. Appending costs the same at the millionth line as at the first.
//
// Its memory is bounded by a LogBudget it may share with other stores (the window's three logs
// share one). Past the budget's limit the oldest lines are dropped, and one marker line stands
// at the top in their place: "[N earlier lines dropped]", N counting every line dropped so far.
// The store's text, its lines and its offsets are those of what a log shows: the marker (with
// CR LF) first, then the lines it keeps. Listeners learn of every change from its signals.
#ifndef LOGSTORE_H
#define LOGSTORE_H

#include <QByteArray>
#include <QObject>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

class LogBudget;

class LogStore : public QObject
{
    Q_OBJECT

public:
    // Counts against a budget of its own, of the default limit.
    explicit LogStore(QObject *parent = nullptr);
    ~LogStore() override;

    // Adds the text and a CR LF after it. CR LF, a lone CR and a lone LF inside the text
    // each end a line, so a text with line ends adds several lines. Tells linesAppended, then
    // keeps the budget (which may drop lines here or in the stores sharing it).
    void appendLine(std::string_view text);

    // The budget this store counts against. Sharing another's leaves the old one (which the
    // store keeps alive no longer) and may drop lines.
    LogBudget &budget() const { return *m_budget; }
    void shareBudget(std::shared_ptr<LogBudget> budget);
    // What the store counts against its budget: its lines' bytes (line ends included) and
    // LogBudget::LineIndexCost more a line.
    std::int64_t footprint() const { return footprintWithout(0); }
    // Lines dropped so far to keep within the budget.
    std::int64_t droppedLineCount() const { return m_droppedLines; }

    // The lines shown: the marker line (if any line was dropped), then the lines kept.
    qsizetype lineCount() const;
    // Line i without its line end, as raw bytes.
    QByteArray line(qsizetype i) const;
    // The marker and everything kept, line ends included, exactly as it came.
    QByteArray text() const;
    std::int64_t byteCount() const { return markerSize() + (m_size - m_start); }
    // The bytes from offset `from` up to `to`, both kept within the store.
    QByteArray bytes(std::int64_t from, std::int64_t to) const;
    // Where line i starts, and where it ends, just past its line end; the line that holds the
    // byte at an offset (lineCount() past the end). Without copying anything.
    std::int64_t lineStart(qsizetype i) const;
    std::int64_t lineEnd(qsizetype i) const;
    qsizetype lineAt(std::int64_t offset) const;

signals:
    // The text from offset `from` to the end came, before the budget dropped any line for it.
    void linesAppended(qint64 from);
    // The first `bytes` bytes (the old marker line, if any, and the oldest lines) are to go.
    void oldestLinesAboutToBeDropped(qint64 bytes);
    // They went, and the marker line stands at offset 0 in their place.
    void oldestLinesDropped();

private:
    friend class LogBudget;
    void appendBytes(std::string_view bytes);
    // Copies the kept bytes from `from` to `to`, counted from the first byte ever appended.
    void appendStored(QByteArray &out, std::int64_t from, std::int64_t to) const;
    qsizetype keptLineCount() const { return static_cast<qsizetype>(m_lineEnds.size()); }
    // Where line i of those shown ends, just past its line end (i within them).
    std::int64_t endOfLine(qsizetype i) const;
    // The marker line with its CR LF ("[5 earlier lines dropped]"), empty while nothing was
    // dropped; and its size, which is worked out without making it (a drop on every append
    // would otherwise make a new one each time).
    QByteArray marker() const;
    std::int64_t markerSize() const;
    // What footprint() would be without the oldest `count` lines kept.
    std::int64_t footprintWithout(qsizetype count) const;
    // Drops the oldest `count` lines kept (fewer than all) and counts them in the marker.
    void dropOldestLines(qsizetype count);

    // The bytes live in fixed-size chunks, so growing never moves what is stored; dropping
    // lines frees the chunks wholly before the first byte kept. Offsets into them count from
    // the first byte ever appended: chunk k holds the bytes from k x ChunkSize on.
    std::deque<std::unique_ptr<char[]>> m_chunks;
    std::int64_t m_firstChunk = 0; // the number of m_chunks.front()
    std::int64_t m_start = 0;      // the first byte kept
    std::int64_t m_size = 0;       // the bytes ever appended
    std::int64_t m_droppedLines = 0;
    // The marker as last made, for the count it was made for.
    mutable QByteArray m_marker;
    mutable std::int64_t m_markerFor = 0;
    std::shared_ptr<LogBudget> m_budget;
    // For each line kept, the offset just past its line end. In blocks, like the bytes: a vector
    // would copy (and first touch) all of it again each time it doubles.
    std::deque<std::int64_t> m_lineEnds;
};

#endif // LOGSTORE_H
