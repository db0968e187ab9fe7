// The transmit log widget: repaints that follow the appends without one repaint per append,
// and follow the drops, the logs of the window sharing one budget, and how the window's logs
// look, read from screenshots: a new log fills from the top, a full one shows
// whole lines with the newest last (drops at the top change nothing on the screen), and the
// disabled text reads against its background as the screen shows it. Run offscreen and on a
// real X server (x11.transmitlog), whose font rendering is the user's.
#include "loglines.h"
#include "panelfixture.h"
#include "transmitlog.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QImage>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <cmath>
#include <memory>

namespace
{
// A band of pixel rows with ink in it: one row of text on the screen.
struct Band {
    int top = 0;
    int height = 0;
    int left = 0;
    int right = 0;
    int width() const { return right - left + 1; }
};

// The log as it is on the screen: drawn from scratch, disabled as in the window.
QImage screenshot(TransmitLog &log)
{
    log.repaint();
    return log.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The log's pixels as the screen shows them (the X server's, on X), drawn from scratch.
QImage onScreen(TransmitLog &log)
{
    log.repaint();
    const QRect global(log.mapToGlobal(QPoint(0, 0)), log.size());
    return log.screen()
        ->grabWindow(0, global.x(), global.y(), global.width(), global.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// The rows of text inside the log's frame, top to bottom: runs of pixel rows with a pixel
// other than the background (read from the area's bottom right corner, which stays blank).
QList<Band> textBands(const QImage &image, const QRect &inside)
{
    const QRgb background = image.pixel(inside.right(), inside.bottom());
    QList<Band> bands;
    bool inBand = false;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        int left = -1;
        int right = -1;
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (image.pixel(x, y) != background) {
                if (left < 0)
                    left = x;
                right = x;
            }
        if (left < 0) {
            inBand = false;
            continue;
        }
        if (!inBand)
            bands.append({y, 0, left, right});
        inBand = true;
        Band &band = bands.last();
        ++band.height;
        band.left = std::min(band.left, left);
        band.right = std::max(band.right, right);
    }
    return bands;
}

// Relative luminance and contrast ratio of sRGB colours, as WCAG 2 defines them.
double luminance(QRgb colour)
{
    const auto linear = [](int v) {
        const double c = v / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) +
           0.0722 * linear(qBlue(colour));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Words of capitals (no ascenders or descenders), so rows of text stay apart on the screen.
QByteArray words(int count)
{
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += i ? " HHHHHHH" : "HHHHHHH";
    return text;
}

struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};
} // namespace

class TransmitLogTest : public QObject
{
    Q_OBJECT

private:
    // The style the application chose itself, before any test set one.
    QString defaultStyle;
    // The window's Com1 TX log, with the window's font and size.
    std::unique_ptr<Panel> panel;
    TransmitLog *log = nullptr;

    // The rows of text a log like it shows with only this line in it.
    QList<Band> rowsAlone(const QByteArray &text) const
    {
        TransmitLog alone;
        alone.setFont(log->font());
        alone.resize(log->size());
        alone.setEnabled(false);
        alone.appendLine(std::string_view(text.constData(), text.size()));
        return textBands(screenshot(alone), alone.contentsRect());
    }
    // A line of words that takes exactly this many rows.
    QByteArray lineOfRows(int rows) const
    {
        int perRow = 1;
        while (rowsAlone(words(perRow + 1)).size() == 1)
            ++perRow;
        return words(rows * perRow);
    }

private slots:
    void initTestCase() { defaultStyle = QApplication::style()->name(); }

    void init()
    {
        panel = shownPanel();
        QVERIFY(panel);
        log = panel->ui().Port1;
        QVERIFY(!log->isEnabled());
    }
    void cleanup()
    {
        panel.reset();
        QApplication::setStyle(defaultStyle);
    }

    // A new log fills from the top, a line under the other.
    void aNewLogFillsFromTheTop()
    {
        log->appendLine("HHH");
        QList<Band> bands = textBands(screenshot(*log), log->contentsRect());
        QCOMPARE(bands.size(), 1);
        const Band first = bands[0];
        // In the first row: nearer the top than a row's height.
        QVERIFY2(first.top - log->contentsRect().top() < 2 * first.height,
                 qPrintable(QString::number(first.top)));

        log->appendLine("HHH");
        log->appendLine("HHH");
        bands = textBands(screenshot(*log), log->contentsRect());
        QCOMPARE(bands.size(), 3);
        QCOMPARE(bands[0].top, first.top);
        const int pitch = bands[1].top - bands[0].top;
        QVERIFY(pitch > first.height);
        QCOMPARE(bands[2].top - bands[1].top, pitch);
    }

    // Once full, the log shows the newest lines, whole, the newest in the last row; the row
    // above them that would not fit whole is not drawn at all.
    void aFullLogShowsWholeLinesNewestLast()
    {
        log->appendLine("H");
        const Band row = textBands(screenshot(*log), log->contentsRect()).value(0);
        QVERIFY(row.height > 0);
        const int newestWidth = rowsAlone("HHHHHHHHHHHHHHHHHHHH").value(0).width();
        // As many rows as a line taller than the log shows.
        const int fit = int(rowsAlone(lineOfRows(50)).size());
        QVERIFY(fit >= 4);
        for (int i = 0; i < 60; ++i) {
            log->appendLine(i < 59 ? "H" : "HHHHHHHHHHHHHHHHHHHH");
            const QList<Band> bands = textBands(screenshot(*log), log->contentsRect());
            // Every row whole: as tall as a lone row of the same text.
            for (const Band &band : bands)
                QVERIFY2(band.height == row.height,
                         qPrintable(QString("after %1 lines: a row of %2 px at %3, whole rows "
                                            "are %4 px")
                                        .arg(i + 2)
                                        .arg(band.height)
                                        .arg(band.top)
                                        .arg(row.height)));
            QCOMPARE(bands.size(), std::min(i + 2, fit));
        }
        const QList<Band> bands = textBands(screenshot(*log), log->contentsRect());
        QVERIFY(bands.size() >= 3);
        // The newest line in the last row of the grid; the first row where it always was.
        QCOMPARE(bands.last().width(), newestWidth);
        QCOMPARE(bands.first().top, row.top);
        const int pitch = bands[1].top - bands[0].top;
        QVERIFY(log->contentsRect().bottom() - bands.last().top < 2 * pitch);
    }

    // Wrapped long lines: the lines shown are whole, at the bottom; the top one whole or not
    // at all. Only a newest line taller than the whole log shows its last rows alone.
    void wrappedLinesShownWhole_data()
    {
        // The rows of each line, oldest first: a number above 0 is that many rows, 0 or less
        // that many rows less than fit into the log.
        QTest::addColumn<QList<int>>("lineRows");
        QTest::addColumn<QList<int>>("shownLines"); // which of them show, oldest first
        QTest::newRow("the oldest does not fit whole") << QList<int>{2, 1, -2} << QList<int>{1, 2};
        QTest::newRow("exactly full") << QList<int>{1, 1, -2} << QList<int>{0, 1, 2};
        QTest::newRow("a wrapped line scrolls out whole")
            << QList<int>{-1, 1, 1} << QList<int>{1, 2};
        QTest::newRow("newest as tall as the log") << QList<int>{1, 1, 0} << QList<int>{2};
        QTest::newRow("newest taller than the log") << QList<int>{1, 1, 50} << QList<int>{2};
    }
    void wrappedLinesShownWhole()
    {
        QFETCH(QList<int>, lineRows);
        QFETCH(QList<int>, shownLines);
        const QList<Band> tall = rowsAlone(lineOfRows(50));
        const int fit = int(tall.size());
        QVERIFY(fit >= 4);
        QList<int> rows;
        for (int r : lineRows)
            rows << (r > 0 ? r : fit + r);
        int shownRows = 0;
        for (int i : shownLines)
            shownRows += std::min(rows[i], fit);
        for (int r : rows)
            log->appendLine(lineOfRows(r).toStdString());
        const QList<Band> bands = textBands(screenshot(*log), log->contentsRect());
        QCOMPARE(bands.size(), shownRows);
        for (const Band &band : bands)
            QCOMPARE(band.height, tall[0].height);
        // At the bottom: the newest row where a full log's last row stands.
        QCOMPARE(bands.last().top, tall.last().top);
    }

    // A line that exactly fills the height the newer lines leave is shown whole: the log's
    // font at a pixel size whose rows are a whole number of pixels high, and a text area of
    // exactly five rows.
    void aLineThatExactlyFillsTheRestIsShown()
    {
        QFont font = log->font();
        for (int size = 10; size <= 40; ++size) {
            font.setPixelSize(size);
            const qreal height = QFontMetricsF(font).height();
            if (height == std::floor(height))
                break;
        }
        const qreal rowHeight = QFontMetricsF(font).height();
        if (rowHeight != std::floor(rowHeight))
            QSKIP("no pixel size of the log's font has rows a whole number of pixels high");
        constexpr int Rows = 5;
        log->setFont(font);
        // The text area is the contents less a pixel above and below.
        const int around = log->height() - log->contentsRect().height() + 2;
        log->setFixedHeight(around + Rows * int(rowHeight));
        const QByteArray oldest = lineOfRows(2);
        const QByteArray newest = lineOfRows(Rows - 2);
        QCOMPARE(rowsAlone(oldest).size(), 2);
        log->appendLine(oldest.toStdString());
        log->appendLine(newest.toStdString());
        QCOMPARE(textBands(screenshot(*log), log->contentsRect()).size(), Rows);
    }

    // The window's three logs share one budget: a flood of long lines on Com2 drops Com2's
    // oldest lines and leaves the other ports' few short ones, through the window's refresh.
    void theWindowsLogsShareOneBudget()
    {
        Ui::TForm1 &ui = panel->ui();
        QCOMPARE(&ui.Port2->store().budget(), &ui.Port1->store().budget());
        QCOMPARE(&ui.Port3->store().budget(), &ui.Port1->store().budget());
        QCOMPARE(ui.Port1->store().budget().limit(), LogBudget::DefaultLimit);
        constexpr qint64 Limit = 256 * 1024;
        panel->form->setLogLimit(Limit);
        QCOMPARE(ui.Port1->store().budget().limit(), Limit);
        for (int i = 0; i < 5; ++i) {
            standin::setPort(0, numbered(i).toStdString(), standin::PortMode::Once);
            standin::setPort(2, numbered(i).toStdString(), standin::PortMode::Once);
            panel->tick();
        }
        const std::string flood(EMUL_PORT_BUF_SIZE - 1, 'f');
        standin::setPort(1, flood, standin::PortMode::Every);
        for (int i = 0; i < 500; ++i)
            panel->tick();
        standin::setPort(1, "", standin::PortMode::Empty);
        standin::setPort(0, "after the flood", standin::PortMode::Once);
        panel->tick();
        QVERIFY(ui.Port2->store().droppedLineCount() > 300);
        QCOMPARE(ui.Port2->store().droppedLineCount() + ui.Port2->store().lineCount() - 1, 500);
        QCOMPARE(ui.Port1->store().droppedLineCount(), 0);
        QCOMPARE(ui.Port3->store().droppedLineCount(), 0);
        QCOMPARE(ui.Port1->store().lineCount(), 6);
        QVERIFY(ui.Port1->store().budget().footprint() <= Limit);
        // Com2 keeps as many lines as the others leave room for, and not one fewer.
        QVERIFY(ui.Port1->store().budget().footprint() + qint64(flood.size()) + 2 +
                    LogBudget::LineIndexCost >
                Limit);
    }

    // Dropping at the top changes nothing on the screen while the lines kept fill the log: it
    // looks as a log that only ever had those lines. Once they no longer fill it, the marker
    // shows above them, in the top row.
    void dropsAtTheTopLeaveTheViewAlone()
    {
        const int fit = int(rowsAlone(lineOfRows(50)).size());
        QVERIFY(fit >= 4);
        TransmitLog fresh;
        fresh.setFont(log->font());
        fresh.resize(log->size());
        fresh.setEnabled(false);
        log->store().budget().setLimit((fit + 3) * NumberedCost);
        for (int i = 0; i < 40; ++i)
            appendText(*log, numbered(i));
        QCOMPARE(log->store().droppedLineCount(), 40 - fit - 3);
        for (int i = 40 - fit - 3; i < 40; ++i)
            appendText(fresh, numbered(i));
        QCOMPARE(fresh.store().droppedLineCount(), 0);
        const QImage shown = screenshot(*log);
        QCOMPARE(shown, screenshot(fresh));
        // More lines dropped: the newest line stays in the last row, the rows above it scroll.
        appendText(*log, numbered(40));
        appendText(fresh, numbered(40));
        QCOMPARE(screenshot(*log), screenshot(fresh));

        // Two lines kept: the marker above them, as a first line in the top row.
        log->store().budget().setLimit(2 * NumberedCost);
        QCOMPARE(log->store().lineCount(), 3);
        TransmitLog marked;
        marked.setFont(log->font());
        marked.resize(log->size());
        marked.setEnabled(false);
        for (const QByteArray &text :
             {markerFor(log->store().droppedLineCount()), numbered(39), numbered(40)})
            appendText(marked, text);
        QCOMPARE(screenshot(*log), screenshot(marked));
    }

    // The logs stay disabled, and their text reads: its darkest pixel on the screen at least
    // 4.5:1 against the background, in the program's classic look, in Qt's own and in the
    // platform's default. Texts of round and slanted letters, whose strokes never fill a whole
    // pixel, as well as straight ones.
    void disabledTextReads_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QByteArray>("text");
        const QList<QByteArray> texts = {
            "ONLINE ON",      "OUT 1 ON",  "V\xE1\x9E\x65n\xFD pane, 12:34",
            "oooo ssss cccc", "vvvv ////", "HHHH IIII llll 1111"};
        for (const QString &style : {defaultStyle, QString("Windows"), QString("Fusion")})
            for (const QByteArray &text : texts)
                QTest::addRow("%s%s: %s", qPrintable(style),
                              style == defaultStyle ? " (default)" : "", text.constData())
                    << style << text;
    }
    void disabledTextReads()
    {
        QFETCH(QString, style);
        QFETCH(QByteArray, text);
        QApplication::setStyle(style);
        for (TransmitLog *shown : {panel->ui().Port1, panel->ui().Port2, panel->ui().Port3}) {
            QVERIFY(!shown->isEnabled());
            shown->appendLine(std::string_view(text.constData(), text.size()));
            const QImage image = onScreen(*shown);
            const QRect inside = shown->contentsRect();
            const QRgb background = image.pixel(inside.right(), inside.bottom());
            QRgb darkest = background;
            for (int y = inside.top(); y <= inside.bottom(); ++y)
                for (int x = inside.left(); x <= inside.right(); ++x)
                    if (contrast(image.pixel(x, y), background) > contrast(darkest, background))
                        darkest = image.pixel(x, y);
            QVERIFY2(contrast(darkest, background) >= 4.5,
                     qPrintable(QString("%1: text %2 on %3: %4:1")
                                    .arg(shown->objectName(), QColor(darkest).name(),
                                         QColor(background).name())
                                    .arg(contrast(darkest, background), 0, 'f', 2)));
        }
    }

    void aBurstOfAppendsIsOneRepaint()
    {
        TransmitLog log;
        log.resize(489, 105);
        log.show();
        QVERIFY(QTest::qWaitForWindowExposed(&log));
        PaintCounter counter;
        log.installEventFilter(&counter);
        QTest::qWait(50);
        counter.paints = 0;

        for (int i = 0; i < 200; ++i) {
            log.appendLine("a line of the flood");
            QCoreApplication::processEvents();
        }
        QTRY_VERIFY(counter.paints >= 1);
        // 200 appends in well under a second: a few repaints, not one each.
        QVERIFY2(counter.paints < 50, qPrintable(QString::number(counter.paints)));
        const int afterBurst = counter.paints;
        QTest::qWait(100);
        QVERIFY(counter.paints <= afterBurst + 1);
        // One more line after the quiet is on the screen within a few refreshes, not seconds
        // later.
        const int beforeLine = counter.paints;
        log.appendLine("one more line");
        QTRY_VERIFY_WITH_TIMEOUT(counter.paints > beforeLine, 1000);
    }

    // Lines dropped for another log's append, or for a lower limit, are off the screen soon
    // after, as appended ones are on it.
    void aDropIsRepainted()
    {
        auto budget = std::make_shared<LogBudget>();
        TransmitLog dropping;
        TransmitLog flooded;
        for (TransmitLog *shown : {&dropping, &flooded}) {
            shown->store().shareBudget(budget);
            shown->resize(489, 105);
            shown->show();
            QVERIFY(QTest::qWaitForWindowExposed(shown));
        }
        for (int i = 0; i < 20; ++i)
            appendText(dropping, numbered(i));
        PaintCounter counter;
        dropping.installEventFilter(&counter);
        QTest::qWait(50);
        counter.paints = 0;
        budget->setLimit(21 * NumberedCost);
        appendText(flooded, numbered(99));
        QCOMPARE(dropping.store().droppedLineCount(), 0);
        appendText(flooded, numbered(100));
        QCOMPARE(dropping.store().droppedLineCount(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(counter.paints > 0, 1000);
        const int afterDrop = counter.paints;
        budget->setLimit(5 * NumberedCost);
        QCOMPARE(dropping.store().lineCount(), 4);
        QTRY_VERIFY_WITH_TIMEOUT(counter.paints > afterDrop, 1000);
    }
};

QTEST_MAIN(TransmitLogTest)
#include "tst_transmitlog.moc"
