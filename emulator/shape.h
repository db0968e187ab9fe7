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

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_square = false;
    QColor m_brush = Qt::black;
};

#endif // SHAPE_H
