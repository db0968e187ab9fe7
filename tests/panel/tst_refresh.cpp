// The window's start-up and its refresh cycle, against the stand-in library.
#include "panelfixture.h"

#include <QSignalSpy>
#include <QTest>
#include <climits>

using standin::PortMode;

class RefreshTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and every data row, so no line, cursor or
    // recorded call leaks from one row into the next.
    void init() { standin::reset(); }

    // The caption takes the info text after its first carriage return, or all of it if there is
    // none: "A\rB" gives "(B)", "A\rB\rC" keeps the second return in "(B\rC)", and "A\r" leaves
    // the brackets empty.
    void caption_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QString>("caption");
        const QString design = "Tavrik Terminal Emulator";
        QTest::newRow("two parts")
            << QByteArray("1.0") << QByteArray("A\rB") << design + " v1.0 (B)";
        QTest::newRow("no carriage return")
            << QByteArray("2.5") << QByteArray("whole text") << design + " v2.5 (whole text)";
        QTest::newRow("trailing carriage return")
            << QByteArray("1.0") << QByteArray("A\r") << design + " v1.0 ()";
        QTest::newRow("empty texts") << QByteArray() << QByteArray() << design + " v ()";
        QTest::newRow("two carriage returns")
            << QByteArray("1.0") << QByteArray("A\rB\rC") << design + " v1.0 (B\rC)";
        // 17 and 65 bytes fill the buffers to the last byte, so reading has to stop at the
        // buffer's size and not look for a NUL.
        QTest::newRow("texts filling their buffers without NUL")
            << QByteArray(17, 'v') << QByteArray(65, 'i')
            << design + " v" + QString(17, 'v') + " (" + QString(65, 'i') + ")";
        // The bytes are Windows-1250: 0xB9 is ą and 0x9E is ž, which Latin-1 would turn into other
        // characters.
        QTest::newRow("central european")
            << QByteArray("1.0") << QByteArray("x\r\xB9\xE6\xEA\x9E") << design + " v1.0 (ąćęž)";
    }
    void caption()
    {
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, info);
        QFETCH(QString, caption);
        // Set before the panel exists, because the caption is checked without any tick, straight
        // after construction.
        standin::setVersion(version.toStdString(), info.toStdString());
        Panel panel;
        QCOMPARE(panel.form->windowTitle(), caption);
        // Started first, and only once; then asked for its version.
        const auto &calls = standin::calls();
        // Guards the two indexed reads below: a failed QVERIFY leaves the function before calls[1]
        // could run past the end.
        QVERIFY(calls.size() >= 2);
        QCOMPARE(calls[0].kind, standin::Call::Init);
        QCOMPARE(calls[0].number, 0);
        QCOMPARE(calls[1].kind, standin::Call::Version);
        QCOMPARE(standin::calls(standin::Call::Init).size(), 1u);
    }

    void firstTickKeepsDesignTextOfEmptyLines()
    {
        Panel panel;
        standin::setLine(1, "hello");
        panel.tick();
        QCOMPARE(panel.ui().disp->toPlainText(), QString("12345678901234567890\nhello\n3\n4"));
        standin::setLine(1, "");
        panel.tick();
        QCOMPARE(panel.line(1), QString());
    }

    // The lamps follow the status masked with 0xFD, which leaves out the cursor bit 0x02. They are
    // painted when the masked value differs from the last one, which starts as 0xFD; a first
    // status of 0xFD therefore leaves them black as designed.
    void lamps_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QString>("lamps"); // Shape1 Out1-4 rel1 rel2: G green, R red, B black
        QTest::newRow("all clear") << QList<int>{0} << "RRRRRRR";
        QTest::newRow("online only") << QList<int>{0x01} << "GRRRRRR";
        // 0x04 lights Out1, 0x10 Out3 and 0x80 rel2; lamps whose bits are clear turn red, not
        // black.
        QTest::newRow("each output and relay") << QList<int>{0x04 | 0x10 | 0x80} << "RGRGRRG";
        QTest::newRow("masked status 0xFD stays black") << QList<int>{0xFD} << "BBBBBBB";
        QTest::newRow("0xFF is 0xFD masked") << QList<int>{0xFF} << "BBBBBBB";
        // The bits above the low byte are masked away too: 0x7FFFFFFD & 0xFD is 0xFD, the starting
        // value.
        QTest::newRow("higher bits alone change nothing")
            << QList<int>{0x7FFFFF00 | 0xFD} << "BBBBBBB";
        // 0xFD and 0xFF both mask to 0xFD and paint nothing. 0xF9 clears bit 0x04, and that one
        // change paints all seven lamps: Out1 red, the others green.
        QTest::newRow("black until one bit changes") << QList<int>{0xFD, 0xFF, 0xF9} << "GRGGGGG";
        QTest::newRow("bit 1 ignored") << QList<int>{0x02} << "RRRRRRR";
    }
    void lamps()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(QString, lamps);
        Panel panel;
        // One tick per status, so that a row can tell what the window remembers between ticks.
        for (int status : statuses) {
            standin::setStatus(status);
            panel.tick();
        }
        const Shape *shapes[] = {panel.ui().Shape1, panel.ui().Out1, panel.ui().Out2,
                                 panel.ui().Out3,   panel.ui().Out4, panel.ui().rel1,
                                 panel.ui().rel2};
        QString seen;
        // One letter per lamp in the order of the array above, so a failure prints both patterns;
        // an unexpected colour shows as '?' and matches no row.
        for (const Shape *s : shapes)
            seen += s->brushColor() == QColor(0, 255, 0)   ? 'G'
                    : s->brushColor() == QColor(255, 0, 0) ? 'R'
                    : s->brushColor() == QColor(Qt::black) ? 'B'
                                                           : '?';
        QCOMPARE(seen, lamps);
    }

    // 0x01 and 0x03 are both 0x01 under the mask, so the blue painted by hand survives. 0x07 masks
    // to 0x05, a change, and the repaint turns Out1 green.
    void cursorBitAloneRepaintsNoLamp()
    {
        Panel panel;
        standin::setStatus(0x01);
        panel.tick();
        // Paint a lamp by hand: only a repaint by the tick would undo it.
        panel.ui().Out1->setBrushColor(Qt::blue);
        standin::setStatus(0x03);
        panel.tick();
        QCOMPARE(panel.ui().Out1->brushColor(), QColor(Qt::blue));
        standin::setStatus(0x07);
        panel.tick();
        QCOMPARE(panel.ui().Out1->brushColor(), QColor(0, 255, 0));
    }

    // Bit 0x02 of the status turns the cursor on, and bit 0x80 of the millisecond clock hides its
    // mark. The mark is thus shown for 128 ms and hidden for 128 ms: 0x7F still shows it, 0x80
    // hides it, 0x100 shows it again.
    void cursorMark_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("ticks");
        QTest::addColumn<QString>("line");
        QTest::newRow("shown, first phase") << 0x03 << 0 << "a#c";
        QTest::newRow("shown, last ms of first phase") << 0x03 << 0x7F << "a#c";
        QTest::newRow("hidden phase") << 0x03 << 0x80 << "abc";
        QTest::newRow("shown again") << 0x03 << 0x100 << "a#c";
        // The clock is unsigned 32-bit; the value goes through the int column as a negative number
        // and is cast back in the test. Its bit 0x80 is clear, so the mark shows.
        QTest::newRow("high clock bits") << 0x02 << int(0xFFFFFF00u) << "a#c";
        QTest::newRow("cursor off shows the character") << 0x01 << 0 << "abc";
    }
    void cursorMark()
    {
        QFETCH(int, status);
        QFETCH(int, ticks);
        QFETCH(QString, line);
        Panel panel;
        standin::setLine(3, "abc");
        standin::setCursor(1, 3);
        standin::setStatus(status);
        panel.ticks = static_cast<std::uint32_t>(ticks);
        panel.tick();
        QCOMPARE(panel.line(3), line);
    }

    void linesRewrittenOnlyWhenChanged()
    {
        Panel panel;
        QSignalSpy changes(panel.ui().disp->document(), &QTextDocument::contentsChange);
        standin::setLine(0, "steady");
        standin::setLine(2, "blink");
        standin::setCursor(0, 2);
        standin::setStatus(0x02);
        panel.tick();
        QCOMPARE(changes.count(), 2);
        panel.tick();
        panel.tick();
        QCOMPARE(changes.count(), 2);
        // The blink phase changes the text of line 2, and only that line.
        panel.ticks = 0x80;
        panel.tick();
        QCOMPARE(changes.count(), 3);
        QCOMPARE(panel.line(2), QString("blink"));
        // Bytes after the NUL do not count as a change.
        standin::setLine(0, std::string("steady\0junk", 11));
        panel.tick();
        QCOMPARE(changes.count(), 3);
        QCOMPARE(panel.line(0), QString("steady"));
    }

    void selectionFollowsCursor()
    {
        Panel panel;
        for (int i = 0; i < 4; ++i)
            standin::setLine(i, std::string(20, char('a' + i)));
        // The selection is one character long and starts at row * 20 + column, here 2 * 20 + 5 =
        // 45.
        standin::setCursor(5, 2);
        panel.tick();
        QCOMPARE(panel.ui().disp->textCursor().selectionStart(), 45);
        QCOMPARE(panel.ui().disp->textCursor().selectionEnd(), 46);
        // A rewrite does not move it back; only a cursor move does.
        standin::setCursor(0, 1);
        panel.tick();
        QCOMPARE(panel.ui().disp->textCursor().selectionStart(), 20);
    }

    // The cursor moves along one axis only, as typing moves only the column.
    void selectionFollowsACursorMovingAlongOneAxis_data()
    {
        QTest::addColumn<QPoint>("from"); // column, row
        QTest::addColumn<QPoint>("to");
        QTest::newRow("column alone") << QPoint(5, 2) << QPoint(6, 2);
        QTest::newRow("column alone, back") << QPoint(5, 2) << QPoint(4, 2);
        QTest::newRow("row alone") << QPoint(5, 2) << QPoint(5, 3);
        QTest::newRow("row alone, up") << QPoint(5, 2) << QPoint(5, 1);
        QTest::newRow("column alone from the origin") << QPoint(0, 0) << QPoint(7, 0);
        QTest::newRow("row alone from the origin") << QPoint(0, 0) << QPoint(0, 1);
    }
    // The first tick settles the window on the old position, the second has to notice a change in
    // one coordinate alone. In the rows from the origin the first tick selects nothing, so the
    // selection comes from the second tick.
    void selectionFollowsACursorMovingAlongOneAxis()
    {
        QFETCH(QPoint, from);
        QFETCH(QPoint, to);
        Panel panel;
        for (int i = 0; i < 4; ++i)
            standin::setLine(i, std::string(20, char('a' + i)));
        standin::setCursor(from.x(), from.y());
        panel.tick();
        standin::setCursor(to.x(), to.y());
        panel.tick();
        const int start = to.y() * 20 + to.x();
        QCOMPARE(panel.ui().disp->textCursor().selectionStart(), start);
        QCOMPARE(panel.ui().disp->textCursor().selectionEnd(), start + 1);
    }

    void selectionUntouchedWhileCursorStaysAtOrigin()
    {
        Panel panel;
        standin::setLine(0, "abcdef");
        for (int i = 0; i < 3; ++i)
            panel.tick();
        QVERIFY(!panel.ui().disp->textCursor().hasSelection());
    }

    void selectionPastTheTextStopsAtItsEnd()
    {
        Panel panel;
        // Twenty times INT_MAX does not fit into an int, so the position must be limited without
        // overflowing on the way; the smallest values below must end at 0 likewise.
        standin::setCursor(INT_MAX, INT_MAX);
        panel.tick();
        // characterCount() includes the separator that ends the last block, so the last valid
        // cursor position is one less.
        const int end = panel.ui().disp->document()->characterCount() - 1;
        QCOMPARE(panel.ui().disp->textCursor().selectionStart(), end);
        standin::setCursor(INT_MIN, INT_MIN);
        panel.tick();
        QCOMPARE(panel.ui().disp->textCursor().selectionStart(), 0);
    }

    // A cursor outside the display, or further past the end of its line's text than right
    // after it, gets no mark, and nothing is written outside the line.
    void cursorOutsideTheTextGetsNoMark_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("row");
        QTest::newRow("row -1") << 0 << -1;
        QTest::newRow("row 4") << 0 << 4;
        QTest::newRow("column -1") << -1 << 0;
        // Column 3 of "abc" is its NUL and may take the mark; column 4 is the first that may not.
        QTest::newRow("column 1 past the end") << 4 << 0;
        QTest::newRow("column past the NUL") << 10 << 0;
        QTest::newRow("column 26") << 26 << 1;
        QTest::newRow("extreme") << INT_MAX << INT_MIN;
    }
    void cursorOutsideTheTextGetsNoMark()
    {
        QFETCH(int, column);
        QFETCH(int, row);
        Panel panel;
        standin::setLine(0, "abc");
        standin::setLine(1, std::string(26, 'x')); // no NUL in the buffer
        standin::setLine(2, "def");
        standin::setLine(3, "ghi");
        standin::setCursor(column, row);
        standin::setStatus(0x02);
        panel.tick();
        // The whole display is compared, so a mark that landed in a neighbouring line would show
        // up as well.
        QCOMPARE(panel.ui().disp->toPlainText(),
                 QString("abc\n") + QString(26, 'x') + "\ndef\nghi");
    }

    // A library that does not pad its lines: the cursor right after a short line's text
    // (its NUL) gets the mark, and a new NUL follows it.
    void cursorMarkAtTheEndOfALine_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("ticks");
        QTest::addColumn<QString>("line");
        QTest::newRow("right after the text") << QByteArray("abc") << 3 << 0 << "abc#";
        QTest::newRow("hidden phase") << QByteArray("abc") << 3 << 0x80 << "abc";
        QTest::newRow("empty line") << QByteArray("") << 0 << 0 << "#";
        // The mark overwrites the NUL at index 3; without a new NUL after it the line would read
        // "abc#xyz".
        QTest::newRow("bytes after the NUL stay hidden")
            << QByteArray("abc\0xyz", 7) << 3 << 0 << "abc#";
        QTest::newRow("column 19 after 19 characters")
            << QByteArray(19, 'x') << 19 << 0 << QString(19, 'x') + "#";
        // The mark is added after the text up to column 19, the last of the 20 columns. Further
        // right it can still replace an existing character, as markOnLastCharacterOfFullLine shows
        // with column 25.
        QTest::newRow("column 20 after a full line")
            << QByteArray(20, 'x') << 20 << 0 << QString(20, 'x');
        QTest::newRow("column 21 after 21 characters")
            << QByteArray(21, 'x') << 21 << 0 << QString(21, 'x');
        QTest::newRow("further past the text") << QByteArray("abc") << 4 << 0 << "abc";
    }
    void cursorMarkAtTheEndOfALine()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, column);
        QFETCH(int, ticks);
        QFETCH(QString, line);
        Panel panel;
        standin::setLine(0, "design text goes");
        standin::setLine(2, bytes.toStdString());
        standin::setCursor(column, 2);
        standin::setStatus(0x03);
        panel.ticks = static_cast<std::uint32_t>(ticks);
        panel.tick();
        QCOMPARE(panel.line(2), line);
        QCOMPARE(panel.ui().disp->document()->blockCount(), 4);
        QCOMPARE(panel.line(0), QString("design text goes"));
    }

    // Column 25 is the last byte of a line without a NUL, so here the mark replaces a character
    // and needs no room after it.
    void markOnLastCharacterOfFullLine()
    {
        Panel panel;
        standin::setLine(1, std::string(26, 'x'));
        standin::setCursor(25, 1);
        standin::setStatus(0x02);
        panel.tick();
        QCOMPARE(panel.line(1), QString(25, 'x') + "#");
    }

    void centralEuropeanCharactersOnTheDisplay()
    {
        Panel panel;
        standin::setLine(0, "\x8A\x9A\xC8\xE8\xA3\xB3\xF8\xBE");
        panel.tick();
        QCOMPARE(panel.line(0), QString("ŠšČčŁłřľ"));
    }

    // A carriage return or line feed put into the document as it is would start a new block and
    // push the lines below down. Each becomes one blank, so "\r\n" gives two and the columns stay
    // where they were.
    void controlCharactersKeepALineOneLine()
    {
        Panel panel;
        standin::setLine(0, "a\r\nb\tc");
        panel.tick();
        QCOMPARE(panel.ui().disp->document()->blockCount(), 4);
        QCOMPARE(panel.line(0), QString("a  b c"));
    }

    // Every control byte a library may hand out shows as a blank, the line staying one line.
    void controlBytesShowAsBlanks_data()
    {
        QTest::addColumn<int>("byte");
        // Byte 0x00 is left out because it ends the line.
        for (int byte = 0x01; byte <= 0x1F; ++byte)
            QTest::addRow("0x%02X", byte) << byte;
    }
    void controlBytesShowAsBlanks()
    {
        QFETCH(int, byte);
        Panel panel;
        // The control byte stands once inside and once at the end, so that a blank trimmed from
        // the end would be noticed.
        standin::setLine(1, std::string("a") + char(byte) + "b" + char(byte));
        panel.tick();
        QCOMPARE(panel.line(1), QString("a b "));
        QCOMPARE(panel.ui().disp->document()->blockCount(), 4);
    }

    void eachPortToItsLog()
    {
        Panel panel;
        standin::setPort(0, "to com1", PortMode::Once);
        standin::setPort(1, "to com2", PortMode::Once);
        standin::setPort(2, "\xA9\xE1zen\xED", PortMode::Once);
        panel.tick();
        // A second tick, to show that a text handed out once is logged once.
        panel.tick();
        QCOMPARE(panel.ui().Port1->store().text(), QByteArray("to com1\r\n"));
        QCOMPARE(panel.ui().Port2->store().text(), QByteArray("to com2\r\n"));
        QCOMPARE(panel.ui().Port3->store().lineCount(), 1);
        // The store keeps the port's bytes as they came; they are not converted to Unicode on the
        // way in.
        QCOMPARE(panel.ui().Port3->store().line(0), QByteArray("\xA9\xE1zen\xED"));
    }

    void bufferLeftInPlaceIsLoggedAgain()
    {
        Panel panel;
        standin::setPort(1, "again", PortMode::Every);
        panel.tick();
        standin::setPort(1, "ignored", PortMode::LeaveAlone);
        panel.tick();
        panel.tick();
        QCOMPARE(panel.ui().Port2->store().text(), QByteArray("again\r\nagain\r\nagain\r\n"));
        QCOMPARE(panel.ui().Port1->store().lineCount(), 0);
    }

    // A CR LF pair is one line end, a lone CR or LF is one each, so "a\n\rb" has an empty line in
    // the middle. A line end at the end of the text opens an empty last line.
    void lineEndsInATextGiveSeveralLines_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::newRow("one") << QByteArray("abc") << QList<QByteArray>{"abc"};
        QTest::newRow("pairs inside")
            << QByteArray("a\r\nb\r\nc") << QList<QByteArray>{"a", "b", "c"};
        QTest::newRow("trailing pair") << QByteArray("a\r\n") << QList<QByteArray>{"a", ""};
        QTest::newRow("lone LF and CR")
            << QByteArray("a\nb\rc") << QList<QByteArray>{"a", "b", "c"};
        QTest::newRow("trailing CR") << QByteArray("a\r") << QList<QByteArray>{"a", ""};
        QTest::newRow("LF CR") << QByteArray("a\n\rb") << QList<QByteArray>{"a", "", "b"};
    }
    void lineEndsInATextGiveSeveralLines()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QList<QByteArray>, lines);
        Panel panel;
        standin::setPort(0, sent.toStdString(), PortMode::Once);
        panel.tick();
        const TransmitLog &log = *panel.ui().Port1;
        QList<QByteArray> seen;
        for (qsizetype i = 0; i < log.store().lineCount(); ++i)
            seen << log.store().line(i);
        QCOMPARE(seen, lines);
        // Splitting loses nothing: text() returns the line ends as they were sent, with one CR LF
        // added after the whole text.
        QCOMPARE(log.store().text(), sent + "\r\n");
    }

    // The text takes up the whole port buffer, so its length has to come from EMUL_PORT_BUF_SIZE,
    // there being no NUL to stop at.
    void fullTransmitBufferWithoutNul()
    {
        Panel panel;
        standin::setPort(2, std::string(EMUL_PORT_BUF_SIZE, 'z'), PortMode::Once);
        panel.tick();
        QCOMPARE(panel.ui().Port3->store().text(), QByteArray(EMUL_PORT_BUF_SIZE, 'z') + "\r\n");
    }

    void timerRunsTheCycle()
    {
        // The form is made without the Panel fixture, so that its own timer drives the refresh.
        TForm1 form;
        QCOMPARE(form.timer().interval(), 1);
        QCOMPARE(form.timer().timerType(), Qt::PreciseTimer);
        QVERIFY(form.timer().isActive());
        // Drops the calls made at start-up, so the ten counted below come from refreshes.
        // QTRY_VERIFY runs the event loop while it waits, without which the timer could not fire.
        standin::clearCalls();
        QTRY_VERIFY(standin::calls(standin::Call::Data).size() >= 10);
    }
};

// Supplies main() with the QApplication that widgets need. The moc file is included after it
// because a Q_OBJECT class defined in a .cpp file needs its generated code in the same unit.
QTEST_MAIN(RefreshTest)
#include "tst_refresh.moc"
