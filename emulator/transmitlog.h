// The transmit log of one port: a view of its LogStore (every text the terminal sent there, a
// line each, never cleared, within its budget). The operator can neither focus, select in nor
// scroll it, so it draws only the newest lines that fit, wrapped to its width, in a colour that
// reads against its background even while the log is disabled. A port that transmits on every
// tick is drawn at the screen's pace.
#ifndef TRANSMITLOG_H
#define TRANSMITLOG_H

#include "logbudget.h"
#include "logstore.h"

#include <QBasicTimer>
#include <QColor>
#include <QFrame>
#include <string_view>

class TransmitLog : public QFrame
{
    Q_OBJECT

public:
    explicit TransmitLog(QWidget *parent = nullptr);
    ~TransmitLog() override;

    // The lines, their budget, and the signals that tell of their changes.
    LogStore &store() { return m_store; }
    const LogStore &store() const { return m_store; }
    // Adds a text to the store (LogStore::appendLine).
    void appendLine(std::string_view text) { m_store.appendLine(text); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    // A repaint soon, once for all the changes until then.
    void repaintSoon();
    // The colour the text is drawn in: one that reads against the background as drawn.
    QColor textColour() const;

    LogStore m_store;
    QBasicTimer m_repaint;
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
