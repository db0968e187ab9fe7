// The links object between a stand-in for the library and real clients (TCP sockets, and
// pseudo-terminals opened as programs open them): what one refresh hands the library,
// backpressure on a fast host, the out-queue's limit with a slow client, clients that come
// and go, and the recording of what passes.
#include "capturedstderr.h"
#include "linkframing.h"
#include "portlinks.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>

#ifdef TAVRIK_HAVE_PTY
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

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
    static const QRegularExpression port(QStringLiteral(":(\\d+)(, raw)?$"));
    return quint16(port.match(links.describe(1)).captured(1).toUInt());
}

LinkOptions linkOnCom2(const QString &link, const QString &record = {})
{
    LinkOptions options;
    QString error;
    options.links[1] = *parseLink(link, &error);
    options.recordDirectory = record;
    return options;
}

// The library's side for links on Com2: every text it is handed, and each refresh's answers
// ("OK " and the text) transmitted with the next snapshot.
struct EchoLibrary {
    QList<QByteArray> texts;
    QList<QByteArray> toAnswer;
    bool answers = true;

    PortLinks::Deliver deliver()
    {
        return [this](std::int32_t port, const char *text) {
            QCOMPARE(port, 1);
            texts.append(text);
            if (answers)
                toAnswer.append(QByteArray("OK ") + text);
        };
    }

    // One refresh: the snapshot's answers go out, waiting texts come in.
    void refresh(PortLinks &links, int waitMs = 2)
    {
        const QByteArray snapshot = toAnswer.join("\r\n");
        toAnswer.clear();
        links.transmitted(1, std::string_view(snapshot.constData(), std::size_t(snapshot.size())));
        links.deliverPending();
        QCoreApplication::processEvents(QEventLoop::AllEvents, waitMs);
    }

    // Refreshes until pred holds or timeoutMs pass.
    template <typename Pred>
    bool refreshUntil(PortLinks &links, Pred pred, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!pred()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            refresh(links);
        }
        return true;
    }
};

// A client of a link on Com2: a TCP socket or a pseudo-terminal opened with a plain open().
class Client
{
public:
    virtual ~Client() = default;
    virtual bool write(const QByteArray &bytes) = 0;
    // What has arrived so far (the event loop runs meanwhile).
    virtual QByteArray takeRead() = 0;
};

class TcpClient : public Client
{
public:
    explicit TcpClient(quint16 port)
    {
        socket_.connectToHost(QStringLiteral("127.0.0.1"), port);
        socket_.waitForConnected(10000);
    }
    bool write(const QByteArray &bytes) override
    {
        socket_.write(bytes);
        socket_.flush();
        return socket_.state() == QAbstractSocket::ConnectedState;
    }
    QByteArray takeRead() override { return socket_.readAll(); }

private:
    QTcpSocket socket_;
};

#ifdef TAVRIK_HAVE_PTY
class PtyClient : public Client
{
public:
    explicit PtyClient(const QString &path)
        : fd_(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
    }
    ~PtyClient() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }
    bool write(const QByteArray &bytes) override
    {
        return fd_ >= 0 &&
               ::write(fd_, bytes.constData(), std::size_t(bytes.size())) == bytes.size();
    }
    QByteArray takeRead() override
    {
        QByteArray got;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return got;
            got.append(buffer, n);
        }
    }

private:
    int fd_;
};

QString slaveOf(const PortLinks &links)
{
    return links.describe(1).section(u' ', 0, 0);
}

// A pseudo-terminal pair made by the test: the link opens the slave as a serial port, the
// test is the far end on the master.
class PtyMasterClient : public Client
{
public:
    PtyMasterClient() : fd_(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        char name[128] = {};
        if (fd_ >= 0 && ::grantpt(fd_) == 0 && ::unlockpt(fd_) == 0 &&
            ::ptsname_r(fd_, name, sizeof name) == 0)
            slave_ = QString::fromLocal8Bit(name);
    }
    ~PtyMasterClient() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    QString slave() const { return slave_; }
    bool write(const QByteArray &bytes) override
    {
        return ::write(fd_, bytes.constData(), std::size_t(bytes.size())) == bytes.size();
    }
    QByteArray takeRead() override
    {
        QByteArray got;
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
            got.append(buffer, n);
        return got;
    }

private:
    int fd_;
    QString slave_;
};
#endif

std::unique_ptr<Client> connectClient(const QString &kind, const PortLinks &links)
{
#ifdef TAVRIK_HAVE_PTY
    if (kind == QStringLiteral("pty"))
        return std::make_unique<PtyClient>(slaveOf(links));
#endif
    return std::make_unique<TcpClient>(portOf(links));
}
} // namespace

class TestPortLinks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fastHostWaitsInTheSystem();
    void slowClientLossIsReported();
    void describeAndStartLines();
    void tcpReconnectAtOnce_data();
    void tcpReconnectAtOnce();
    void tcpSecondClientBusy();
    void clientLeavesMidLine_data();
    void clientLeavesMidLine();
    void nothingKeptForALaterClient_data();
    void nothingKeptForALaterClient();
    void ptyEchoNeverReturns();
    void rawReadSize();
    void nulBytesCounted();
    void departingClientsWhilePaused();
    void recording();
    void outQueueCountsTheTextBeingAdded_data();
    void outQueueCountsTheTextBeingAdded();

private:
    QTemporaryDir runtime_;
};

void TestPortLinks::initTestCase()
{
    // Pseudo-terminal links get their stable paths in a folder of this test's own.
    QVERIFY(runtime_.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
}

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
    std::size_t mostWaiting = 0;
    QElapsedTimer timer;
    timer.start();
    while (got < sent.size() && timer.elapsed() < 120000) {
        mostWaiting = std::max(mostWaiting, links.waitingBytes(1));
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
    // Reading stopped past the limit: what waited never grew by more than one read (16 KiB).
    QVERIFY2(mostWaiting > HostQueue::PendingLimit / 2 &&
                 mostWaiting <= HostQueue::PendingLimit + 16 * 1024,
             qPrintable(QString::number(mostWaiting)));
    QCOMPARE(links.waitingBytes(1), std::size_t(0));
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

void TestPortLinks::tcpReconnectAtOnce_data()
{
    QTest::addColumn<int>("delayMs"); // between a client's close and the next connect
    QTest::addColumn<int>("rounds");

    QTest::newRow("at once") << 0 << 40;
    QTest::newRow("after 10 ms") << 10 << 10;
}

void TestPortLinks::tcpReconnectAtOnce()
{
    // A client in a thread of its own (as a separate program would be) asks, reads the
    // answer, closes and connects again. None of its connections may be refused.
    QFETCH(int, delayMs);
    QFETCH(int, rounds);
    EchoLibrary library;
    PortLinks links(library.deliver());
    QString error;
    QVERIFY2(links.open(tcpOnCom2(), &error), qPrintable(error));
    const quint16 port = portOf(links);

    std::atomic<bool> done{false};
    QStringList answers; // written by the client thread, read after join
    std::thread client([&] {
        for (int i = 0; i < rounds; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QStringLiteral("127.0.0.1"), port);
            if (!socket.waitForConnected(10000)) {
                answers.append(QStringLiteral("no connection"));
                break;
            }
            socket.write("VERSION? " + QByteArray::number(i) + "\r\n");
            socket.waitForBytesWritten(10000);
            QByteArray line;
            while (!line.endsWith('\n') && socket.waitForReadyRead(10000))
                line += socket.readAll();
            answers.append(QString::fromLatin1(line.trimmed()));
            socket.close();
            if (delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        done = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 120000)
        library.refresh(links, 1);
    client.join();
    QStringList expected;
    for (int i = 0; i < rounds; ++i)
        expected.append(QStringLiteral("OK VERSION? %1").arg(i));
    QCOMPARE(answers, expected);
}

void TestPortLinks::tcpSecondClientBusy()
{
    // One client at a time: a second one, while the first is connected, gets "busy" and is
    // closed; the first keeps its link; once it leaves, the next one is served.
    EchoLibrary library;
    PortLinks links(library.deliver());
    QString error;
    QVERIFY2(links.open(tcpOnCom2(), &error), qPrintable(error));
    auto first = std::make_unique<TcpClient>(portOf(links));
    QVERIFY(library.refreshUntil(links, [&] { return links.clientConnected(1); }));

    QTcpSocket second;
    second.connectToHost(QStringLiteral("127.0.0.1"), portOf(links));
    QVERIFY(second.waitForConnected(10000));
    QByteArray refused;
    QVERIFY(library.refreshUntil(links, [&] {
        refused += second.readAll();
        return second.state() == QAbstractSocket::UnconnectedState;
    }));
    QCOMPARE(refused, QByteArray("busy\r\n"));

    QByteArray got;
    first->write("still here\r\n");
    QVERIFY(library.refreshUntil(links, [&] { return (got += first->takeRead()).endsWith('\n'); }));
    QCOMPARE(got, QByteArray("OK still here\r\n"));
    first.reset();
    QVERIFY(library.refreshUntil(links, [&] { return !links.clientConnected(1); }));
    TcpClient third(portOf(links));
    third.write("served\r\n");
    got.clear();
    QVERIFY(library.refreshUntil(links, [&] { return (got += third.takeRead()).endsWith('\n'); }));
    QCOMPARE(got, QByteArray("OK served\r\n"));
}

void TestPortLinks::clientLeavesMidLine_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("tcp") << QStringLiteral("tcp:0");
#ifdef TAVRIK_HAVE_PTY
    QTest::newRow("pty") << QStringLiteral("pty");
#endif
}

void TestPortLinks::clientLeavesMidLine()
{
    // The leaving client's unfinished line is a line of its own; the next client's lines,
    // far more than the pending limit, all arrive after it, once each and in order.
    QFETCH(QString, link);
    EchoLibrary library;
    library.answers = false;
    PortLinks links(library.deliver());
    QString error;
    QVERIFY2(links.open(linkOnCom2(link), &error), qPrintable(error));

    auto first = connectClient(link, links);
    QVERIFY(library.refreshUntil(links, [&] { return links.clientConnected(1); }));
    QVERIFY(first->write("before\r\nOUT 1 O"));
    QVERIFY(library.refreshUntil(links, [&] { return library.texts.size() == 1; }));
    first.reset();
    QVERIFY(library.refreshUntil(links, [&] { return !links.clientConnected(1); }));

    auto second = connectClient(link, links);
    QVERIFY(library.refreshUntil(links, [&] { return links.clientConnected(1); }));
    QList<QByteArray> expected{"before", "OUT 1 O"};
    QByteArray all;
    for (int i = 0; all.size() < 3 * int(HostQueue::PendingLimit); ++i) {
        expected.append("OUT 2 ON " + QByteArray::number(i));
        all += expected.back() + "\r\n";
    }
    // Written as the link takes it (a pseudo-terminal holds a few KiB).
    qsizetype at = 0;
    QVERIFY(library.refreshUntil(
        links,
        [&] {
            while (at < all.size()) {
                const QByteArray part = all.mid(at, 1024);
                if (!second->write(part))
                    break;
                at += part.size();
            }
            return library.texts.size() == expected.size();
        },
        60000));
    QCOMPARE(library.texts, expected);
    QCOMPARE(links.waitingBytes(1), std::size_t(0));
}

void TestPortLinks::nothingKeptForALaterClient_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("clientBefore"); // whether a client came and went first
    QTest::newRow("tcp, after a client") << QStringLiteral("tcp:0") << true;
#ifdef TAVRIK_HAVE_PTY
    QTest::newRow("pty, never a client") << QStringLiteral("pty") << false;
    QTest::newRow("pty, after a client") << QStringLiteral("pty") << true;
#endif
}

void TestPortLinks::nothingKeptForALaterClient()
{
    // A client that opens the link without flushing (as cat or socat do) gets nothing of what
    // was transmitted while nobody was connected: its first bytes are the next text.
    QFETCH(QString, link);
    QFETCH(bool, clientBefore);
    EchoLibrary library;
    library.answers = false;
    PortLinks links(library.deliver());
    QString error;
    QVERIFY2(links.open(linkOnCom2(link), &error), qPrintable(error));
    if (clientBefore) {
        auto before = connectClient(link, links);
        QVERIFY(library.refreshUntil(links, [&] { return links.clientConnected(1); }));
        links.transmitted(1, "seen");
        QByteArray got;
        QVERIFY(
            library.refreshUntil(links, [&] { return (got += before->takeRead()) == "seen\r\n"; }));
        // Transmitted while it is still there but reads no more.
        links.transmitted(1, "unread");
        library.refresh(links, 20);
    }
    QVERIFY(library.refreshUntil(links, [&] { return !links.clientConnected(1); }));
    for (int i = 0; i < 20; ++i)
        links.transmitted(1, "while away");
    library.refresh(links);

    auto client = connectClient(link, links);
    QVERIFY(library.refreshUntil(links, [&] { return links.clientConnected(1); }));
    library.refresh(links, 50);
    links.transmitted(1, "fresh");
    QByteArray got;
    QVERIFY(
        library.refreshUntil(links, [&] { return (got += client->takeRead()).endsWith('\n'); }));
    QCOMPARE(got, QByteArray("fresh\r\n"));
}

void TestPortLinks::ptyEchoNeverReturns()
{
#ifndef TAVRIK_HAVE_PTY
    QSKIP("no pseudo-terminals in this build");
#else
    // A client turns echo and line editing on (as stty sane does): what the terminal then
    // transmits reaches the client and never comes back as host input.
    EchoLibrary library;
    PortLinks links(library.deliver());
    QString error;
    QVERIFY2(links.open(linkOnCom2(QStringLiteral("pty")), &error), qPrintable(error));
    PtyClient client(slaveOf(links));
    QVERIFY(library.refreshUntil(links, [&] { return links.clientConnected(1); }));
    termios sane{};
    QCOMPARE(tcgetattr(client.fd(), &sane), 0);
    sane.c_iflag |= ICRNL | IXON | BRKINT;
    sane.c_oflag |= OPOST | ONLCR;
    sane.c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ICANON | ISIG | IEXTEN;
    QCOMPARE(tcsetattr(client.fd(), TCSANOW, &sane), 0);

    for (int i = 0; i < 5; ++i)
        links.transmitted(1, "ERR unknown command");
    QByteArray got;
    QVERIFY(library.refreshUntil(links, [&] {
        got += client.takeRead();
        return got.count("ERR unknown command") == 5;
    }));
    for (int i = 0; i < 50; ++i)
        library.refresh(links, 5);
    QCOMPARE(library.texts, QList<QByteArray>());
    // The link is raw again, whatever the client set.
    termios now{};
    QCOMPARE(tcgetattr(client.fd(), &now), 0);
    QCOMPARE(now.c_lflag & (ECHO | ICANON | ISIG), tcflag_t(0));
#endif
}

void TestPortLinks::rawReadSize()
{
    // A raw link hands on each read as one text, at most 1917 bytes, so that the text and its
    // CR LF fit one refresh's budget.
    EchoLibrary library;
    library.answers = false;
    PortLinks links(library.deliver());
    QString error;
    QVERIFY2(links.open(linkOnCom2(QStringLiteral("tcp:0,raw")), &error), qPrintable(error));
    TcpClient client(portOf(links));
    QVERIFY(library.refreshUntil(links, [&] { return links.clientConnected(1); }));
    const QByteArray sent(20000, 'r');
    client.write(sent);
    QByteArray got;
    qsizetype longest = 0;
    QVERIFY(library.refreshUntil(links, [&] {
        for (const QByteArray &text : std::exchange(library.texts, {})) {
            got += text;
            longest = std::max(longest, text.size());
        }
        return got.size() >= sent.size();
    }));
    QCOMPARE(got, sent);
    QCOMPARE(longest, qsizetype(DeliveryBudget - 2));
}

void TestPortLinks::nulBytesCounted()
{
    // NUL bytes are dropped, the rest of the line goes on, and the count is a notice.
    QTemporaryDir record;
    EchoLibrary library;
    library.answers = false;
    PortLinks links(library.deliver());
    QString error;
    QVERIFY2(links.open(tcpOnCom2(record.path()), &error), qPrintable(error));
    TcpClient client(portOf(links));
    QVERIFY(library.refreshUntil(links, [&] { return links.clientConnected(1); }));
    client.write(QByteArray("a\0b\0c\r\n", 7));
    QVERIFY(library.refreshUntil(links, [&] { return !library.texts.isEmpty(); }));
    QCOMPARE(library.texts, QList<QByteArray>{"abc"});
    QVERIFY(library.refreshUntil(links, [&] {
        QFile log(record.filePath(QStringLiteral("com2.log")));
        return log.open(QIODevice::ReadOnly) &&
               log.readAll().contains(" ! Com2: 2 NUL byte(s) from the host dropped");
    }));
}

void TestPortLinks::departingClientsWhilePaused()
{
    // The terminal takes no host data while client after client connects, writes 60 lines of
    // 1000 bytes and leaves. Each one's last bytes are read even though the link is paused,
    // but what waits never passes the hard limit: the lines past it are dropped whole, counted
    // on stderr and in the recording, and those kept reach the terminal once and in order.
    CapturedStderr captured;
    QTemporaryDir record;
    EchoLibrary library;
    library.answers = false;
    qsizetype dropped = 0;
    {
        PortLinks links(library.deliver());
        QString error;
        QVERIFY2(links.open(tcpOnCom2(record.path()), &error), qPrintable(error));
        const std::size_t hardLimit = HostQueue::HardLimitFactor * HostQueue::PendingLimit;
        QList<QByteArray> sent;
        std::size_t mostWaiting = 0;
        for (int client = 0; client < 14; ++client) {
            QTcpSocket socket;
            socket.connectToHost(QStringLiteral("127.0.0.1"), portOf(links));
            QVERIFY(socket.waitForConnected(10000));
            QTRY_VERIFY_WITH_TIMEOUT(links.clientConnected(1), 10000);
            QByteArray bytes;
            for (int i = 0; i < 60; ++i) {
                sent.append(QByteArray::number(sent.size()).leftJustified(1000, '.'));
                bytes += sent.back() + "\r\n";
            }
            socket.write(bytes);
            QVERIFY(socket.waitForBytesWritten(10000));
            socket.disconnectFromHost();
            // No refresh: only the event loop runs, as while the library is busy.
            QTRY_VERIFY_WITH_TIMEOUT(!links.clientConnected(1), 10000);
            mostWaiting = std::max(mostWaiting, links.waitingBytes(1));
        }
        QVERIFY2(mostWaiting <= hardLimit, qPrintable(QString::number(mostWaiting)));
        QVERIFY2(mostWaiting > hardLimit - 1000, qPrintable(QString::number(mostWaiting)));

        QVERIFY(library.refreshUntil(links, [&] { return links.waitingBytes(1) == 0; }));
        QVERIFY(library.texts.size() < sent.size());
        QCOMPARE(library.texts, sent.mid(0, library.texts.size()));
        dropped = sent.size() - library.texts.size();
    } // the last counts are reported as the links close

    // Counted in one notice a second or more: together they name every line dropped.
    const auto droppedIn = [](const QByteArray &text) {
        static const QRegularExpression notice(QStringLiteral(
            "Com2: (\\d+) line\\(s\\), (\\d+) bytes, from the host dropped: 512 KiB were "
            "waiting for the terminal"));
        qsizetype lines = 0, bytes = 0;
        for (const auto &match : notice.globalMatch(QString::fromLatin1(text))) {
            lines += match.captured(1).toLongLong();
            bytes += match.captured(2).toLongLong();
        }
        return std::pair{lines, bytes};
    };
    QFile log(record.filePath(QStringLiteral("com2.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(droppedIn(log.readAll()), std::pair(dropped, dropped * 1000));
    QCOMPARE(droppedIn(captured.text()), std::pair(dropped, dropped * 1000));
}

void TestPortLinks::recording()
{
    // Both ways, a line each: host texts (">"), what the program itself hands the library, and
    // every line of a transmitted text ("<"), as the log splits it.
    QTemporaryDir record;
    EchoLibrary library;
    library.answers = false;
    PortLinks links(library.deliver());
    QString error;
    QVERIFY2(links.open(tcpOnCom2(record.path()), &error), qPrintable(error));
    TcpClient client(portOf(links));
    QVERIFY(library.refreshUntil(links, [&] { return links.clientConnected(1); }));
    client.write("\x8a\xe8\\x\r\n");
    QVERIFY(library.refreshUntil(links, [&] { return !library.texts.isEmpty(); }));
    links.transmitted(1, "OK\r\nIN 1 ON\nlast");
    links.received(1, "from field");
    links.transmitted(1, "a\x01\x90");
    library.refresh(links);

    QFile log(record.filePath(QStringLiteral("com2.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QStringList entries;
    static const QRegularExpression line(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d ([<>!] .*)$"));
    for (const QByteArray &bytes : log.readAll().split('\n')) {
        if (bytes.isEmpty())
            continue;
        const auto match = line.match(QString::fromUtf8(bytes));
        QVERIFY2(match.hasMatch(), bytes.constData());
        entries.append(match.captured(1));
    }
    QCOMPARE(entries, (QStringList{QStringLiteral("> \u0160\u010d\\x5Cx"), "< OK", "< IN 1 ON",
                                   "< last", "> from field", "< a\\x01\\x90"}));
    for (const char *name : {"com1.log", "int.log"})
        QCOMPARE(QFileInfo(record.filePath(QString::fromLatin1(name))).size(), 0);
}

void TestPortLinks::outQueueCountsTheTextBeingAdded_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("over"); // what waits with the text added, less the 8 MiB limit
    QTest::addColumn<bool>("sent");
    for (const char *kind : {"tcp", "serial"}) {
        QTest::addRow("%s, just under", kind) << kind << -1 << true;
        QTest::addRow("%s, at the limit", kind) << kind << 0 << true;
        QTest::addRow("%s, just over", kind) << kind << 1 << false;
    }
}

void TestPortLinks::outQueueCountsTheTextBeingAdded()
{
    QFETCH(QString, kind);
    QFETCH(int, over);
    QFETCH(bool, sent);
#ifndef TAVRIK_HAVE_PTY
    if (kind == QStringLiteral("serial"))
        QSKIP("no pseudo-terminals in this build");
#endif
    CapturedStderr captured;
    {
        PortLinks links([](std::int32_t, const char *) {});
        QString error;
        std::unique_ptr<Client> client;
        if (kind == QStringLiteral("tcp")) {
            QVERIFY2(links.open(tcpOnCom2(), &error), qPrintable(error));
            client = std::make_unique<TcpClient>(portOf(links));
        }
#ifdef TAVRIK_HAVE_PTY
        else {
            auto master = std::make_unique<PtyMasterClient>();
            QVERIFY(!master->slave().isEmpty());
            QVERIFY2(links.open(linkOnCom2(QStringLiteral("serial:") + master->slave()), &error),
                     qPrintable(error));
            client = std::move(master);
        }
#endif
        QTRY_VERIFY_WITH_TIMEOUT(links.clientConnected(1), 10000);
        // The client reads nothing while two texts are handed over, one after the other with
        // no event between them: all of both would wait in the link's queue.
        const qsizetype textSize = 1000; // with its CR LF
        const qsizetype fillSize = qsizetype(OutQueue::DefaultLimit) - textSize + over;
        const QByteArray fill(fillSize - 2, 'f');
        const QByteArray text(textSize - 2, 't');
        links.transmitted(1, std::string_view(fill.constData(), std::size_t(fill.size())));
        links.transmitted(1, std::string_view(text.constData(), std::size_t(text.size())));
        // Then it reads; once the first text is in, an end mark follows whatever was kept.
        QByteArray got;
        bool marked = false;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000 && !got.endsWith("end\r\n")) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            got += client->takeRead();
            if (!marked && got.size() >= fillSize) {
                links.transmitted(1, "end");
                marked = true;
            }
        }
        const QByteArray expected =
            fill + "\r\n" + (sent ? text + "\r\n" : QByteArray()) + QByteArray("end\r\n");
        QCOMPARE(got.size(), expected.size());
        QVERIFY(got == expected);
    }
    // A text dropped is reported (at the latest when the links close), one kept is not.
    const QByteArray notices = captured.text();
    QCOMPARE(notices.contains("Com2: 1 text(s), 1000 bytes, not sent to the client"), !sent);
}

QTEST_GUILESS_MAIN(TestPortLinks)

#include "tst_portlinks.moc"
