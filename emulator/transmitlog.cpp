#include "transmitlog.h"

#include "codepage.h"
#include "loglines.h"

#include <QPainter>
#include <QTextLayout>
#include <QTimerEvent>
#include <algorithm>
#include <cstring>

namespace
{
// Small enough that a short log wastes little of its last chunk.
constexpr std::int64_t ChunkSize = 16 * 1024;
// At most one repaint per screen frame of 60 Hz.
constexpr int RepaintInterval = 16;
constexpr int TextMargin = 2;
} // namespace

TransmitLog::TransmitLog(QWidget *parent) : QFrame(parent)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setFocusPolicy(Qt::NoFocus);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
}

TransmitLog::~TransmitLog() = default;

void TransmitLog::appendBytes(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::int64_t used = m_size % ChunkSize;
        if (used == 0 && m_size / ChunkSize == static_cast<std::int64_t>(m_chunks.size()))
            m_chunks.push_back(std::make_unique_for_overwrite<char[]>(ChunkSize));
        const auto n =
            std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(ChunkSize - used));
        std::memcpy(m_chunks.back().get() + used, bytes.data(), n);
        m_size += static_cast<std::int64_t>(n);
        bytes.remove_prefix(n);
    }
}

void TransmitLog::appendLine(std::string_view text)
{
    const std::int64_t start = m_size;
    appendBytes(text);
    appendBytes("\r\n");
    // Every line of the text ends where its end mark does; the last one at the closing CR LF.
    forEachLogLine(text, [&](std::string_view line, std::size_t mark) {
        const auto end = line.data() + line.size() + mark - text.data();
        m_lineEnds.push_back(mark == 0 ? m_size : start + static_cast<std::int64_t>(end));
    });
    if (!m_repaint.isActive())
        m_repaint.start(RepaintInterval, this);
}

char TransmitLog::byteAt(std::int64_t pos) const
{
    return m_chunks[static_cast<std::size_t>(pos / ChunkSize)][pos % ChunkSize];
}

QByteArray TransmitLog::bytes(std::int64_t from, std::int64_t to) const
{
    QByteArray out;
    out.reserve(static_cast<qsizetype>(to - from));
    while (from < to) {
        const std::int64_t offset = from % ChunkSize;
        const std::int64_t n = std::min(to - from, ChunkSize - offset);
        out.append(m_chunks[static_cast<std::size_t>(from / ChunkSize)].get() + offset,
                   static_cast<qsizetype>(n));
        from += n;
    }
    return out;
}

QByteArray TransmitLog::line(qsizetype i) const
{
    if (i < 0 || i >= lineCount())
        return {};
    const auto index = static_cast<std::size_t>(i);
    const std::int64_t start = index == 0 ? 0 : m_lineEnds[index - 1];
    std::int64_t end = m_lineEnds[index];
    // Drop the line end: LF (with the CR before it, if it is a pair) or a lone CR.
    if (byteAt(end - 1) == '\n' && end - 2 >= start && byteAt(end - 2) == '\r')
        end -= 2;
    else
        end -= 1;
    return bytes(start, end);
}

QByteArray TransmitLog::text() const
{
    return bytes(0, m_size);
}

void TransmitLog::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_repaint.timerId()) {
        QFrame::timerEvent(event);
        return;
    }
    m_repaint.stop();
    update();
}

void TransmitLog::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    const QRect area = contentsRect().adjusted(TextMargin, 1, -TextMargin, -1);
    if (area.width() <= 0 || area.height() <= 0 || m_lineEnds.empty())
        return;

    QPainter painter(this);
    painter.setClipRect(area);
    painter.setPen(palette().color(QPalette::Text));
    const QFontMetricsF metrics(font());

    // The newest line stands at the bottom; older ones go up until the area is full.
    qreal bottom = area.bottom() + 1;
    for (qsizetype i = lineCount() - 1; i >= 0 && bottom > area.top(); --i) {
        const QByteArray raw = line(i);
        QTextLayout layout(decodeCp1250(std::string_view(raw.constData(), raw.size())), font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal height = 0;
        for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
            l.setLineWidth(area.width());
            l.setPosition(QPointF(0, height));
            height += l.height();
        }
        layout.endLayout();
        if (layout.lineCount() == 0)
            height = metrics.height();
        bottom -= height;
        layout.draw(&painter, QPointF(area.left(), bottom));
    }
}
