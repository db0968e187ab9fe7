// The links object between a stand-in for the library and real TCP clients: what one refresh
// hands the library, backpressure on a fast host, the out-queue's limit with a slow client.
#include "linkframing.h"
#include "portlinks.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace
{
// The library's side: what each refresh was handed.
struct Delivered {
    std::vector<std::vector<QByteArray>> refreshes{1};
    void add(std::int32_t port, const char *text)
    {
        QVERIFY(port == 1);
        refreshes.back().emplace_back(text);
    }
};

LinkOptions tcpOnCom2(const QString &record = {})
{
    LinkOptions options;
    QString error;
    options.links[1] = *parseLink(QStringLiteral("tcp:0"), &error);
    options.recordDirectory = record;
    return options;
}

quint16 portOf(const PortLinks &links)
{
    const QString where = links.describe(1);
    return quint16(where.section(u':', -1).toUInt());
}
} // namespace

class TestPortLinks : public QObject
{
    Q_OBJECT

private slots:
    void fastHostWaitsInTheSystem();
    void slowClientLossIsReported();
    void describeAndStartLines();
};

void TestPortLinks::fastHostWaitsInTheSystem()
{
    Delivered delivered;
    PortLinks links([&](std::int32_t port, const char *text) { delivered.add(port, text); });
    QString error;
    QVERIFY2(links.open(tcpOnCom2(), &error), qPrintable(error));

    QTcpSocket host;
    host.connectToHost(QStringLiteral("127.0.0.1"), portOf(links));
    QVERIFY(host.waitForConnected(10000));
    QTRY_VERIFY_WITH_TIMEOUT(links.clientConnected(1), 10000);
    // 4 MiB of lines at once: far more than the pending limit.
    QByteArray all;
    std::vector<QByteArray> sent;
    for (int i = 0; all.size() < 4 * 1024 * 1024; ++i) {
        sent.push_back(QByteArray("line ") + QByteArray::number(i) + QByteArray(i % 50, 'z'));
        all += sent.back() + "\r\n";
    }
    host.write(all);

    std::size_t got = 0;
    QElapsedTimer timer;
    timer.start();
    while (got < sent.size() && timer.elapsed() < 120000) {
        // One refresh: from a snapshot to the next, what deliverPending() hands on and
        // what goes at once as it arrives.
        delivered.refreshes.emplace_back();
        links.deliverPending();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::size_t cost = 0;
        for (const QByteArray &text : delivered.refreshes.back()) {
            QCOMPARE(text, sent[got]);
            ++got;
            cost += std::size_t(text.size()) + 2;
        }
        QVERIFY(cost <= DeliveryBudget);
    }
    QCOMPARE(got, sent.size());
}

void TestPortLinks::slowClientLossIsReported()
{
    QTemporaryDir record;
    PortLinks links([](std::int32_t, const char *) {});
    QString error;
    QVERIFY2(links.open(tcpOnCom2(record.path()), &error), qPrintable(error));

    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), portOf(links));
    QVERIFY(client.waitForConnected(10000));
    QTRY_VERIFY_WITH_TIMEOUT(links.clientConnected(1), 10000);
    // The client reads nothing while 24 MiB are transmitted: past the 8 MiB queue and
    // whatever the system buffers.
    const QByteArray text(2045, 'm');
    const int snapshots = 24 * 1024 * 1024 / 2047;
    for (int i = 0; i < snapshots; ++i) {
        QByteArray numbered = QByteArray::number(i).rightJustified(8, '0') + text.mid(8);
        links.transmitted(1, std::string_view(numbered.constData(), numbered.size()));
        if (i % 256 == 0)
            QCoreApplication::processEvents();
    }
    // Whole lines, in order; those that found the queue full are missing, and counted.
    int next = 0;
    int received = 0;
    QByteArray buffer;
    QElapsedTimer timer, quiet;
    timer.start();
    quiet.start();
    // Both ends live in this thread: events, not blocking waits, move the bytes.
    while (timer.elapsed() < 60000 && quiet.elapsed() < 3000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const QByteArray more = client.readAll();
        if (more.isEmpty())
            continue;
        quiet.restart();
        buffer += more;
        qsizetype end;
        while ((end = buffer.indexOf("\r\n")) >= 0) {
            const QByteArray line = buffer.left(end);
            buffer.remove(0, end + 2);
            QCOMPARE(line.size(), 2045);
            const int number = line.left(8).toInt();
            QVERIFY(number >= next);
            next = number + 1;
            ++received;
        }
    }
    QVERIFY(buffer.isEmpty());
    QVERIFY2(received > 8 * 1024 * 1024 / 2047 && received < snapshots,
             qPrintable(QString::number(received)));
    const int lost = snapshots - received;
    // The notices come with the reports, once a second while texts are being lost: together
    // they count every text and byte that did not reach the client.
    const auto notedLoss = [&] {
        QFile log(record.filePath(QStringLiteral("com2.log")));
        std::pair<qint64, qint64> sum{0, 0};
        if (!log.open(QIODevice::ReadOnly))
            return sum;
        static const QRegularExpression notice(
            QStringLiteral(" ! Com2: (\\d+) text\\(s\\), (\\d+) bytes, not sent"));
        for (const QByteArray &line : log.readAll().split('\n'))
            if (const auto match = notice.match(QString::fromLatin1(line)); match.hasMatch()) {
                sum.first += match.captured(1).toLongLong();
                sum.second += match.captured(2).toLongLong();
            }
        return sum;
    };
    QTRY_COMPARE_WITH_TIMEOUT(notedLoss(), (std::pair<qint64, qint64>(lost, qint64(lost) * 2047)),
                              5000);
}

void TestPortLinks::describeAndStartLines()
{
    PortLinks links([](std::int32_t, const char *) {});
    QString error;
    LinkOptions options = tcpOnCom2();
    options.links[2] = *parseLink(QStringLiteral("tcp:0,raw"), &error);
    QVERIFY2(links.open(options, &error), qPrintable(error));
    QCOMPARE(links.describe(0), QString());
    QVERIFY(links.describe(1).contains(
        QRegularExpression(QStringLiteral("^TCP 127\\.0\\.0\\.1:\\d+$"))));
    QVERIFY(links.describe(2).endsWith(QStringLiteral(", raw")));
    const QStringList lines = links.startLines();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QStringLiteral("Com1: no link"));
    QCOMPARE(lines[1], QStringLiteral("Com2: ") + links.describe(1));
    QCOMPARE(lines[2], QStringLiteral("Int. port: ") + links.describe(2));
    // A port already in use is an error naming the option.
    PortLinks second([](std::int32_t, const char *) {});
    LinkOptions same;
    same.links[1] = *parseLink(QStringLiteral("tcp:") + QString::number(portOf(links)), &error);
    QVERIFY(!second.open(same, &error));
    QVERIFY2(error.startsWith(QStringLiteral("--com2 tcp:127.0.0.1:")), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestPortLinks)
#include "tst_portlinks.moc"
