// What the panel tells assistive technology (screen readers over AT-SPI, UI Automation)
// beyond what Qt's own widgets say: the lamps as read-only check boxes with their state, the
// display and the transmit logs as read-only text. Names and descriptions of the components
// come from the form.
#ifndef ACCESSIBILITY_H
#define ACCESSIBILITY_H

#include <QAccessibleWidget>

class LogStore;
class QPlainTextEdit;
class Shape;
class TransmitLog;

// Makes Qt use the interfaces below for the panel's own widgets; once per program, before the
// first of them is made (Qt keeps the interface it first makes for an object).
void installPanelAccessibility();

// Tells clients, from now on and while one listens, what a log gets and drops: the text of
// each append (one text-inserted event), and for each drop of its oldest lines the text that
// went from offset 0 (the old marker line and the lines dropped), then the new marker line
// that came there. Once per log (the window calls it for its three).
void announceLogChanges(TransmitLog &log);

// A lamp: a check box that nobody can tick. Checked is on, unchecked off, partly checked
// not reported yet (the lamp is still black); the description says it in words. Screen
// readers speak a check box's name and state on their own ("Output 1, check box, checked"),
// and AT-SPI has a checked state and change event for it; Qt's Indicator role maps to
// "unknown", which they announce as nothing useful.
class LampAccessible : public QAccessibleWidget
{
public:
    explicit LampAccessible(Shape *lamp);
    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;

private:
    const Shape &lamp() const;
};

// Read-only text of several lines in which a client can neither select nor move the caret:
// what the display and the logs have in common (Qt's EditableText role, read-only).
class ReadOnlyTextAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit ReadOnlyTextAccessible(QWidget *widget);

    void *interface_cast(QAccessible::InterfaceType t) override;
    QAccessible::State state() const override;

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    void setCursorPosition(int) override {}
    void scrollToSubstring(int, int) override {}
    using QAccessibleWidget::text;
};

// The display: read-only text of its four lines joined by LF, exactly as the window shows
// them (so Qt's own change events for the widget fit), with the caret on the terminal's
// cursor.
class DisplayAccessible : public ReadOnlyTextAccessible
{
public:
    explicit DisplayAccessible(QPlainTextEdit *display);

    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }

    int cursorPosition() const override;
    QString text(int startOffset, int endOffset) const override;
    using ReadOnlyTextAccessible::text;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

private:
    QPlainTextEdit &display() const;
};

// A transmit log: read-only text, its bytes one character each (code page 1250 is a
// single-byte code page), line ends included as they came, after the marker line of the lines
// dropped (if any). Every query reads only the part of the log it asks for. Offsets are ints: a log
// past 2 GiB shows its first 2 GiB.
class TransmitLogAccessible : public ReadOnlyTextAccessible
{
public:
    explicit TransmitLogAccessible(TransmitLog *log);

    QAccessible::State state() const override;

    // The start of the newest line: where a reader starts.
    int cursorPosition() const override;
    QString text(int startOffset, int endOffset) const override;
    using ReadOnlyTextAccessible::text;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                             int *startOffset, int *endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                            int *startOffset, int *endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override;
    int characterCount() const override;
    // The log draws only its newest lines and keeps no layout: no character has a place that
    // a client could point at.
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

    // The piece of the given kind that holds the character at offset, as [start, end); lines
    // and paragraphs are the log's lines with their line ends.
    std::pair<int, int> segmentAt(int offset, QAccessible::TextBoundaryType boundaryType) const;

private:
    const LogStore &log() const;
};

#endif // ACCESSIBILITY_H
