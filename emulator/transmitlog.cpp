#include "transmitlog.h"

#include "accessibility.h"
#include "codepage.h"
#include "loglines.h"

#include <QAccessible>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <QTimerEvent>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

namespace
{
// Small enough that a short log wastes little of its last chunk.
constexpr std::int64_t ChunkSize = 16 * 1024;
// At most one repaint per screen frame of 60 Hz.
constexpr int RepaintInterval = 16;
constexpr int TextMargin = 2;
// The least contrast of the text against the background (the WCAG AA level for text).
constexpr double MinContrast = 4.5;

// One line drawn in a paint, from its row firstRow on.
struct ShownLine {
    std::unique_ptr<QTextLayout> layout;
    int firstRow = 0;
};

// Relative luminance of an sRGB colour (WCAG 2).
double luminance(const QColor &colour)
{
    const auto linear = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) +
           0.0722 * linear(rgb.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Words for measuring the contrast of drawn text: of round letters and v, whose anti-aliased
// strokes fill no whole pixel, so that their darkest pixel is lighter than the pen by more than
// that of letters with straight stems. A line of text has at least one such letter, or better.
constexpr const char *ContrastProbes[] = {"oooo", "ssss", "eeee", "aaaa", "cccc", "vvvv"};
// The drawn text's least contrast, with a margin for glyphs that fall on other pixel offsets.
constexpr double MinDrawnContrast = MinContrast + 0.1;

// The least contrast of the probe words as drawn in this font with this pen: for each word, its
// pixel farthest in contrast from the background.
double drawnContrast(const QFont &font, qreal devicePixelRatio, const QColor &pen,
                     const QColor &background)
{
    const QFontMetrics metrics(font);
    double least = std::numeric_limits<double>::max();
    for (const char *word : ContrastProbes) {
        const QString probe = QString::fromLatin1(word);
        const QSize size(metrics.horizontalAdvance(probe) + 4, metrics.height() + 4);
        QImage image(size * devicePixelRatio, QImage::Format_RGB32);
        image.setDevicePixelRatio(devicePixelRatio);
        image.fill(background);
        {
            QPainter painter(&image);
            painter.setFont(font);
            painter.setPen(pen);
            painter.drawText(QPointF(2, 2 + metrics.ascent()), probe);
        }
        double most = 1;
        for (int y = 0; y < image.height(); ++y) {
            const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                most = std::max(most, contrast(QColor(row[x]), background));
        }
        least = std::min(least, most);
    }
    return least;
}

// The text colour as the palette gives it where its drawn text reads against the background;
// otherwise (a disabled log's pale grey) the grey nearest the background whose drawn text
// still has the least contrast: darker on a light background, lighter on a dark one. Measured
// as drawn: anti-aliased strokes are lighter than the pen, so the pen needs a margin that
// depends on the font and how the platform renders it.
QColor readableTextColour(const QFont &font, qreal devicePixelRatio, const QColor &text,
                          const QColor &background)
{
    const auto reads = [&](const QColor &pen) {
        return drawnContrast(font, devicePixelRatio, pen, background) >= MinDrawnContrast;
    };
    if (reads(text))
        return text;
    // Black gives the most contrast on backgrounds above this luminance, white below it.
    const bool lightBackground = luminance(background) > 0.179;
    int readable = lightBackground ? 0 : 255;
    int unreadable = lightBackground ? 255 : 0;
    // Contrast grows steadily from the background's side to the far end.
    while (std::abs(readable - unreadable) > 1) {
        const int middle = (readable + unreadable) / 2;
        if (reads(QColor(middle, middle, middle)))
            readable = middle;
        else
            unreadable = middle;
    }
    return QColor(readable, readable, readable);
}
} // namespace

// --- The budget ---

LogBudget::LogBudget(std::int64_t limit) : m_limit(std::max<std::int64_t>(limit, 0)) {}

void LogBudget::setLimit(std::int64_t bytes)
{
    m_limit = std::max<std::int64_t>(bytes, 0);
    enforce();
}

std::int64_t LogBudget::footprint() const
{
    std::int64_t sum = 0;
    for (const TransmitLog *log : m_logs)
        sum += log->footprint();
    return sum;
}

void LogBudget::enforce()
{
    std::int64_t total = footprint();
    if (total <= m_limit)
        return;
    // Worked out first, then dropped: each log then drops all its lines at once and tells
    // assistive technology once.
    std::vector<qsizetype> drops(m_logs.size(), 0);
    std::vector<std::int64_t> sizes;
    sizes.reserve(m_logs.size());
    for (const TransmitLog *log : m_logs)
        sizes.push_back(log->footprint());
    while (total > m_limit) {
        std::size_t largest = m_logs.size();
        for (std::size_t i = 0; i < m_logs.size(); ++i)
            if (m_logs[i]->keptLineCount() - drops[i] > 1 &&
                (largest == m_logs.size() || sizes[i] > sizes[largest]))
                largest = i;
        if (largest == m_logs.size())
            break;
        const std::int64_t after = m_logs[largest]->footprintWithout(++drops[largest]);
        total -= sizes[largest] - after;
        sizes[largest] = after;
    }
    for (std::size_t i = 0; i < m_logs.size(); ++i)
        if (drops[i] > 0)
            m_logs[i]->dropOldestLines(drops[i]);
}

// --- The log ---

TransmitLog::TransmitLog(QWidget *parent) : QFrame(parent)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setFocusPolicy(Qt::NoFocus);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    shareBudget(std::make_shared<LogBudget>());
}

TransmitLog::~TransmitLog()
{
    std::erase(m_budget->m_logs, this);
}

void TransmitLog::shareBudget(std::shared_ptr<LogBudget> budget)
{
    if (!budget || budget == m_budget)
        return;
    if (m_budget)
        std::erase(m_budget->m_logs, this);
    m_budget = std::move(budget);
    m_budget->m_logs.push_back(this);
    m_budget->enforce();
}

std::int64_t TransmitLog::footprint() const
{
    return footprintWithout(0);
}

std::int64_t TransmitLog::footprintWithout(qsizetype count) const
{
    const std::int64_t start =
        count <= 0 ? m_start : m_lineEnds[static_cast<std::size_t>(count - 1)];
    return m_size - start + LogBudget::LineIndexCost * (keptLineCount() - count);
}

void TransmitLog::appendBytes(std::string_view bytes)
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

void TransmitLog::appendLine(std::string_view text)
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
    // Only while a client listens: the log may grow on every tick. Told before any drop, so
    // that each event fits the text as it is when it comes.
    if (QAccessible::isActive())
        announceLogText(*this, shownStart);
    m_budget->enforce();
    if (!m_repaint.isActive())
        m_repaint.start(RepaintInterval, this);
}

void TransmitLog::dropOldestLines(qsizetype count)
{
    count = std::min(count, keptLineCount() - 1);
    if (count <= 0)
        return;
    const std::int64_t newStart = m_lineEnds[static_cast<std::size_t>(count - 1)];
    // What a client had before the lines kept: the old marker and the lines dropped.
    const bool tell = QAccessible::isActive();
    QString removed;
    if (tell) {
        const QByteArray gone =
            bytes(0, std::min<std::int64_t>(m_marker.size() + (newStart - m_start), INT_MAX));
        removed = decodeCp1250(std::string_view(gone.constData(), gone.size()));
    }
    m_lineEnds.erase(m_lineEnds.begin(), m_lineEnds.begin() + count);
    m_start = newStart;
    while ((m_firstChunk + 1) * ChunkSize <= m_start) {
        m_chunks.pop_front();
        ++m_firstChunk;
    }
    m_droppedLines += count;
    m_marker = QByteArray("[") + QByteArray::number(static_cast<qint64>(m_droppedLines)) +
               (m_droppedLines == 1 ? " earlier line dropped]\r\n" : " earlier lines dropped]\r\n");
    if (tell)
        announceLogDrop(*this, removed);
    if (!m_repaint.isActive())
        m_repaint.start(RepaintInterval, this);
}

void TransmitLog::appendStored(QByteArray &out, std::int64_t from, std::int64_t to) const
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

QByteArray TransmitLog::bytes(std::int64_t from, std::int64_t to) const
{
    const std::int64_t count = byteCount();
    from = std::clamp<std::int64_t>(from, 0, count);
    to = std::clamp<std::int64_t>(to, from, count);
    QByteArray out;
    out.reserve(static_cast<qsizetype>(to - from));
    const std::int64_t marker = m_marker.size();
    if (from < marker)
        out.append(m_marker.constData() + from, static_cast<qsizetype>(std::min(to, marker) - from));
    appendStored(out, m_start + std::max<std::int64_t>(from - marker, 0),
                 m_start + std::max<std::int64_t>(to - marker, 0));
    return out;
}

qsizetype TransmitLog::lineCount() const
{
    return (m_marker.isEmpty() ? 0 : 1) + keptLineCount();
}

std::int64_t TransmitLog::endOfLine(qsizetype i) const
{
    if (!m_marker.isEmpty() && i-- == 0)
        return m_marker.size();
    return m_marker.size() + m_lineEnds[static_cast<std::size_t>(i)] - m_start;
}

std::int64_t TransmitLog::lineStart(qsizetype i) const
{
    if (i <= 0 || lineCount() == 0)
        return 0;
    return endOfLine(std::min(i, lineCount()) - 1);
}

std::int64_t TransmitLog::lineEnd(qsizetype i) const
{
    if (i < 0 || lineCount() == 0)
        return 0;
    return endOfLine(std::min(i, lineCount() - 1));
}

qsizetype TransmitLog::lineAt(std::int64_t offset) const
{
    const std::int64_t marker = m_marker.size();
    if (offset < marker)
        return 0;
    const qsizetype shownMarker = m_marker.isEmpty() ? 0 : 1;
    return shownMarker + (std::upper_bound(m_lineEnds.begin(), m_lineEnds.end(),
                                           m_start + offset - marker) -
                          m_lineEnds.begin());
}

QByteArray TransmitLog::line(qsizetype i) const
{
    if (i < 0 || i >= lineCount())
        return {};
    QByteArray raw = bytes(lineStart(i), lineEnd(i));
    // Drop the line end: LF (with the CR before it, if it is a pair) or a lone CR.
    raw.chop(raw.endsWith("\r\n") ? 2 : 1);
    return raw;
}

QByteArray TransmitLog::text() const
{
    return bytes(0, byteCount());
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

QColor TransmitLog::textColour() const
{
    const TextColourKey key{font().key(), devicePixelRatio(), palette().color(QPalette::Text).rgba(),
                            palette().color(backgroundRole()).rgba()};
    if (!(key == m_textColourKey)) {
        m_textColourKey = key;
        m_textColour = readableTextColour(font(), key.devicePixelRatio, QColor::fromRgba(key.text),
                                          QColor::fromRgba(key.background));
    }
    return m_textColour;
}

void TransmitLog::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    const QRect area = contentsRect().adjusted(TextMargin, 1, -TextMargin, -1);
    if (area.width() <= 0 || area.height() <= 0 || m_lineEnds.empty())
        return;

    // The newest lines that fit whole, taken from the newest back. A line taller than the
    // whole area can only be the newest one shown: of it, the last rows that fit.
    // A row's height as laid out (the font's height, rounded up).
    const qreal rowHeight = std::max<qreal>(std::ceil(QFontMetricsF(font()).height()), 1);
    const qreal room = area.height();
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    std::deque<ShownLine> shown;
    qreal used = 0;
    bool full = false;
    for (qsizetype i = lineCount() - 1; i >= 0; --i) {
        const QByteArray raw = line(i);
        auto layout = std::make_unique<QTextLayout>(
            decodeCp1250(std::string_view(raw.constData(), raw.size())), font());
        layout->setTextOption(option);
        layout->beginLayout();
        qreal height = 0;
        for (QTextLine row = layout->createLine(); row.isValid(); row = layout->createLine()) {
            row.setLineWidth(area.width());
            row.setPosition(QPointF(0, height));
            height += row.height();
        }
        layout->endLayout();
        int firstRow = 0;
        if (layout->lineCount() == 0)
            height = rowHeight;
        if (used + height > room) {
            full = true;
            if (!shown.empty())
                break;
            while (firstRow < layout->lineCount() && height > room)
                height -= layout->lineAt(firstRow++).height();
        }
        used += height;
        shown.push_front({std::move(layout), firstRow});
    }

    // A log that is not full fills from the top. A full one stands on the same grid of rows,
    // with its newest line in the last row that fits whole.
    const qreal gridHeight = std::floor(room / rowHeight) * rowHeight;
    qreal y = area.top();
    if (full)
        y += std::max<qreal>(0, (used <= gridHeight ? gridHeight : room) - used);

    QPainter painter(this);
    painter.setClipRect(area);
    painter.setPen(textColour());
    for (const ShownLine &entry : shown) {
        const QTextLayout &layout = *entry.layout;
        if (layout.lineCount() == 0) {
            y += rowHeight;
            continue;
        }
        const qreal top = layout.lineAt(entry.firstRow).y();
        for (int r = entry.firstRow; r < layout.lineCount(); ++r)
            layout.lineAt(r).draw(&painter, QPointF(area.left(), y - top));
        const QTextLine last = layout.lineAt(layout.lineCount() - 1);
        y += last.y() + last.height() - top;
    }
}
