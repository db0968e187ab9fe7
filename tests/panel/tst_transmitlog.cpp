// The transmit log widget on its own: storage across its chunks, and repaints that follow
// the appends without one repaint per append.
#include "transmitlog.h"

#include <QEvent>
#include <QTest>

namespace
{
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

private slots:
    void linesAcrossStorageChunks()
    {
        TransmitLog log;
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
    }
};

QTEST_MAIN(TransmitLogTest)
#include "tst_transmitlog.moc"
