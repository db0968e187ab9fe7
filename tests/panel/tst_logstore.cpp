// The lines of a transmit log without its widget: storage across its chunks, its memory
// bound (the oldest lines dropped past the budget, one marker line counting them, stores
// sharing one budget), and the signals that tell listeners what came and went.
#include "logbudget.h"
#include "loglines.h"
#include "logstore.h"

#include <QTest>
#include <memory>

namespace
{
// A store's signals, each with the store's text as a listener reads it when told.
struct Told {
    QString signal;
    qint64 argument = -1;
    QByteArray text;
    QByteArray going; // what the first `argument` bytes are when a drop is announced
    bool operator==(const Told &) const = default;
};

void listenTo(const LogStore &log, QList<Told> &told)
{
    QObject::connect(&log, &LogStore::linesAppended, [&log, &told](qint64 from) {
        told << Told{"appended", from, log.text(), {}};
    });
    QObject::connect(&log, &LogStore::oldestLinesAboutToBeDropped, [&log, &told](qint64 bytes) {
        told << Told{"about to drop", bytes, log.text(), log.bytes(0, bytes)};
    });
    QObject::connect(&log, &LogStore::oldestLinesDropped, [&log, &told] {
        told << Told{"dropped", -1, log.text(), {}};
    });
}
} // namespace

namespace QTest
{
template <>
char *toString(const Told &told)
{
    return qstrdup(qPrintable(QStringLiteral("%1(%2) text \"%3\" going \"%4\"")
                                  .arg(told.signal)
                                  .arg(told.argument)
                                  .arg(QString::fromLatin1(told.text.toPercentEncoding(" []")))
                                  .arg(QString::fromLatin1(told.going.toPercentEncoding(" []")))));
}
} // namespace QTest

class LogStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void linesAcrossStorageChunks()
    {
        LogStore log;
        QByteArray expected;
        // Lengths around the storage's chunk size, so that lines and line ends straddle it.
        for (int length : {16383, 1, 16384, 0, 16385, 40000, 2047}) {
            QByteArray line(length, 'a' + char(length % 26));
            log.appendLine(std::string_view(line.constData(), line.size()));
            expected += line + "\r\n";
        }
        QCOMPARE(log.lineCount(), 7);
        QCOMPARE(log.line(2), QByteArray(16384, 'a' + char(16384 % 26)));
        QCOMPARE(log.line(3), QByteArray());
        QCOMPARE(log.line(5).size(), 40000);
        QCOMPARE(log.text(), expected);
        QCOMPARE(log.byteCount(), expected.size());
        QCOMPARE(log.line(-1), QByteArray());
        QCOMPARE(log.line(7), QByteArray());
    }

    // The budget's limit pinned: lines that exactly fill it all stay; a byte less drops the
    // oldest, and a line's worth less still drops only that one; a byte more keeps all.
    void boundAtTheLimit_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<int>("dropped");
        QTest::newRow("at the limit") << 100 << 100 * NumberedCost << 0;
        QTest::newRow("a byte over the lines") << 100 << 100 * NumberedCost + 1 << 0;
        QTest::newRow("a byte under the lines") << 100 << 100 * NumberedCost - 1 << 1;
        QTest::newRow("a line under the lines") << 100 << 99 * NumberedCost << 1;
        QTest::newRow("a line and a byte under") << 100 << 99 * NumberedCost - 1 << 2;
        QTest::newRow("across chunks") << 3000 << 1000 * NumberedCost << 2000;
        QTest::newRow("a limit of 0 keeps the newest line") << 10 << qint64(0) << 9;
    }
    void boundAtTheLimit()
    {
        QFETCH(int, lines);
        QFETCH(qint64, limit);
        QFETCH(int, dropped);
        LogStore log;
        QCOMPARE(log.budget().limit(), LogBudget::DefaultLimit);
        log.budget().setLimit(limit);
        for (int i = 0; i < lines; ++i)
            appendText(log, numbered(i));
        QCOMPARE(log.droppedLineCount(), dropped);
        const int kept = lines - dropped;
        QCOMPARE(log.footprint(), kept * NumberedCost);
        QCOMPARE(log.budget().footprint(), log.footprint());
        QVERIFY(log.footprint() <= std::max<qint64>(limit, NumberedCost));
        QByteArray expected;
        if (dropped > 0)
            expected = markerFor(dropped) + "\r\n";
        for (int i = dropped; i < lines; ++i)
            expected += numbered(i) + "\r\n";
        QCOMPARE(log.text(), expected);
        QCOMPARE(log.byteCount(), expected.size());
        QCOMPARE(log.lineCount(), kept + (dropped > 0 ? 1 : 0));
        QCOMPARE(log.line(log.lineCount() - 1), numbered(lines - 1));
        if (dropped > 0) {
            QCOMPARE(log.line(0), markerFor(dropped));
            QCOMPARE(log.line(1), numbered(dropped));
            QCOMPARE(log.lineAt(0), 0);
            QCOMPARE(log.lineAt(log.lineEnd(0)), 1);
            QCOMPARE(log.lineStart(1), log.lineEnd(0));
        }
    }

    // Lowering the limit drops at once; the marker keeps one line and counts every drop.
    void oneMarkerCountsEveryDrop()
    {
        LogStore log;
        log.budget().setLimit(10 * NumberedCost);
        int next = 0;
        for (; next < 10; ++next)
            appendText(log, numbered(next));
        QCOMPARE(log.droppedLineCount(), 0);
        for (int more = 1; more <= 25; ++more) {
            appendText(log, numbered(next++));
            QCOMPARE(log.droppedLineCount(), more);
            QCOMPARE(log.lineCount(), 11);
            QCOMPARE(log.line(0), markerFor(more));
            QCOMPARE(log.line(1), numbered(more));
            for (qsizetype i = 1; i < log.lineCount(); ++i)
                QVERIFY(log.line(i).startsWith("line "));
        }
        log.budget().setLimit(4 * NumberedCost);
        QCOMPARE(log.droppedLineCount(), 31);
        QCOMPARE(log.line(0), markerFor(31));
        QCOMPARE(log.lineCount(), 5);
        // A text of three short lines (32 bytes with the index) takes the room of two
        // numbered lines; a raised limit brings nothing back.
        appendText(log, "a\r\nb\rc");
        QCOMPARE(log.droppedLineCount(), 33);
        QCOMPARE(log.text(), markerFor(33) + "\r\nline 0033\r\nline 0034\r\na\r\nb\rc\r\n");
        log.budget().setLimit(LogBudget::DefaultLimit);
        QCOMPARE(log.droppedLineCount(), 33);
        QCOMPARE(log.lineCount(), 6);
    }

    // A limit smaller than the newest lines: each log keeps its newest line all the same.
    void aLogKeepsItsNewestLine()
    {
        auto budget = std::make_shared<LogBudget>(0);
        LogStore big;
        LogStore small;
        big.shareBudget(budget);
        small.shareBudget(budget);
        appendText(small, "small");
        appendText(big, QByteArray(3000, 'b'));
        appendText(big, QByteArray(3000, 'c'));
        appendText(small, "newest");
        QCOMPARE(big.lineCount(), 2);
        QCOMPARE(big.line(1), QByteArray(3000, 'c'));
        QCOMPARE(small.text(), markerFor(1) + "\r\nnewest\r\n");
        // The logs left alone when one goes: its budget no longer counts it.
        {
            LogStore gone;
            gone.shareBudget(budget);
            appendText(gone, "gone");
        }
        QCOMPARE(budget->footprint(), big.footprint() + small.footprint());
    }

    // An append tells where its text starts, before the budget drops any line for it; a drop
    // tells what is to go while it is still there, then that it went.
    void signalsTellWhatCameAndWent()
    {
        LogStore log;
        QList<Told> told;
        listenTo(log, told);
        log.budget().setLimit(2 * NumberedCost);
        appendText(log, numbered(0));
        appendText(log, numbered(1));
        appendText(log, numbered(2));
        const QByteArray three = numbered(0) + "\r\n" + numbered(1) + "\r\n" + numbered(2) + "\r\n";
        const QByteArray afterFirstDrop =
            markerFor(1) + "\r\n" + numbered(1) + "\r\n" + numbered(2) + "\r\n";
        QCOMPARE(told, (QList<Told>{
                           {"appended", 0, numbered(0) + "\r\n", {}},
                           {"appended", 11, three.left(22), {}},
                           {"appended", 22, three, {}},
                           {"about to drop", 11, three, numbered(0) + "\r\n"},
                           {"dropped", -1, afterFirstDrop, {}},
                       }));
        // The next drop takes the old marker with the line.
        told.clear();
        appendText(log, numbered(3));
        const qint64 shown = afterFirstDrop.size();
        QCOMPARE(told.size(), 3);
        QCOMPARE(told[0], (Told{"appended", shown, afterFirstDrop + numbered(3) + "\r\n", {}}));
        QCOMPARE(told[1].signal, QString("about to drop"));
        QCOMPARE(told[1].going, markerFor(1) + "\r\n" + numbered(1) + "\r\n");
        QCOMPARE(told[1].argument, told[1].going.size());
        QCOMPARE(told[2], (Told{"dropped",
                                -1,
                                markerFor(2) + "\r\n" + numbered(2) + "\r\n" + numbered(3) + "\r\n",
                                {}}));
    }

    // A drop that another store's append or a lower limit causes is told by the store that
    // drops, and only by it; a store that keeps within the limit tells nothing.
    void aDropIsToldByTheStoreThatDrops()
    {
        auto budget = std::make_shared<LogBudget>(3 * NumberedCost);
        LogStore quiet;
        LogStore busy;
        quiet.shareBudget(budget);
        busy.shareBudget(budget);
        appendText(quiet, numbered(0));
        appendText(busy, numbered(1));
        appendText(busy, numbered(2));
        QList<Told> toldByQuiet;
        QList<Told> toldByBusy;
        listenTo(quiet, toldByQuiet);
        listenTo(busy, toldByBusy);
        appendText(busy, numbered(3));
        QCOMPARE(toldByQuiet, QList<Told>{});
        QCOMPARE(toldByBusy.size(), 3);
        QCOMPARE(toldByBusy[1].going, numbered(1) + "\r\n");
        QCOMPARE(toldByBusy[2].signal, QString("dropped"));
        // The limit lowered: the larger store drops first, then the other keeps its newest line.
        toldByBusy.clear();
        budget->setLimit(0);
        QCOMPARE(toldByBusy.size(), 2);
        QCOMPARE(toldByBusy[0].going, markerFor(1) + "\r\n" + numbered(2) + "\r\n");
        QCOMPARE(toldByQuiet, QList<Told>{});
        QCOMPARE(quiet.lineCount(), 1);
        QCOMPARE(busy.text(), markerFor(2) + "\r\n" + numbered(3) + "\r\n");
    }
};

QTEST_GUILESS_MAIN(LogStoreTest)
#include "tst_logstore.moc"
