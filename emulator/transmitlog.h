// The transmit log of one port: every text the terminal sent there, a line each, never
// cleared. The operator can neither focus, select in nor scroll it, so it keeps the raw
// single-byte text compactly and draws only the newest lines that fit, wrapped to its width.
// Appending costs the same at the millionth line as at the first.
//
// Its memory is bounded by a LogBudget it may share with other logs (the window's three share
// one). Past the budget's limit the oldest lines are dropped, and one marker line stands at the
// top in their place: "[N earlier lines dropped]", N counting every line dropped so far. The
// log's text, its lines and its offsets are those of what it shows: the marker (with CR LF)
// first, then the lines it keeps.
#ifndef TRANSMITLOG_H
#define TRANSMITLOG_H

#include <QBasicTimer>
#include <QByteArray>
#include <QColor>
#include <QFrame>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

class TransmitLog;

// The memory a group of transmit logs may take together: what each keeps, counted as its lines'
// bytes (line ends included) and LineIndexCost more a line, summed. When a log's append takes
// the sum past the limit, the log that takes the most drops its oldest line, again until the
// sum is within the limit. A log always keeps its newest line, so a limit smaller than the
// logs' newest lines is exceeded by those lines. The marker lines are not counted (a few dozen
// bytes each); neither is storage's granularity (a log's bytes live in 16 KiB chunks, of which
// the first and last may be partly unused).
class LogBudget
{
public:
    // 64 MiB: about a million lines of 60 characters across the logs, weeks of a terminal's
    // usual traffic, or 85 s of a flood of long lines at the full rate of the ports.
    static constexpr std::int64_t DefaultLimit = std::int64_t(64) << 20;
    // What the log's index of its lines costs a line.
    static constexpr std::int64_t LineIndexCost = sizeof(std::int64_t);

    explicit LogBudget(std::int64_t limit = DefaultLimit);
    LogBudget(const LogBudget &) = delete;
    LogBudget &operator=(const LogBudget &) = delete;

    std::int64_t limit() const { return m_limit; }
    // A lower limit drops lines at once; below 0 counts as 0.
    void setLimit(std::int64_t bytes);
    // What the logs sharing it take now.
    std::int64_t footprint() const;

private:
    friend class TransmitLog;
    // Drops the oldest lines until the logs are within the limit (or each keeps one line).
    void enforce();

    std::vector<TransmitLog *> m_logs; // not owned: each log leaves as it goes
    std::int64_t m_limit;
};

class TransmitLog : public QFrame
{
    Q_OBJECT

public:
    explicit TransmitLog(QWidget *parent = nullptr);
    ~TransmitLog() override;

    // Adds the text and a CR LF after it. CR LF, a lone CR and a lone LF inside the text
    // each end a line, so a text with line ends adds several lines.
    void appendLine(std::string_view text);

    // The budget this log counts against: at first its own, of the default limit. Sharing
    // another's leaves the old one (which the log keeps alive no longer) and may drop lines.
    LogBudget &budget() const { return *m_budget; }
    void shareBudget(std::shared_ptr<LogBudget> budget);
    // What the log counts against its budget.
    std::int64_t footprint() const;
    // Lines dropped so far to keep within the budget.
    std::int64_t droppedLineCount() const { return m_droppedLines; }

    // The lines shown: the marker line (if any line was dropped), then the lines kept.
    qsizetype lineCount() const;
    // Line i without its line end, as raw bytes.
    QByteArray line(qsizetype i) const;
    // The marker and everything kept, line ends included, exactly as it came.
    QByteArray text() const;
    std::int64_t byteCount() const { return m_marker.size() + (m_size - m_start); }
    // The bytes from offset `from` up to `to`, both kept within the log.
    QByteArray bytes(std::int64_t from, std::int64_t to) const;
    // Where line i starts, and where it ends, just past its line end; the line that holds the
    // byte at an offset (lineCount() past the end). Without copying anything.
    std::int64_t lineStart(qsizetype i) const;
    std::int64_t lineEnd(qsizetype i) const;
    qsizetype lineAt(std::int64_t offset) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    friend class LogBudget;
    void appendBytes(std::string_view bytes);
    // Copies the kept bytes from `from` to `to`, counted from the first byte ever appended.
    void appendStored(QByteArray &out, std::int64_t from, std::int64_t to) const;
    qsizetype keptLineCount() const { return static_cast<qsizetype>(m_lineEnds.size()); }
    // Where line i of those shown ends, just past its line end (i within them).
    std::int64_t endOfLine(qsizetype i) const;
    // What footprint() would be without the oldest `count` lines kept.
    std::int64_t footprintWithout(qsizetype count) const;
    // Drops the oldest `count` lines kept (fewer than all), counts them in the marker, and
    // tells assistive technology.
    void dropOldestLines(qsizetype count);
    // The colour the text is drawn in: one that reads against the background as drawn.
    QColor textColour() const;

    // The bytes live in fixed-size chunks, so growing never moves what is stored; dropping
    // lines frees the chunks wholly before the first byte kept. Offsets into them count from
    // the first byte ever appended: chunk k holds the bytes from k x ChunkSize on.
    std::deque<std::unique_ptr<char[]>> m_chunks;
    std::int64_t m_firstChunk = 0; // the number of m_chunks.front()
    std::int64_t m_start = 0;      // the first byte kept
    std::int64_t m_size = 0;       // the bytes ever appended
    // The marker line with its CR LF, empty while nothing was dropped.
    QByteArray m_marker;
    std::int64_t m_droppedLines = 0;
    std::shared_ptr<LogBudget> m_budget;
    // Pending repaint: a port that transmits on every tick is drawn at the screen's pace.
    QBasicTimer m_repaint;
    // For each line kept, the offset just past its line end. In blocks, like the bytes: a vector
    // would copy (and first touch) all of it again each time it doubles.
    std::deque<std::int64_t> m_lineEnds;
    // What the text colour was measured for, and the colour: measuring draws text.
    struct TextColourKey {
        QString font;
        qreal devicePixelRatio = 0;
        QRgb text = 0;
        QRgb background = 0;
        bool operator==(const TextColourKey &) const = default;
    };
    mutable TextColourKey m_textColourKey;
    mutable QColor m_textColour;
};

#endif // TRANSMITLOG_H
