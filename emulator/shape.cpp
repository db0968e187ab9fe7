#include "shape.h"

#include <QAccessible>
#include <QPainter>

Shape::Shape(QWidget *parent) : QWidget(parent) {}

void Shape::setSquare(bool square)
{
    if (m_square != square) {
        m_square = square;
        update();
    }
}

void Shape::setBrushColor(const QColor &color)
{
    if (m_brush != color) {
        m_brush = color;
        update();
    }
}

void Shape::setState(State state)
{
    if (m_state == state)
        return;
    const State old = m_state;
    m_state = state;
    if (!QAccessible::isActive())
        return;
    // Read as a check box: checked is on, partly checked is not reported.
    QAccessible::State changed;
    changed.checked = (old == State::On) != (state == State::On);
    changed.checkStateMixed = (old == State::NotReported) != (state == State::NotReported);
    QAccessibleStateChangeEvent stateEvent(this, changed);
    QAccessible::updateAccessibility(&stateEvent);
    // The description says it in words; its change reaches clients for every transition.
    QAccessibleEvent descriptionEvent(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&descriptionEvent);
}

void Shape::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, !m_square);
    // A one-pixel black outline inside the widget's square area, as a pen of width 0 draws.
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(m_brush);
    const int side = qMin(width(), height()) - 1;
    const QRectF area((width() - side - 1) / 2.0 + 0.5, (height() - side - 1) / 2.0 + 0.5, side,
                      side);
    if (m_square)
        painter.drawRect(area);
    else
        painter.drawEllipse(area);
}
