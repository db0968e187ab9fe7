// What assistive technology reads from the panel, through Qt's accessibility interfaces: the
// transmit log's text by offsets, its text-inserted events and the events of the lines it
// drops, the lamps' states and their
// events, the display's text and caret. The events are caught by an update handler, with
// the platform's accessibility switched on and off by the test.
#include "accessibility.h"
#include "codepage.h"
#include "panelfixture.h"
#include "transmitlog.h"

#include <QAccessible>
#include <QRegularExpression>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>

namespace
{

// An event as a client would have seen it when it came.
struct Seen {
    QAccessible::Event type;
    // Kept for comparison by address; the widget may be gone by the time the list is read.
    QObject *object;
    int position = -1;          // text events: where; caret events: the interface's caret then
    QString text;               // inserted or removed text
    QAccessible::State changed; // state events
};
// Global because the update handler is a plain function with no context to pass a list through.
// init() empties it before every test and data row.
QList<Seen> seen;

// Copies what it needs at once, since the event is valid only during the call. The type decides
// which subclass the event is cast to, so each cast stays inside the branch for its type.
void record(QAccessibleEvent *event)
{
    Seen s{event->type(), event->object(), -1, {}, {}};
    if (event->type() == QAccessible::TextInserted) {
        const auto *insert = static_cast<QAccessibleTextInsertEvent *>(event);
        s.position = insert->changePosition();
        s.text = insert->textInserted();
    } else if (event->type() == QAccessible::TextRemoved) {
        const auto *removal = static_cast<QAccessibleTextRemoveEvent *>(event);
        s.position = removal->changePosition();
        s.text = removal->textRemoved();
    } else if (event->type() == QAccessible::TextCaretMoved) {
        QAccessibleInterface *iface = event->accessibleInterface();
        // Asks for the caret while the event is being delivered, as a screen reader would. A
        // widget that announced the move before updating its caret would be caught here. -2 stands
        // for no text interface, distinct from the default -1.
        s.position =
            iface && iface->textInterface() ? iface->textInterface()->cursorPosition() : -2;
    } else if (event->type() == QAccessible::StateChanged) {
        s.changed = static_cast<QAccessibleStateChangeEvent *>(event)->changedStates();
    }
    seen << s;
}

// Keeps the order of arrival, which tests rely on when they index the result or take its last
// entry.
QList<Seen> seenFor(QObject *object, QAccessible::Event type)
{
    QList<Seen> out;
    for (const Seen &s : std::as_const(seen))
        if (s.object == object && s.type == type)
            out << s;
    return out;
}

// As when a screen reader is running (the platform's bridge does this).
void setClientActive(bool active)
{
    QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(active);
}

// The interface belongs to Qt, so the reference is good only while the widget lives, and callers
// must not delete it. The check is an assertion and vanishes in a build without them.
QAccessibleTextInterface &textOf(QWidget *widget)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    Q_ASSERT(iface && iface->textInterface());
    return *iface->textInterface();
}

// The text a client has that started with an empty log and applied every text event since.
QString replayed(QObject *object)
{
    // Starting from empty, "one", "two" and "six" are inserted in turn. Removing "one\r\n" at 0
    // and inserting the marker at 0 then gives the marker line followed by "two" and "six". Events
    // have to be applied in order, since each position refers to the text as the earlier events
    // left it.
    QString text;
    for (const Seen &s : std::as_const(seen)) {
        if (s.object != object)
            continue;
        if (s.type == QAccessible::TextInserted) {
            text.insert(s.position, s.text);
        } else if (s.type == QAccessible::TextRemoved) {
            // A client removes as many characters as it was told went, from where.
            if (text.mid(s.position, s.text.size()) != s.text)
                return QStringLiteral("<removed text that was not there: %1>").arg(s.text);
            text.remove(s.position, s.text.size());
        }
    }
    return text;
}

// A log of these texts, each appended as the panel appends a port's text.
void fill(TransmitLog &log, const QList<QByteArray> &texts)
{
    // The length is passed on explicitly, so an empty text still goes in as a line of its own,
    // seen by a client as "\r\n".
    for (const QByteArray &text : texts)
        log.appendLine(std::string_view(text.constData(), text.size()));
}

// The log of the boundary cases, with each line's offsets:
//   0 "first line\r\n" 12 "two words\r\n" 23 "\r\n" 25 "a\r" 27 "b\n" 29 "c\r\n" 32
//   "Vážený pane\r\n" 45
const QList<QByteArray> BoundaryLog = {"first line", "two words", "", "a\rb\nc",
                                       "V\xE1\x9E\x65n\xFD pane"};

// An expected answer of the text interface: the text and its half-open range, so that end - start
// is the length of the text. The metatype declaration below lets it be a column of test data.
struct Piece {
    QString text;
    int start;
    int end;
};

} // namespace

Q_DECLARE_METATYPE(Piece)
Q_DECLARE_METATYPE(QAccessible::TextBoundaryType)

class AccessibilityTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before any widget exists. The factory has to be installed before the first
    // interface is queried, because Qt caches the interface it made for an object.
    void initTestCase()
    {
        installPanelAccessibility();
        QAccessible::installUpdateHandler(record);
    }
    // Runs before every data row too. The client is switched on by default, so a test of the
    // silent case has to switch it off itself before making its widgets.
    void init()
    {
        seen.clear();
        setClientActive(true);
        standin::reset();
    }
    // Also runs after a failed test, so an active client does not leak into the next one.
    void cleanup() { setClientActive(false); }

    void logPiecesByOffset_data()
    {
        QTest::addColumn<QAccessible::TextBoundaryType>("boundary");
        QTest::addColumn<int>("offset");
        QTest::addColumn<Piece>("at");
        QTest::addColumn<Piece>("before");
        QTest::addColumn<Piece>("after");
        const auto line = QAccessible::LineBoundary;
        // Three different empty answers: nothing before the first piece is 0,0; nothing after the
        // last is the end of the text, 45,45; an offset outside the text gives -1,-1.
        const Piece none{QString(), 0, 0};
        const Piece atEnd{QString(), 45, 45};
        const Piece invalid{QString(), -1, -1};
        const Piece first{"first line\r\n", 0, 12};
        const Piece second{"two words\r\n", 12, 23};
        const Piece empty{"\r\n", 23, 25};
        const Piece last{u"Vážený pane\r\n"_qs, 32, 45};
        QTest::newRow("first line") << line << 0 << first << none << second;
        QTest::newRow("its line end belongs to it") << line << 11 << first << none << second;
        QTest::newRow("second line") << line << 12 << second << first << empty;
        // The empty line is made of its CR LF alone, so it has the range 23 to 25 and is a piece
        // like any other.
        QTest::newRow("an empty line") << line << 23 << empty << second << Piece{"a\r", 25, 27};
        QTest::newRow("a lone CR ends a line")
            << line << 26 << Piece{"a\r", 25, 27} << empty << Piece{"b\n", 27, 29};
        QTest::newRow("a lone LF ends a line")
            << line << 27 << Piece{"b\n", 27, 29} << Piece{"a\r", 25, 27} << Piece{"c\r\n", 29, 32};
        QTest::newRow("newest line") << line << 44 << last << Piece{"c\r\n", 29, 32} << atEnd;
        // The offset equal to the length is valid, as a caret can stand there. It lies in no line,
        // so the text at it is empty and the line before it is the newest.
        QTest::newRow("the end") << line << 45 << atEnd << last << atEnd;
        QTest::newRow("past the end") << line << 46 << invalid << invalid << invalid;
        QTest::newRow("before the start") << line << -1 << invalid << invalid << invalid;
        QTest::newRow("paragraphs are lines")
            << QAccessible::ParagraphBoundary << 12 << second << first << empty;
        QTest::newRow("a code page 1250 letter")
            << QAccessible::CharBoundary << 33 << Piece{u"á"_qs, 33, 34} << Piece{"V", 32, 33}
            << Piece{u"ž"_qs, 34, 35};
        // A word takes along the blanks or the line end that follow it, so the pieces join up
        // without gaps: "first " is 0 to 6 and "line\r\n" is 6 to 12.
        QTest::newRow("a word with its blank")
            << QAccessible::WordBoundary << 2 << Piece{"first ", 0, 6} << none
            << Piece{"line\r\n", 6, 12};
        QTest::newRow("words do not cross lines")
            << QAccessible::WordBoundary << 14 << Piece{"two ", 12, 16} << Piece{"line\r\n", 6, 12}
            << Piece{"words\r\n", 16, 23};
        // Accented letters must count as letters when words are split. If they were taken for
        // separators, offset 36 would fall in a fragment of "Vážený" instead of the whole word
        // from 32 to 39.
        QTest::newRow("words of code page 1250 letters")
            << QAccessible::WordBoundary << 36 << Piece{u"Vážený "_qs, 32, 39}
            << Piece{"c\r\n", 29, 32} << Piece{"pane\r\n", 39, 45};
        QTest::newRow("a sentence ends at its line's end")
            << QAccessible::SentenceBoundary << 14 << second << first << empty;
        const QString all = u"first line\r\ntwo words\r\n\r\na\rb\nc\r\nVážený pane\r\n"_qs;
        // Without a boundary the whole log is one piece, so there is nothing before it and just
        // the empty end after it.
        QTest::newRow("no boundary: everything")
            << QAccessible::NoBoundary << 20 << Piece{all, 0, 45} << none << atEnd;
    }
    void logPiecesByOffset()
    {
        QFETCH(QAccessible::TextBoundaryType, boundary);
        QFETCH(int, offset);
        QFETCH(Piece, at);
        QFETCH(Piece, before);
        QFETCH(Piece, after);
        TransmitLog log;
        fill(log, BoundaryLog);
        QAccessibleTextInterface &text = textOf(&log);
        QCOMPARE(text.characterCount(), 45);
        // No row expects -9, so a call that leaves its output arguments untouched fails the
        // comparison.
        int start = -9;
        int end = -9;
        QCOMPARE(text.textAtOffset(offset, boundary, &start, &end), at.text);
        QCOMPARE(std::pair(start, end), std::pair(at.start, at.end));
        QCOMPARE(text.textBeforeOffset(offset, boundary, &start, &end), before.text);
        QCOMPARE(std::pair(start, end), std::pair(before.start, before.end));
        QCOMPARE(text.textAfterOffset(offset, boundary, &start, &end), after.text);
        QCOMPARE(std::pair(start, end), std::pair(after.start, after.end));
    }

    void logRangesAcrossStorageChunks_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        // The text is 55778 characters long. An end past it is cut there, so 55000 to 60000 gives
        // 778 characters. A start past it or a reversed range gives an empty text, not an error.
        QTest::newRow("everything (-1 is the end)") << 0 << -1;
        QTest::newRow("across the first chunk's end") << 16380 << 16390;
        QTest::newRow("a whole chunk and more") << 10 << 40000;
        QTest::newRow("start before 0") << -5 << 10;
        QTest::newRow("end past the end") << 55000 << 60000;
        QTest::newRow("start past the end") << 70000 << 80000;
        QTest::newRow("reversed") << 20 << 10;
        QTest::newRow("empty") << 16384 << 16384;
    }
    void logRangesAcrossStorageChunks()
    {
        QFETCH(int, start);
        QFETCH(int, end);
        TransmitLog log;
        QString expected;
        // The lengths put line ends right around offset 16384: the first line's text ends at 16383
        // and its CR LF takes 16383 and 16384. Every non-empty line has its own letter (d, b, e
        // and q), so a slice taken from the wrong place differs from the expected one.
        for (int length : {16383, 1, 16384, 0, 23000}) {
            const QByteArray line(length, char('a' + length % 26));
            fill(log, {line});
            expected += QString::fromLatin1(line) + "\r\n";
        }
        QAccessibleTextInterface &text = textOf(&log);
        QCOMPARE(text.characterCount(), expected.size());
        const int from = std::clamp(start, 0, int(expected.size()));
        // A negative end means the end of the text. Clamping from below to the start, not to 0,
        // makes a reversed range empty: 20 to 10 becomes 20 to 20.
        const int to = end < 0 ? int(expected.size()) : std::clamp(end, from, int(expected.size()));
        QCOMPARE(text.text(start, end), expected.mid(from, to - from));
        // A line in the middle, by an offset deep inside it.
        int lineStart = -1;
        int lineEnd = -1;
        // Offset 26387 lies in the third line. That line starts after 16383 + 2 and 1 + 2
        // characters, at 16388, and is 16384 + 2 long, so it ends at 32774.
        QCOMPARE(
            text.textAtOffset(16384 + 3 + 10000, QAccessible::LineBoundary, &lineStart, &lineEnd)
                .size(),
            16386);
        QCOMPARE(std::pair(lineStart, lineEnd), std::pair(16388, 32774));
    }

    // Offsets into the log serve as offsets into its bytes only if each byte decodes to exactly
    // one character. Bytes that code page 1250 leaves unassigned must therefore still give one, or
    // the later offsets would shift.
    void everyByteIsOneCharacter()
    {
        TransmitLog log;
        QByteArray bytes;
        // CR and LF are left out because they would split the line. That leaves 253 bytes, so two
        // lines with their ends make 510 characters.
        for (int b = 1; b < 256; ++b)
            if (b != '\r' && b != '\n')
                bytes += char(b);
        fill(log, {bytes, bytes});
        QAccessibleTextInterface &text = textOf(&log);
        QCOMPARE(text.characterCount(), 2 * (bytes.size() + 2));
        const QString one = decodeCp1250(std::string_view(bytes.constData(), bytes.size()));
        QCOMPARE(one.size(), bytes.size());
        QCOMPARE(text.text(0, -1), one + "\r\n" + one + "\r\n");
        int start = -1;
        int end = -1;
        // The second line starts at 253 + 2 = 255, and the offset asked for is 258, three
        // characters into it.
        QCOMPARE(text.textAtOffset(bytes.size() + 5, QAccessible::LineBoundary, &start, &end),
                 one + "\r\n");
        QCOMPARE(start, bytes.size() + 2);
    }

    void logInsertEvents_data()
    {
        QTest::addColumn<QList<QByteArray>>("texts");
        QTest::addColumn<QList<int>>("positions");
        QTest::addColumn<QStringList>("inserted");
        QTest::addColumn<int>("caret"); // the log's caret afterwards: its newest line
        QTest::newRow("one line") << QList<QByteArray>{"hello"} << QList<int>{0}
                                  << QStringList{"hello\r\n"} << 0;
        QTest::newRow("lines in turn")
            << QList<QByteArray>{"OK", "", "IN 3 ON"} << QList<int>{0, 4, 6}
            << QStringList{"OK\r\n", "\r\n", "IN 3 ON\r\n"} << 6;
        // The event covers the whole text while the caret goes to its last line: after "x\r\n"
        // (3), "a\r\n" (3) and "b\r" (2) the line "c" starts at 8. The line ends inside the text
        // are kept as they came; just the final CR LF is added.
        QTest::newRow("a text of several lines is one event")
            << QList<QByteArray>{"x", "a\r\nb\rc"} << QList<int>{0, 3}
            << QStringList{"x\r\n", "a\r\nb\rc\r\n"} << 8;
        QTest::newRow("code page 1250") << QList<QByteArray>{"\x8A\xE8\x80"} << QList<int>{0}
                                        << QStringList{u"Šč€\r\n"_qs} << 0;
    }
    void logInsertEvents()
    {
        QFETCH(QList<QByteArray>, texts);
        QFETCH(QList<int>, positions);
        QFETCH(QStringList, inserted);
        QFETCH(int, caret);
        TransmitLog log;
        // Has to come before the first append, since lines added earlier would have caused no
        // event.
        announceLogChanges(log);
        fill(log, texts);
        const QList<Seen> events = seenFor(&log, QAccessible::TextInserted);
        // Checked before the loop: a failed comparison returns, so the indexing below stays within
        // the expected lists.
        QCOMPARE(events.size(), texts.size());
        for (qsizetype i = 0; i < events.size(); ++i) {
            QCOMPARE(events[i].position, positions[i]);
            QCOMPARE(events[i].text, inserted[i]);
        }
        QCOMPARE(textOf(&log).cursorPosition(), caret);
        // The inserted texts joined together are the whole log, so nothing was announced twice or
        // left out.
        QCOMPARE(textOf(&log).text(0, -1), inserted.join(QString()));
    }

    void noLogEventsWithoutAClient()
    {
        setClientActive(false);
        TransmitLog log;
        announceLogChanges(log);
        for (int i = 0; i < 1000; ++i)
            log.appendLine("a line of the flood");
        QCOMPARE(seen.size(), 0);
        // The text is there all the same when a client comes.
        setClientActive(true);
        // "a line of the flood" has 19 characters and its CR LF makes 21.
        QCOMPARE(textOf(&log).characterCount(), 1000 * 21);
    }

    // Lines dropped at the top: one text-removed event for the old marker and the lines, then
    // one text-inserted event for the new marker, each at offset 0. A client that applies every
    // event has the log's text after each append, and the caret stays on the newest line.
    void logDropEvents_data()
    {
        QTest::addColumn<QList<QByteArray>>("texts");
        // The limit is set to the cost of exactly this many five-character lines. In the first row
        // the marker stands above two full lines within it, so the marker itself is not charged to
        // the budget.
        QTest::addColumn<int>("keep"); // the lines the limit leaves room for
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QStringList>("markers");
        QTest::newRow("one line over")
            << QList<QByteArray>{"one", "two", "six"} << 2 << QStringList{"one\r\n"}
            << QStringList{"[1 earlier line dropped]\r\n"};
        // The second drop removes the old marker and "two" in one event, as they are adjacent at
        // the top. The new marker counts both drops together, so it says 2 and turns to the
        // plural.
        QTest::newRow("the marker goes with the next drop")
            << QList<QByteArray>{"one", "two", "six", "ten"} << 2
            << QStringList{"one\r\n", "[1 earlier line dropped]\r\ntwo\r\n"}
            << QStringList{"[1 earlier line dropped]\r\n", "[2 earlier lines dropped]\r\n"};
        // One append brings three lines and leaves five where three may stay. Both old lines go in
        // a single removal with a single marker that says 2.
        QTest::newRow("a text of several lines drops several at once")
            << QList<QByteArray>{"one", "two", "a\rb\nc"} << 3 << QStringList{"one\r\ntwo\r\n"}
            << QStringList{"[2 earlier lines dropped]\r\n"};
        QTest::newRow("code page 1250 dropped")
            << QList<QByteArray>{"\x8A\xE8\x80", "abc", "def"} << 2 << QStringList{u"Šč€\r\n"_qs}
            << QStringList{"[1 earlier line dropped]\r\n"};
    }
    void logDropEvents()
    {
        QFETCH(QList<QByteArray>, texts);
        QFETCH(int, keep);
        QFETCH(QStringList, removed);
        QFETCH(QStringList, markers);
        TransmitLog log;
        announceLogChanges(log);
        // Every line of the rows is 3 characters and CR LF, or a lone CR or LF in place of it.
        log.store().budget().setLimit(keep * (5 + LogBudget::LineIndexCost));
        QAccessibleTextInterface &text = textOf(&log);
        for (const QByteArray &line : texts) {
            fill(log, {line});
            // Compared after every append, not just at the end, so an error that a later event
            // happens to cancel is still found.
            QCOMPARE(replayed(&log), text.text(0, -1));
            const int caret = text.cursorPosition();
            // The caret is an offset in the text with the marker included, so it has to follow
            // both the growth at the end and the cut at the top.
            QCOMPARE(caret, int(log.store().lineStart(log.store().lineCount() - 1)));
            // From the caret to the end there is just the newest line. For "a\rb\nc" the last
            // section after splitting at line ends is "c", so "c\r\n" is expected.
            QCOMPARE(text.text(caret, -1),
                     decodeCp1250(std::string_view(line.constData(), line.size()))
                             .section(QRegularExpression("[\r\n]+"), -1) +
                         "\r\n");
        }
        const QList<Seen> removals = seenFor(&log, QAccessible::TextRemoved);
        QCOMPARE(removals.size(), removed.size());
        QStringList inserted;
        // The very first line is also inserted at 0, so the opening bracket is what tells a marker
        // from it. No text in the rows starts with one.
        for (const Seen &insertion : seenFor(&log, QAccessible::TextInserted))
            if (insertion.position == 0 && insertion.text.startsWith(u'['))
                inserted << insertion.text;
        QCOMPARE(inserted, markers);
        for (qsizetype i = 0; i < removals.size(); ++i) {
            QCOMPARE(removals[i].position, 0);
            QCOMPARE(removals[i].text, removed[i]);
        }
        // Each removal comes right before its marker, after the append that caused it.
        for (qsizetype i = 0; i + 1 < seen.size(); ++i)
            if (seen[i].type == QAccessible::TextRemoved)
                QCOMPARE(seen[i + 1].type, QAccessible::TextInserted);
    }

    // Without a client the drops tell nothing, and what a client reads later fits the log.
    void noDropEventsWithoutAClient()
    {
        setClientActive(false);
        TransmitLog log;
        announceLogChanges(log);
        // Room for exactly ten lines of 21 characters, so 990 of the 1000 are dropped.
        log.store().budget().setLimit(10 * (21 + LogBudget::LineIndexCost));
        for (int i = 0; i < 1000; ++i)
            log.appendLine("a line of the flood");
        QCOMPARE(seen.size(), 0);
        setClientActive(true);
        QAccessibleTextInterface &text = textOf(&log);
        QCOMPARE(text.text(0, -1), "[990 earlier lines dropped]\r\n" +
                                       QString("a line of the flood\r\n").repeated(10));
        int start = -1;
        int end = -1;
        QCOMPARE(text.textAtOffset(3, QAccessible::LineBoundary, &start, &end),
                 "[990 earlier lines dropped]\r\n");
        // The marker is a line to the interface like the others: 27 characters and CR LF, from 0
        // to 29. Offsets of the kept lines start after it.
        QCOMPARE(std::pair(start, end), std::pair(0, 29));
    }

    // The window's three logs tell what the refresh appends to them and what their shared
    // budget drops.
    void theWindowsLogsAnnounceTheirLines()
    {
        // The panel connects its logs by itself; this test makes no call to announceLogChanges().
        Panel panel;
        const QList<TransmitLog *> logs{panel.ui().Port1, panel.ui().Port2, panel.ui().Port3};
        panel.form->setLogLimit(3 * (7 + LogBudget::LineIndexCost));
        for (int port = 0; port < 3; ++port)
            standin::setPort(port, "port " + std::to_string(port), standin::PortMode::Once);
        panel.tick();
        for (int port = 0; port < 3; ++port) {
            const QList<Seen> inserted = seenFor(logs[port], QAccessible::TextInserted);
            QCOMPARE(inserted.size(), 1);
            QCOMPARE(inserted[0].text, QStringLiteral("port %1\r\n").arg(port));
            QCOMPARE(seenFor(logs[port], QAccessible::TextRemoved).size(), 0);
        }
        // A second line for port 1 alone. What has to go is that log's own older line, and its
        // replayed text then shows the marker above the new one.
        standin::setPort(1, "port 1", standin::PortMode::Once);
        panel.tick();
        const QList<Seen> removed = seenFor(logs[1], QAccessible::TextRemoved);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed[0].text, QStringLiteral("port 1\r\n"));
        QCOMPARE(replayed(logs[1]), "[1 earlier line dropped]\r\nport 1\r\n");
    }

    void logIsReadOnlyTextNotGreyedOut()
    {
        Panel panel;
        for (TransmitLog *log : {panel.ui().Port1, panel.ui().Port2, panel.ui().Port3}) {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(log);
            // The widgets really are disabled, and Qt's default interface would report that as
            // unavailable text. The panel's interface has to report them as readable and read-only
            // instead.
            QVERIFY(!log->isEnabled());
            QCOMPARE(iface->role(), QAccessible::EditableText);
            QVERIFY(iface->state().readOnly);
            QVERIFY(!iface->state().disabled);
            QVERIFY(!iface->state().focusable);
        }
    }

    void lamps_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        // One status is refreshed per entry, in order, on a fresh panel; the expectations describe
        // the lamps after the last.
        QTest::addColumn<QString>("states"); // Shape1 Out1-4 rel1 rel2: 1 on, 0 off, ? not reported
        // In 0x05 the bits 0x01 and 0x04 light Shape1 and Out1, hence "1100000". 0xC0 lights the
        // two relays.
        QTest::addColumn<QString>("checkedEvents"); // lamps whose last status changed "checked"
        QTest::newRow("before the first refresh") << QList<int>{} << "???????"
                                                  << "";
        QTest::newRow("first report") << QList<int>{0x05} << "1100000"
                                      << "11";
        // Going from 0x05 to 0x01 turns just Out1 off. Shape1 stays on and must not announce
        // anything, so its place holds a dot. Places missing at the end of the string count as no
        // change.
        QTest::newRow("one output off") << QList<int>{0x05, 0x01} << "1000000"
                                        << ".1";
        QTest::newRow("relays on") << QList<int>{0x00, 0xC0} << "0000011"
                                   << ".....11";
        // 0xFD has every bit but 0x02, the cursor's. The panel paints this one, unlike 0xFF in the
        // next row, which leaves the lamps not reported.
        QTest::newRow("all on after all off") << QList<int>{0x00, 0xFD} << "1111111"
                                              << "1111111";
        QTest::newRow("unpainted while the status has every lamp bit")
            << QList<int>{0xFF} << "???????"
            << "";
        QTest::newRow("the cursor bit is no lamp") << QList<int>{0x00, 0x02} << "0000000"
                                                   << "";
    }
    void lamps()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(QString, states);
        QFETCH(QString, checkedEvents);
        Panel panel;
        const QList<Shape *> lamps = {panel.ui().Shape1, panel.ui().Out1, panel.ui().Out2,
                                      panel.ui().Out3,   panel.ui().Out4, panel.ui().rel1,
                                      panel.ui().rel2};
        for (int status : statuses) {
            // Cleared before each status, so that just the events of the last refresh are left for
            // the checks below.
            seen.clear();
            standin::setStatus(status);
            panel.tick();
        }
        const QStringList names = {"Online",   "Output 1", "Output 2", "Output 3",
                                   "Output 4", "Relay 1",  "Relay 2"};
        for (int i = 0; i < lamps.size(); ++i) {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(lamps[i]);
            const QAccessible::State state = iface->state();
            QCOMPARE(iface->role(), QAccessible::CheckBox);
            QCOMPARE(iface->text(QAccessible::Name), names[i]);
            QVERIFY(state.checkable && state.readOnly && !state.focusable);
            const QChar expected = states[i];
            QCOMPARE(state.checked, expected == u'1');
            // A lamp not yet reported shows as mixed and not checked, which lets a client tell it
            // from one that is off.
            QCOMPARE(state.checkStateMixed, expected == u'?');
            QCOMPARE(iface->text(QAccessible::Description), expected == u'1' ? "on"
                                                            : expected == u'0'
                                                                ? "off"
                                                                : "not reported yet");
            // The last refresh: a checked change where on/off flipped, and a description
            // change wherever the lamp changed at all.
            const QList<Seen> stateEvents = seenFor(lamps[i], QAccessible::StateChanged);
            const bool checkedChange = i < checkedEvents.size() && checkedEvents[i] == u'1';
            // Exactly one state event is wanted where on and off flipped. A lamp that goes from
            // not reported to off may send a state event too, but "checked" must not be among the
            // changes.
            QCOMPARE(stateEvents.size() == 1 && stateEvents[0].changed.checked, checkedChange);
            if (statuses.isEmpty() || expected == u'?')
                QCOMPARE(seenFor(lamps[i], QAccessible::DescriptionChanged).size(), 0);
        }
        // With a single status each lamp leaves the not reported state, including those that turn
        // out off. These have no checked change, so the description event is what tells a client
        // about them.
        if (statuses.size() == 1 && states != "???????")
            for (Shape *lamp : lamps) // from not reported to a state: every lamp says so
                QCOMPARE(seenFor(lamp, QAccessible::DescriptionChanged).size(), 1);
    }

    void noLampEventsWithoutAClient()
    {
        setClientActive(false);
        Panel panel;
        standin::setStatus(0x05);
        panel.tick();
        // Shows that the refresh did change the lamp, so the empty event list is not just the
        // result of nothing happening.
        QCOMPARE(panel.ui().Out1->state(), Shape::State::On);
        QCOMPARE(seen.size(), 0);
    }

    void displayTextAndCaret_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("caret"); // row x 21 + column: the lines are 20 characters and LF
        QTest::newRow("home") << 0 << 0 << 0;
        QTest::newRow("column only") << 5 << 0 << 5;
        QTest::newRow("row only") << 0 << 1 << 21;
        QTest::newRow("input line") << 7 << 3 << 70;
        QTest::newRow("last cell") << 19 << 3 << 82;
        // The row is limited to 3 while the column is kept: 3 x 21 + 3 = 66.
        QTest::newRow("row past the display stays on its last line") << 3 << 9 << 66;
        // The column is limited to 0 and the row kept: 2 x 21 = 42.
        QTest::newRow("negative column stays at the line start") << -4 << 2 << 42;
    }
    void displayTextAndCaret()
    {
        QFETCH(int, column);
        QFETCH(int, row);
        QFETCH(int, caret);
        Panel panel;
        // Each line is 20 bytes in code page 1250. One byte is one character, so the accented line
        // fills its row exactly and the offsets of the row below stay right.
        const std::string lines[4] = {"Tavrik T4 Terminal  ", "2026-01-02  03:04:05",
                                      "V\xE1\x9E\x65n\xFD pane         ", "abc                 "};
        for (int i = 0; i < 4; ++i)
            standin::setLine(i, lines[i]);
        standin::setCursor(column, row);
        // Cursor shown, but the blink mark off at this clock.
        standin::setStatus(0x03);
        panel.ticks = 0x80;
        panel.tick();
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(panel.ui().disp);
        QCOMPARE(iface->role(), QAccessible::EditableText);
        QCOMPARE(iface->text(QAccessible::Name), QString("Display"));
        QVERIFY(iface->state().readOnly && iface->state().multiLine);
        QCOMPARE(iface->childCount(), 0);
        QAccessibleTextInterface &text = *iface->textInterface();
        // Four lines of 20 characters joined by three LF make 83. There is no LF after the last
        // line, so its final cell is at 82.
        const QString expected =
            u"Tavrik T4 Terminal  \n2026-01-02  03:04:05\nVážený pane         \nabc                 "_qs;
        QCOMPARE(text.characterCount(), expected.size());
        QCOMPARE(text.text(0, text.characterCount()), expected);
        QCOMPARE(text.cursorPosition(), caret);
        // A client that was told the caret moved read the new place right then.
        const QList<Seen> moves = seenFor(panel.ui().disp, QAccessible::TextCaretMoved);
        // At home the caret may already stand at 0, and no move has to be announced then.
        if (column != 0 || row != 0) {
            QVERIFY(!moves.isEmpty());
            QCOMPARE(moves.last().position, caret);
        }
        int start = -1;
        int end = -1;
        // Integer division finds the start of the caret's row: for 70, 70 / 21 is 3 and the row
        // starts at 63. Only the start is compared, so the row's LF may or may not belong to the
        // piece.
        QCOMPARE(text.textAtOffset(caret, QAccessible::LineBoundary, &start, &end)
                     .startsWith(expected.mid(caret / 21 * 21, 20)),
                 true);

        // The blink mark shows in the text as on the screen; the caret stays.
        panel.ticks = 0;
        panel.tick();
        // Limited to cursors inside the 4 x 20 cells. For a place outside them the caret is
        // clamped, and nothing is claimed about where the mark shows.
        if (row >= 0 && row < 4 && column >= 0 && column < 20)
            QCOMPARE(text.text(caret, caret + 1), QString("#"));
        QCOMPARE(text.cursorPosition(), caret);
    }

    // The caret reported is the terminal's, not the widget's own text cursor, which a mouse click
    // can move. Here the widget's cursor is put at 2, yet 3 x 21 + 4 = 67 is expected.
    void displayCaretIgnoresAClickedSelection()
    {
        Panel panel;
        for (int i = 0; i < 4; ++i)
            standin::setLine(i, "....................");
        standin::setCursor(4, 3);
        panel.tick();
        QTextCursor clicked = panel.ui().disp->textCursor();
        clicked.setPosition(2);
        panel.ui().disp->setTextCursor(clicked);
        QCOMPARE(textOf(panel.ui().disp).cursorPosition(), 3 * 21 + 4);
    }

    void displayCharacterPlaces()
    {
        // The window has to be shown, because character rectangles depend on a layout that has
        // been carried out.
        auto panel = shownPanel();
        QVERIFY(panel);
        standin::setLine(0, "ABCDEFGHIJKLMNOPQRST");
        panel->tick();
        QAccessibleTextInterface &text = textOf(panel->ui().disp);
        const QRect a = text.characterRect(0);
        const QRect b = text.characterRect(1);
        const QRect below = text.characterRect(21);
        QVERIFY(a.isValid() && b.isValid());
        QCOMPARE(b.top(), a.top());
        // QRect::right() is the last column inside the rectangle, so neighbouring cells that touch
        // still satisfy this.
        QVERIFY(b.left() >= a.right());
        QVERIFY(below.top() > a.top());
        QCOMPARE(text.offsetAtPoint(b.center()), 1);
        // One pixel in from each upper corner must give the same character as the centre. An
        // interface that rounded to the nearest gap between characters, as a text cursor does,
        // would answer 2 near the right edge.
        QCOMPARE(text.offsetAtPoint(b.topLeft() + QPoint(1, 1)), 1);
        QCOMPARE(text.offsetAtPoint(b.topRight() + QPoint(-1, 1)), 1);
        QCOMPARE(text.offsetAtPoint(below.center()), 21);
        QCOMPARE(text.characterRect(-1), QRect());
        // The offset equal to the length is a valid caret place but has no character, so it gets a
        // null rectangle like -1 does.
        QCOMPARE(text.characterRect(text.characterCount()), QRect());
    }

    void windowIsAWindow()
    {
        Panel panel;
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(panel.form.get());
        QCOMPARE(iface->role(), QAccessible::Window);
        // Only the beginning is compared, so the title may go on after it.
        QVERIFY(iface->text(QAccessible::Name).startsWith("Tavrik Terminal Emulator"));
    }
};

// The tests create widgets, so they need the full QApplication that this macro sets up.
QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"
