// A lamp of the front panel: a circle or a square filled with a brush colour and drawn with
// a thin outline, like a plain geometric shape on a dialog.
#ifndef SHAPE_H
#define SHAPE_H

#include <QColor>
#include <QWidget>

class Shape : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(bool square READ isSquare WRITE setSquare)
    Q_PROPERTY(QColor brushColor READ brushColor WRITE setBrushColor)

public:
    explicit Shape(QWidget *parent = nullptr);

    bool isSquare() const { return m_square; }
    void setSquare(bool square);
    QColor brushColor() const { return m_brush; }
    // Repaints only when the colour really changes.
    void setBrushColor(const QColor &color);

    // What the lamp means, for those who cannot see its colour: not reported until the panel
    // first sets it.
    enum class State { NotReported, Off, On };
    State state() const { return m_state; }
    // Tells assistive technology when the state really changes.
    void setState(State state);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_square = false;
    QColor m_brush = Qt::black;
    State m_state = State::NotReported;
};

#endif // SHAPE_H
