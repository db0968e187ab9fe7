#include "transmitlog.h"

#include "codepage.h"
#include "readablecolour.h"

#include <QPainter>
#include <QTextLayout>
#include <QTimerEvent>
#include <cmath>
#include <deque>
#include <memory>

namespace
{
// At most one repaint per screen frame of 60 Hz.
constexpr int RepaintInterval = 16;
constexpr int TextMargin = 2;

// One line drawn in a paint, from its row firstRow on.
struct ShownLine {
    std::unique_ptr<QTextLayout> layout;
    int firstRow = 0;
};
} // namespace

TransmitLog::TransmitLog(QWidget *parent) : QFrame(parent)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setFocusPolicy(Qt::NoFocus);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    connect(&m_store, &LogStore::linesAppended, this, &TransmitLog::repaintSoon);
    connect(&m_store, &LogStore::oldestLinesDropped, this, &TransmitLog::repaintSoon);
}

TransmitLog::~TransmitLog() = default;

void TransmitLog::repaintSoon()
{
    if (!m_repaint.isActive())
        m_repaint.start(RepaintInterval, this);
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
    const TextColourKey key{font().key(), devicePixelRatio(),
                            palette().color(QPalette::Text).rgba(),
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
    if (area.width() <= 0 || area.height() <= 0 || m_store.lineCount() == 0)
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
    for (qsizetype i = m_store.lineCount() - 1; i >= 0; --i) {
        const QByteArray raw = m_store.line(i);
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
