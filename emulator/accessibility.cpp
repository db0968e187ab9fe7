#include "accessibility.h"

#include "codepage.h"
#include "emul1.h"
#include "shape.h"
#include "transmitlog.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

namespace
{

// Qt asks with the object's own class name first and then with those of its base classes. A null
// result makes it go on looking, so widgets not handled here keep Qt's standard interface.
QAccessibleInterface *panelInterface(const QString &className, QObject *object)
{
    if (className == u"TForm1") {
        // A window to assistive technology, so that screen readers announce it by its
        // caption when it becomes active (a plain widget would be a "filler").
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    } else if (className == u"Shape") {
        if (auto *lamp = qobject_cast<Shape *>(object))
            return new LampAccessible(lamp);
    } else if (className == u"TransmitLog") {
        if (auto *log = qobject_cast<TransmitLog *>(object))
            return new TransmitLogAccessible(log);
    } else if (className == u"QPlainTextEdit" && object->objectName() == u"disp" &&
               qobject_cast<TForm1 *>(object->parent())) {
        // Only the form's own "disp" editor is the terminal display; another QPlainTextEdit falls
        // through to null.
        return new DisplayAccessible(static_cast<QPlainTextEdit *>(object));
    }
    return nullptr;
}

// No attributes anywhere: one run over the whole text.
QString noAttributes(int characterCount, int offset, int *startOffset, int *endOffset)
{
    // An offset equal to the count is valid, because a caret may stand behind the last character.
    if (offset < 0 || offset > characterCount) {
        *startOffset = *endOffset = -1;
        return {};
    }
    *startOffset = 0;
    *endOffset = characterCount;
    return {};
}

// A log offset as an int: the text interface counts in ints.
int clampedOffset(std::int64_t offset)
{
    return static_cast<int>(std::clamp<std::int64_t>(offset, 0, INT_MAX));
}

// One text-inserted event for the text a log got from offset `from` to its end.
void announceLogText(TransmitLog &log, std::int64_t from)
{
    if (from >= INT_MAX)
        return;
    const LogStore &store = log.store();
    const QByteArray added = store.bytes(from, std::min<std::int64_t>(store.byteCount(), INT_MAX));
    QAccessibleTextInsertEvent event(
        &log, static_cast<int>(from),
        decodeCp1250(std::string_view(added.constData(), added.size())));
    event.setCursorPosition(clampedOffset(store.lineStart(store.lineCount() - 1)));
    QAccessible::updateAccessibility(&event);
}

// The text `removed` went from offset 0 of a log, then its new marker line came there.
void announceLogDrop(TransmitLog &log, const QString &removed)
{
    const LogStore &store = log.store();
    const int caret = clampedOffset(store.lineStart(store.lineCount() - 1));
    const QByteArray marker = store.bytes(0, store.lineEnd(0));
    // Between the two events the text has no marker: the caret stands that much earlier.
    QAccessibleTextRemoveEvent removal(&log, 0, removed);
    removal.setCursorPosition(std::max(0, caret - int(marker.size())));
    QAccessible::updateAccessibility(&removal);
    QAccessibleTextInsertEvent insertion(
        &log, 0, decodeCp1250(std::string_view(marker.constData(), marker.size())));
    insertion.setCursorPosition(caret);
    QAccessible::updateAccessibility(&insertion);
}

} // namespace

void installPanelAccessibility()
{
    // The initialiser of a static local runs once, so later calls install nothing.
    static const bool installed = [] {
        QAccessible::installFactory(panelInterface);
        return true;
    }();
    Q_UNUSED(installed);
}

void announceLogChanges(TransmitLog &log)
{
    const LogStore &store = log.store();
    QObject::connect(&store, &LogStore::linesAppended, &log, [&log](qint64 from) {
        // Only while a client listens: the log may grow on every tick.
        if (QAccessible::isActive())
            announceLogText(log, from);
    });
    // What a drop removes, read before it goes, while a client listens; told after the drop.
    auto removed = std::make_shared<std::optional<QString>>();
    QObject::connect(
        &store, &LogStore::oldestLinesAboutToBeDropped, &log, [&log, removed](qint64 bytes) {
            if (!QAccessible::isActive())
                return;
            const QByteArray gone = log.store().bytes(0, std::min<std::int64_t>(bytes, INT_MAX));
            *removed = decodeCp1250(std::string_view(gone.constData(), gone.size()));
        });
    QObject::connect(&store, &LogStore::oldestLinesDropped, &log, [&log, removed] {
        if (*removed)
            announceLogDrop(log, **removed);
        removed->reset();
    });
}

// --- Lamps ---

LampAccessible::LampAccessible(Shape *lamp) : QAccessibleWidget(lamp, QAccessible::CheckBox) {}

const Shape &LampAccessible::lamp() const
{
    return *static_cast<const Shape *>(object());
}

QAccessible::State LampAccessible::state() const
{
    // Starts from the widget's own state, so that flags such as focus and visibility are kept.
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.readOnly = true;
    state.checked = lamp().state() == Shape::State::On;
    // The third state of the check box: a lamp not yet reported is mixed, one that is off is
    // neither checked nor mixed.
    state.checkStateMixed = lamp().state() == Shape::State::NotReported;
    return state;
}

QString LampAccessible::text(QAccessible::Text t) const
{
    // Description and value both give the lamp's state in words; the name and the other texts come
    // from the widget.
    if (t == QAccessible::Description || t == QAccessible::Value) {
        switch (lamp().state()) {
        case Shape::State::On:
            return QStringLiteral("on");
        case Shape::State::Off:
            return QStringLiteral("off");
        case Shape::State::NotReported:
            return QStringLiteral("not reported yet");
        }
    }
    return QAccessibleWidget::text(t);
}

// --- Display ---

ReadOnlyTextAccessible::ReadOnlyTextAccessible(QWidget *widget)
    : QAccessibleWidget(widget, QAccessible::EditableText)
{
}

void *ReadOnlyTextAccessible::interface_cast(QAccessible::InterfaceType t)
{
    if (t == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(t);
}

QAccessible::State ReadOnlyTextAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    state.multiLine = true;
    return state;
}

void ReadOnlyTextAccessible::selection(int, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
}

DisplayAccessible::DisplayAccessible(QPlainTextEdit *display) : ReadOnlyTextAccessible(display) {}

QPlainTextEdit &DisplayAccessible::display() const
{
    return *static_cast<QPlainTextEdit *>(object());
}

int DisplayAccessible::cursorPosition() const
{
    // The terminal's cursor cell, not the window's selection: the window selects the
    // character at row x 20 + column, and a click into the display moves that selection.
    const QTextDocument &document = *display().document();
    // Without a TForm1 as parent, the caret stays at the first cell.
    QPoint cell(0, 0);
    if (const auto *form = qobject_cast<const TForm1 *>(display().parent()))
        cell = form->cursorCell();
    const QTextBlock block =
        document.findBlockByNumber(std::clamp(cell.y(), 0, document.blockCount() - 1));
    // A block's length includes its separator, so the column is limited to the row's end. With
    // rows of 20 characters, row 2 starts at 42 and column 5 of it is offset 47.
    return block.position() + std::clamp(cell.x(), 0, block.length() - 1);
}

QString DisplayAccessible::text(int startOffset, int endOffset) const
{
    // Raw text keeps every character as shown (a no-break space stays one); only the
    // paragraph separators become line ends.
    QString all = display().document()->toRawText();
    // One character replaces one, so offsets into this text remain document positions.
    all.replace(QChar::ParagraphSeparator, u'\n');
    startOffset = std::clamp(startOffset, 0, int(all.size()));
    endOffset = std::clamp(endOffset, startOffset, int(all.size()));
    return all.mid(startOffset, endOffset - startOffset);
}

int DisplayAccessible::characterCount() const
{
    // The document also counts its final paragraph separator, which is not part of the text: four
    // rows of 20 give 84 there and 83 here.
    return display().document()->characterCount() - 1;
}

QRect DisplayAccessible::characterRect(int offset) const
{
    if (offset < 0 || offset >= characterCount())
        return {};
    QTextCursor cursor(display().document());
    cursor.setPosition(offset);
    // This is the caret's rectangle at the character's left edge, in viewport coordinates. Its
    // height is kept, its width is replaced by the character's advance, and its corner is moved to
    // screen coordinates.
    QRect rect = display().cursorRect(cursor);
    const QChar c = display().document()->characterAt(offset);
    rect.setWidth(c == QChar::ParagraphSeparator ? 0
                                                 : display().fontMetrics().horizontalAdvance(c));
    return QRect(display().viewport()->mapToGlobal(rect.topLeft()), rect.size());
}

int DisplayAccessible::offsetAtPoint(const QPoint &point) const
{
    const QPoint local = display().viewport()->mapFromGlobal(point);
    if (!display().viewport()->rect().contains(local))
        return -1;
    // The nearest place between two characters: the character is the one before it when
    // the point lies in that one's right half.
    const int between = display().cursorForPosition(local).position();
    // In the right half of character 5 the nearest place is 6, but the rectangle of 5 contains the
    // point, so the answer is 5.
    if (between > 0 && characterRect(between - 1).contains(point))
        return between - 1;
    return between;
}

QString DisplayAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    return noAttributes(characterCount(), offset, startOffset, endOffset);
}

// --- Transmit logs ---

TransmitLogAccessible::TransmitLogAccessible(TransmitLog *log) : ReadOnlyTextAccessible(log) {}

const LogStore &TransmitLogAccessible::log() const
{
    return static_cast<const TransmitLog *>(object())->store();
}

QAccessible::State TransmitLogAccessible::state() const
{
    QAccessible::State state = ReadOnlyTextAccessible::state();
    // The widget is disabled only so that the operator cannot act on it; its text is there
    // to be read, not greyed out.
    state.disabled = false;
    return state;
}

int TransmitLogAccessible::cursorPosition() const
{
    return clampedOffset(log().lineStart(log().lineCount() - 1));
}

QString TransmitLogAccessible::text(int startOffset, int endOffset) const
{
    // Clients ask for (0, -1) to mean "to the end".
    const int count = characterCount();
    // The end is settled first because it is the upper limit for the start; a start behind it
    // gives an empty text.
    if (endOffset < 0 || endOffset > count)
        endOffset = count;
    startOffset = std::clamp(startOffset, 0, endOffset);
    const QByteArray raw = log().bytes(startOffset, endOffset);
    return decodeCp1250(std::string_view(raw.constData(), raw.size()));
}

int TransmitLogAccessible::characterCount() const
{
    return clampedOffset(log().byteCount());
}

// The half-open range of the piece around an offset, on which the three text queries below are
// built. An offset out of range gives (-1, -1), and the end of the text gives an empty piece
// there.
std::pair<int, int>
TransmitLogAccessible::segmentAt(int offset, QAccessible::TextBoundaryType boundaryType) const
{
    const int count = characterCount();
    if (offset < 0 || offset > count)
        return {-1, -1};
    if (offset == count)
        return {count, count};
    switch (boundaryType) {
    case QAccessible::CharBoundary:
        return {offset, offset + 1};
    case QAccessible::NoBoundary:
        return {0, count};
    default:
        break;
    }
    const qsizetype line = log().lineAt(offset);
    const int lineStart = clampedOffset(log().lineStart(line));
    const int lineEnd = clampedOffset(log().lineEnd(line));
    if (boundaryType == QAccessible::LineBoundary || boundaryType == QAccessible::ParagraphBoundary)
        return {lineStart, lineEnd};

    // Words and sentences within the line: from the start of the one at the offset to the
    // start of the next (the blanks after a word belong to it), never across a line end.
    const QString text = this->text(lineStart, lineEnd);
    // Takes "ab cd" by words: offset 1 gives (0, 3), the blank included, and offset 3 gives (3,
    // 5).
    QTextBoundaryFinder finder(boundaryType == QAccessible::WordBoundary
                                   ? QTextBoundaryFinder::Word
                                   : QTextBoundaryFinder::Sentence,
                               text);
    const int at = offset - lineStart;
    int start = 0;
    int end = int(text.size());
    // The search goes to boundaries strictly before the position, so one is added to find a piece
    // that starts exactly at the offset.
    finder.setPosition(at + 1);
    for (int p = finder.toPreviousBoundary(); p > 0; p = finder.toPreviousBoundary()) {
        // Word boundaries also lie at the ends of words, so only those that start a word count.
        // For sentences each boundary will do.
        if (boundaryType != QAccessible::WordBoundary ||
            (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem)) {
            start = p;
            break;
        }
    }
    // If no further start is found before the line's end, the piece runs to that end.
    finder.setPosition(at);
    for (int p = finder.toNextBoundary(); p != -1 && p < end; p = finder.toNextBoundary()) {
        if (boundaryType != QAccessible::WordBoundary ||
            (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem)) {
            end = p;
            break;
        }
    }
    return {lineStart + start, lineStart + end};
}

QString TransmitLogAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                            int *startOffset, int *endOffset) const
{
    const auto [start, end] = segmentAt(offset, boundaryType);
    *startOffset = start;
    *endOffset = end;
    return start < 0 ? QString() : text(start, end);
}

QString TransmitLogAccessible::textBeforeOffset(int offset,
                                                QAccessible::TextBoundaryType boundaryType,
                                                int *startOffset, int *endOffset) const
{
    // Finds the start of the current piece, then takes the piece holding the character before it:
    // in "ab cd", offset 4 leads to start 3 and so to the word at 2, "ab ". A start of 0 or -1 is
    // passed on as an empty range.
    const int start = segmentAt(offset, boundaryType).first;
    if (start <= 0) {
        *startOffset = *endOffset = start;
        return {};
    }
    return textAtOffset(start - 1, boundaryType, startOffset, endOffset);
}

// The end of the current piece is the offset of the next one. For an invalid offset that end is
// -1, which textAtOffset() turns into (-1, -1) and an empty text.
QString TransmitLogAccessible::textAfterOffset(int offset,
                                               QAccessible::TextBoundaryType boundaryType,
                                               int *startOffset, int *endOffset) const
{
    // At the end the piece is empty and so is what follows it.
    return textAtOffset(segmentAt(offset, boundaryType).second, boundaryType, startOffset,
                        endOffset);
}

QString TransmitLogAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    return noAttributes(characterCount(), offset, startOffset, endOffset);
}
