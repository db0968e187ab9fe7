// The transmit log of one port: every text the terminal sent there, a line each, never
// cleared or trimmed. The operator can neither focus, select in nor scroll it, so it keeps
// the raw single-byte text compactly and draws only the newest lines that fit, wrapped to
// its width. Appending costs the same at the millionth line as at the first.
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

class TransmitLog : public QFrame
{
    Q_OBJECT

public:
    explicit TransmitLog(QWidget *parent = nullptr);
    ~TransmitLog() override;

    // Adds the text and a CR LF after it. CR LF, a lone CR and a lone LF inside the text
    // each end a line, so a text with line ends adds several lines.
    void appendLine(std::string_view text);

    qsizetype lineCount() const { return static_cast<qsizetype>(m_lineEnds.size()); }
    // Line i without its line end, as raw bytes.
    QByteArray line(qsizetype i) const;
    // Everything appended, line ends included, exactly as it came.
    QByteArray text() const;
    std::int64_t byteCount() const { return m_size; }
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
    void appendBytes(std::string_view bytes);
    char byteAt(std::int64_t pos) const;
    // The colour the text is drawn in: one that reads against the background as drawn.
    QColor textColour() const;

    // The bytes live in fixed-size chunks, so growing never moves what is stored.
    std::vector<std::unique_ptr<char[]>> m_chunks;
    std::int64_t m_size = 0;
    // Pending repaint: a port that transmits on every tick is drawn at the screen's pace.
    QBasicTimer m_repaint;
    // For each line, the offset just past its line end. In blocks, like the bytes: a vector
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
