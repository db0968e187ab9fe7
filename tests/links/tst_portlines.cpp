// The links with line conditions, between a stand-in for the library and real clients (TCP
// sockets, pseudo-terminals opened as programs open them), on a line clock the test moves:
// the pace and slices the client sees, the host held back in the system's buffers by a slow
// line with nothing lost, seeded faults that repeat and are recorded, hang-ups of every kind
// and the client served after them, conditions changed on the way, and the out queue's bound.
#include "capturedstderr.h"
#include "linkframing.h"
#include "portlinks.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#ifdef TAVRIK_HAVE_PTY
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace
{

quint16 tcpPortOf(const PortLinks &links)
{
    static const QRegularExpression port(QStringLiteral("TCP [0-9.]+:(\\d+)"));
    return quint16(port.match(links.describe(1)).captured(1).toUInt());
}

// The links on Com2, the texts the library was handed, and the line's clock.
struct Bench {
    qint64 now = 1000;
    QList<QByteArray> texts;
    PortLinks links{[this](std::int32_t port, const char *text) {
        QCOMPARE(port, 1);
        texts.append(text);
    }};

    bool open(const QString &link, const QString &record = {})
    {
        links.setLineClock([this] { return now; });
        LinkOptions options;
        QString error;
        const std::optional<LinkSpec> spec = parseLink(link, &error);
        if (!spec) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        options.links[1] = *spec;
        options.recordDirectory = record;
        if (!links.open(options, &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        return true;
    }
    // One refresh at the line clock's moment: the snapshot's text out, host texts in.
    void refresh(const QByteArray &transmitted = {}, int waitMs = 2)
    {
        if (!transmitted.isEmpty())
            links.transmitted(
                1, std::string_view(transmitted.constData(), std::size_t(transmitted.size())));
        links.deliverPending();
        QCoreApplication::processEvents(QEventLoop::AllEvents, waitMs);
    }
    template <typename Pred>
    bool refreshUntil(Pred pred, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!pred()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            refresh();
        }
        return true;
    }
};

struct TcpHost {
    QTcpSocket socket;
    QByteArray got;
    explicit TcpHost(quint16 port)
    {
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        socket.waitForConnected(10000);
    }
    QByteArray read()
    {
        got += socket.readAll();
        return got;
    }
    bool gone() const { return socket.state() == QAbstractSocket::UnconnectedState; }
};

QStringList recorded(const QString &folder, const QString &pattern)
{
    QFile log(QDir(folder).filePath(QStringLiteral("com2.log")));
    QStringList found;
    if (!log.open(QIODevice::ReadOnly))
        return found;
    const QRegularExpression re(pattern);
    for (const QByteArray &line : log.readAll().split('\n'))
        if (const auto m = re.match(QString::fromUtf8(line)); m.hasMatch())
            found << (m.lastCapturedIndex() > 0 ? m.captured(1) : m.captured(0));
    return found;
}

} // namespace

class TestPortLines : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void describedWithItsConditions();
    void paceTheClientSees();
    void slicesTheClientReads();
    void slowLineHoldsTheHostBack();
    void seededLossRepeatsAndIsRecorded();
    void damageRecordedWithBeforeAndAfter();
    void hangUpServesTheNextClient();
#ifdef TAVRIK_HAVE_PTY
    void ptyHangUp();
#endif
    void hangupAfterAndAt_data();
    void hangupAfterAndAt();
    void changesTakeEffectWithinATick();
    void noLinkNoLine();
    void outQueueBoundCountsTheLine();

private:
    QTemporaryDir runtime_;
};

void TestPortLines::initTestCase()
{
    QVERIFY(runtime_.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
}

void TestPortLines::describedWithItsConditions()
{
    Bench bench;
    QVERIFY(bench.open(QStringLiteral("tcp:0,baud=9600,rx.loss=0.01")));
    // A seed was chosen, and is printed so that the run can be repeated.
    const QString described = bench.links.describe(1);
    static const QRegularExpression form(
        QStringLiteral("^TCP 127\\.0\\.0\\.1:\\d+, line baud=9600,rx\\.loss=0\\.01,seed=(\\d+)$"));
    const QRegularExpressionMatch m = form.match(described);
    QVERIFY2(m.hasMatch(), qPrintable(described));
    QCOMPARE(bench.links.line(1).conditions.seed,
             std::optional<std::uint64_t>(m.captured(1).toULongLong()));
    // Without random faults there is no seed to print.
    Bench paced;
    QVERIFY(paced.open(QStringLiteral("tcp:0,delay=5ms")));
    QVERIFY(paced.links.describe(1).endsWith(QStringLiteral(", line delay=5ms")));
}

void TestPortLines::paceTheClientSees()
{
    Bench bench;
    QVERIFY(bench.open(QStringLiteral("tcp:0,tx.baud=9600")));
    TcpHost host(tcpPortOf(bench.links));
    QVERIFY(bench.refreshUntil([&] { return bench.links.clientConnected(1); }));
    // 4 messages of 958 bytes and their CR LF: 3840 bytes, four seconds at 960 bytes a second.
    QByteArray text;
    for (int i = 0; i < 4; ++i)
        text += (i ? "\r\n" : "") + QByteArray(958, char('a' + i));
    bench.refresh(text);
    for (int second = 1; second <= 4; ++second) {
        bench.now += 250;
        bench.refresh();
        bench.now += 750;
        bench.refresh();
        // Exactly what the wire carried by then, however the socket cut it.
        QTRY_COMPARE_WITH_TIMEOUT(host.read().size(), 960 * second, 5000);
        QTest::qWait(20);
        QCOMPARE(host.read().size(), 960 * second);
    }
    QCOMPARE(host.read().left(960), QByteArray(958, 'a') + "\r\n");
    QCOMPARE(bench.links.line(1).tx.delivered, std::uint64_t(3840));
    QCOMPARE(bench.links.line(1).txHeld, std::size_t(0));
}

void TestPortLines::slicesTheClientReads()
{
    Bench bench;
    QVERIFY(bench.open(QStringLiteral("tcp:0,tx.slice=5,tx.gap=30ms")));
    TcpHost host(tcpPortOf(bench.links));
    QVERIFY(bench.refreshUntil([&] { return bench.links.clientConnected(1); }));
    bench.refresh("0123456789ABCDEFGH"); // 20 bytes with the CR LF
    QList<int> reads;
    for (int i = 0; i < 6; ++i) {
        // Each slice has arrived before the clock moves on to the next one.
        QTRY_VERIFY_WITH_TIMEOUT(host.socket.bytesAvailable() > 0 || reads.size() == 4, 5000);
        QTest::qWait(10);
        if (const qint64 n = host.socket.bytesAvailable())
            reads << int(n);
        host.read();
        bench.now += 30;
        bench.refresh();
    }
    QCOMPARE(reads, (QList<int>{5, 5, 5, 5}));
    QCOMPARE(host.read(), QByteArray("0123456789ABCDEFGH\r\n"));
}

void TestPortLines::slowLineHoldsTheHostBack()
{
    Bench bench;
    QVERIFY(bench.open(QStringLiteral("tcp:0,rx.baud=1200")));
    TcpHost host(tcpPortOf(bench.links));
    QVERIFY(bench.refreshUntil([&] { return bench.links.clientConnected(1); }));
    QList<QByteArray> sent;
    QByteArray all;
    for (int i = 0; all.size() < 256 * 1024; ++i) {
        sent << QByteArray("line ") + QByteArray::number(i) + QByteArray(i % 40, 'q');
        all += sent.back() + "\r\n";
    }
    host.socket.write(all);
    std::size_t mostHeld = 0;
    std::uint64_t lastIn = 0;
    QElapsedTimer timer;
    timer.start();
    // Ten seconds of line a refresh: 1200 bytes, within one refresh's budget.
    while (bench.texts.size() < sent.size() && timer.elapsed() < 60000) {
        bench.now += 10000;
        bench.refresh();
        const PortLinks::LineState line = bench.links.line(1);
        mostHeld = std::max(mostHeld, line.rxHeld);
        // Never more taken in than the line lets through and a read more.
        QVERIFY(line.rx.bytes <= lastIn + 1200 + 16 * 1024 + PortLinks::LineWaitLimit);
        lastIn = line.rx.bytes;
    }
    QCOMPARE(bench.texts, sent);
    // The rest waited in the system's buffers, not in the line.
    QVERIFY2(mostHeld <= PortLinks::LineWaitLimit + 16 * 1024,
             qPrintable(QString::number(mostHeld)));
    QCOMPARE(bench.links.line(1).rx.delivered, std::uint64_t(all.size()));
}

void TestPortLines::seededLossRepeatsAndIsRecorded()
{
    QList<QByteArray> firstTexts;
    QStringList firstMarks;
    for (int run = 0; run < 2; ++run) {
        QTemporaryDir record;
        Bench bench;
        QVERIFY(bench.open(QStringLiteral("tcp:0,rx.loss=0.02,seed=9"), record.path()));
        TcpHost host(tcpPortOf(bench.links));
        QVERIFY(bench.refreshUntil([&] { return bench.links.clientConnected(1); }));
        QByteArray all;
        for (int i = 0; i < 100; ++i)
            all += "line " + QByteArray::number(i) + "\r\n";
        // In pieces of its own each run: the faults follow the bytes, not the reads.
        for (int i = 0; i < all.size(); i += 97 + run * 50) {
            host.socket.write(all.mid(i, 97 + run * 50));
            host.socket.flush();
            QTest::qWait(5);
            bench.refresh();
        }
        QVERIFY(bench.refreshUntil(
            [&] { return bench.links.line(1).rx.bytes == std::uint64_t(all.size()); }));
        bench.refresh();
        const PortLinks::LineState line = bench.links.line(1);
        QVERIFY(line.rx.lost >= 5 && line.rx.lost <= 40);
        const QStringList marks = recorded(
            record.path(), QStringLiteral(" ! line rx byte (\\d+ lost: 0x[0-9A-F]{2}.*)$"));
        QCOMPARE(std::uint64_t(marks.size()), line.rx.lost);
        // Each mark names the byte the host sent there.
        for (const QString &mark : marks) {
            const int position = mark.section(u' ', 0, 0).toInt();
            const int byte = mark.section(u' ', 2, 2).mid(2).toInt(nullptr, 16);
            QCOMPARE(byte, int(static_cast<unsigned char>(all[position - 1])));
        }
        if (run == 0) {
            firstTexts = bench.texts;
            firstMarks = marks;
        } else {
            QCOMPARE(bench.texts, firstTexts);
            QCOMPARE(marks, firstMarks);
        }
    }
}

void TestPortLines::damageRecordedWithBeforeAndAfter()
{
    QTemporaryDir record;
    Bench bench;
    QVERIFY(bench.open(QStringLiteral("tcp:0,tx.damage=1,seed=3"), record.path()));
    TcpHost host(tcpPortOf(bench.links));
    QVERIFY(bench.refreshUntil([&] { return bench.links.clientConnected(1); }));
    bench.refresh("HELLO");
    QTRY_COMPARE_WITH_TIMEOUT(host.read().size(), 7, 5000);
    const QByteArray sent = "HELLO\r\n";
    const QStringList marks = recorded(
        record.path(),
        QStringLiteral(" ! line tx byte (\\d+ damaged: 0x[0-9A-F]{2}.* -> 0x[0-9A-F]{2}.*)$"));
    QCOMPARE(marks.size(), 7);
    static const QRegularExpression form(QStringLiteral(
        "^(\\d+) damaged: 0x([0-9A-F]{2})(?: '.')? -> 0x([0-9A-F]{2})(?: '.')? \\(bit (\\d)\\)$"));
    for (int i = 0; i < 7; ++i) {
        const QRegularExpressionMatch m = form.match(marks[i]);
        QVERIFY2(m.hasMatch(), qPrintable(marks[i]));
        QCOMPARE(m.captured(1).toInt(), i + 1);
        QCOMPARE(m.captured(2).toInt(nullptr, 16), int(static_cast<unsigned char>(sent[i])));
        // After: the byte the client got, one bit off.
        QCOMPARE(m.captured(3).toInt(nullptr, 16), int(static_cast<unsigned char>(host.got[i])));
        QCOMPARE(int(static_cast<unsigned char>(sent[i] ^ host.got[i])),
                 1 << m.captured(4).toInt());
    }
    // The recording shows the text as the terminal sent it, before its marks.
    QCOMPARE(recorded(record.path(), QStringLiteral(" < (HELLO)$")),
             QStringList{QStringLiteral("HELLO")});
}

void TestPortLines::hangUpServesTheNextClient()
{
    QTemporaryDir record;
    Bench bench;
    QVERIFY(bench.open(QStringLiteral("tcp:0,rx.delay=100ms"), record.path()));
    auto first = std::make_unique<TcpHost>(tcpPortOf(bench.links));
    QVERIFY(bench.refreshUntil([&] { return bench.links.clientConnected(1); }));
    first->socket.write("done\r\nhalf");
    first->socket.flush();
    QVERIFY(bench.refreshUntil([&] { return bench.links.line(1).rx.bytes == 10; }));
    bench.now += 100;
    bench.refresh(); // "done" and "half" have arrived, "half" has no line end yet
    QCOMPARE(bench.texts, QList<QByteArray>{"done"});
    first->socket.write("lost\r\n");
    first->socket.flush();
    QVERIFY(bench.refreshUntil([&] { return bench.links.line(1).rxHeld == 6; }));
    {
        CapturedStderr err;
        QString error;
        QVERIFY(bench.links.hangUp(1, QStringLiteral("by the test"), &error));
        const QString notice = QString::fromUtf8(err.text());
        QVERIFY2(notice.contains(QStringLiteral("Com2: line hung up (by the test); 6 bytes on the "
                                                "line lost")),
                 qPrintable(notice));
    }
    QVERIFY(!bench.links.clientConnected(1));
    QTRY_VERIFY_WITH_TIMEOUT(first->gone(), 5000);
    // The unfinished line ended with the line; what was on the line is lost.
    bench.refresh();
    QCOMPARE(bench.texts, (QList<QByteArray>{"done", "half"}));
    TcpHost second(tcpPortOf(bench.links));
    QVERIFY(bench.refreshUntil([&] { return bench.links.clientConnected(1); }));
    second.socket.write("again\r\n");
    second.socket.flush();
    QVERIFY(bench.refreshUntil([&] { return bench.links.line(1).rxHeld > 0; }));
    bench.now += 100;
    QVERIFY(bench.refreshUntil([&] { return bench.texts.size() == 3; }));
    QCOMPARE(bench.texts.last(), QByteArray("again"));
    QCOMPARE(bench.links.line(1).hangups, std::uint64_t(1));
    QCOMPARE(recorded(record.path(), QStringLiteral(" ! line (hung up .*)$")),
             QStringList{QStringLiteral("hung up (by the test); 6 bytes on the line lost")});
}

#ifdef TAVRIK_HAVE_PTY
void TestPortLines::ptyHangUp()
{
    Bench bench;
    QVERIFY(bench.open(QStringLiteral("pty,delay=1ms")));
    const QString stable = QDir(runtime_.path()).filePath(QStringLiteral("tavrik-terminal/com2"));
    const QString before = QFileInfo(stable).symLinkTarget();
    QVERIFY(!before.isEmpty());
    const int client =
        ::open(QFile::encodeName(stable).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(client >= 0);
    QVERIFY(bench.refreshUntil([&] { return bench.links.clientConnected(1); }));
    QVERIFY(bench.links.hangUp(1, QStringLiteral("by the test")));
    // The client's side is hung up: the end of its reads, its writes fail.
    pollfd entry{client, POLLIN, 0};
    QCOMPARE(::poll(&entry, 1, 5000), 1);
    QVERIFY(entry.revents & POLLHUP);
    char byte;
    QVERIFY(::read(client, &byte, 1) <= 0);
    QCOMPARE(::write(client, "x", 1), ssize_t(-1));
    ::close(client);
    // A new pseudo-terminal at the same stable path serves the next client.
    const QString after = QFileInfo(stable).symLinkTarget();
    QVERIFY(!after.isEmpty() && after != before);
    QVERIFY(bench.links.describe(1).startsWith(after + QStringLiteral(" (linked as ")));
    const int next = ::open(QFile::encodeName(stable).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(next >= 0);
    QVERIFY(bench.refreshUntil([&] { return bench.links.clientConnected(1); }));
    QCOMPARE(::write(next, "again\r\n", 7), ssize_t(7));
    QVERIFY(bench.refreshUntil([&] {
        bench.now += 1;
        return !bench.texts.isEmpty();
    }));
    QCOMPARE(bench.texts, QList<QByteArray>{"again"});
    ::close(next);
}
#endif

void TestPortLines::hangupAfterAndAt_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<int>("bytes");   // what the client gets before the hang-up
    QTest::addColumn<qint64>("atMs"); // when, on the line clock
    QTest::newRow("after 10 bytes to the host") << "tcp:0,tx.hangup-after=10" << 10 << qint64(0);
    QTest::newRow("after 10 bytes, paced")
        << "tcp:0,tx.hangup-after=10,tx.baud=1200" << 10 << qint64(84);
    QTest::newRow("at 200 ms") << "tcp:0,hangup-at=200ms" << 30 << qint64(200);
}

void TestPortLines::hangupAfterAndAt()
{
    QFETCH(QString, link);
    QFETCH(int, bytes);
    QFETCH(qint64, atMs);
    Bench bench;
    QVERIFY(bench.open(link));
    const qint64 start = bench.now;
    TcpHost host(tcpPortOf(bench.links));
    QVERIFY(bench.refreshUntil([&] { return bench.links.clientConnected(1); }));
    bench.refresh(QByteArray(28, 'x'));
    for (qint64 t = start + 1; t < start + atMs; ++t) {
        bench.now = t;
        bench.refresh({}, 0);
        QVERIFY2(bench.links.clientConnected(1), qPrintable(QString::number(t - start)));
    }
    bench.now = start + atMs;
    bench.refresh();
    QVERIFY(!bench.links.clientConnected(1));
    QTRY_VERIFY_WITH_TIMEOUT(host.gone(), 5000);
    QCOMPARE(host.read().size(), bytes);
    QCOMPARE(bench.links.line(1).hangups, std::uint64_t(1));
}

void TestPortLines::changesTakeEffectWithinATick()
{
    Bench bench;
    QVERIFY(bench.open(QStringLiteral("tcp:0,tx.delay=300ms")));
    TcpHost host(tcpPortOf(bench.links));
    QVERIFY(bench.refreshUntil([&] { return bench.links.clientConnected(1); }));
    const qint64 start = bench.now;
    bench.refresh("A");
    bench.now = start + 299;
    bench.refresh();
    QTest::qWait(20);
    QCOMPARE(host.read(), QByteArray());
    bench.now = start + 300;
    bench.refresh();
    QTRY_COMPARE_WITH_TIMEOUT(host.read(), QByteArray("A\r\n"), 5000);
    // Cleared: the next text goes in the same refresh.
    QString error;
    QVERIFY(bench.links.setLine(1, LineConditions{}, PortLinks::LineChange::Set, &error));
    bench.refresh("B");
    QTRY_COMPARE_WITH_TIMEOUT(host.read(), QByteArray("A\r\nB\r\n"), 5000);
    // Set again: from the next text on.
    const std::optional<LineConditions> slow =
        parseLineConditions({QStringLiteral("tx.delay=50ms")}, &error);
    QVERIFY(bench.links.setLine(1, *slow, PortLinks::LineChange::Set, &error));
    const qint64 set = bench.now;
    bench.refresh("C");
    bench.now = set + 49;
    bench.refresh();
    QTest::qWait(20);
    QCOMPARE(host.read(), QByteArray("A\r\nB\r\n"));
    bench.now = set + 50;
    bench.refresh();
    QTRY_COMPARE_WITH_TIMEOUT(host.read(), QByteArray("A\r\nB\r\nC\r\n"), 5000);
}

void TestPortLines::noLinkNoLine()
{
    Bench bench;
    QVERIFY(bench.open(QStringLiteral("tcp:0")));
    QString error;
    QVERIFY(!bench.links.setLine(0, LineConditions{}, PortLinks::LineChange::Set, &error));
    QCOMPARE(error, QStringLiteral("com1 has no link: start the program with --com1 LINK"));
    QVERIFY(!bench.links.hangUp(2, QStringLiteral("test"), &error));
    QCOMPARE(error, QStringLiteral("int has no link to hang up"));
    // A port with a link but no client: the hang-up is counted and said.
    CapturedStderr err;
    QVERIFY(bench.links.hangUp(1, QStringLiteral("test"), &error));
    QVERIFY(QString::fromUtf8(err.text()).contains(QStringLiteral("no client was connected")));
}

void TestPortLines::outQueueBoundCountsTheLine()
{
    QTemporaryDir record;
    Bench bench;
    QVERIFY(bench.open(QStringLiteral("tcp:0,tx.baud=300"), record.path()));
    TcpHost host(tcpPortOf(bench.links));
    QVERIFY(bench.refreshUntil([&] { return bench.links.clientConnected(1); }));
    // 9 MiB at 30 bytes a second: past the 8 MiB the line and the queue may hold together.
    const QByteArray text(2045, 'm');
    const int snapshots = 9 * 1024 * 1024 / 2047;
    for (int i = 0; i < snapshots; ++i)
        bench.links.transmitted(1, std::string_view(text.constData(), std::size_t(text.size())));
    const PortLinks::LineState line = bench.links.line(1);
    QVERIFY(line.txHeld <= OutQueue::DefaultLimit);
    const int kept = int(OutQueue::DefaultLimit / 2047);
    QCOMPARE(line.tx.bytes, std::uint64_t(kept) * 2047);
    QTRY_COMPARE_WITH_TIMEOUT(
        recorded(record.path(),
                 QStringLiteral(" ! Com2: (\\d+ text\\(s\\), \\d+ bytes), not sent")),
        QStringList{QStringLiteral("%1 text(s), %2 bytes")
                        .arg(snapshots - kept)
                        .arg(qint64(snapshots - kept) * 2047)},
        5000);
}

QTEST_MAIN(TestPortLines)
#include "tst_portlines.moc"
