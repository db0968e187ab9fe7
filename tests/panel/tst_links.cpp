// The window with port links: the refresh hands transmitted texts to the links after the
// logs and lets them deliver host lines; the OK buttons' texts are recorded; the TX labels
// and logs show where each link is; the recording keeps every line the logs drop.
#include "panelfixture.h"
#include "portlinks.h"
#include "transmitlog.h"

#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>

class TestLinks : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void tooltipsShowTheLinks();
    void refreshPassesTextsBothWays();
    void backlogHoldsHostLines();
    void okButtonTextIsRecorded();
    void recordingKeepsWhatTheLogsDrop();

private:
    // The form keeps a plain pointer to the links, so cleanup() takes these members down in a
    // fixed order instead of leaving it to their destructors.
    std::unique_ptr<Panel> panel;
    std::unique_ptr<QTemporaryDir> record;
    std::unique_ptr<PortLinks> links;
    std::unique_ptr<QTcpSocket> host;
};

void TestLinks::init()
{
    panel = shownPanel();
    QVERIFY(panel);
    record = std::make_unique<QTemporaryDir>();
    // The links get the library's send function here and pass each line from a host to it.
    links = std::make_unique<PortLinks>(DataSendToPort);
    LinkOptions options;
    // Port 0 lets the system pick a free port, so that runs side by side do not collide. The real
    // number is read back from describe(0) below, as the part after the last colon.
    options.links[0] = *parseLink(QStringLiteral("tcp:0"), nullptr);
    options.recordDirectory = record->path();
    QString error;
    QVERIFY2(links->open(options, &error), qPrintable(error));
    panel->form->setLinks(links.get());
    host = std::make_unique<QTcpSocket>();
    host->connectToHost(QStringLiteral("127.0.0.1"),
                        quint16(links->describe(0).section(u':', -1).toUInt()));
    QVERIFY(host->waitForConnected(10000));
    // The host's socket can be connected before the links have accepted it. Without this wait, the
    // first text could find no client.
    QTRY_VERIFY_WITH_TIMEOUT(links->clientConnected(0), 10000);
}

// Runs after a failed init() too, so each member may still be null.
void TestLinks::cleanup()
{
    host.reset();
    // The form must let go of the links before they are destroyed, or it would be left with a
    // dangling pointer.
    if (panel)
        panel->form->setLinks(nullptr);
    links.reset();
    panel.reset();
    // The directory goes last, after the links that record into it.
    record.reset();
}

void TestLinks::tooltipsShowTheLinks()
{
    QVERIFY(links->describe(0).startsWith(QStringLiteral("TCP 127.0.0.1:")));
    QCOMPARE(panel->ui().Label13->toolTip(), links->describe(0));
    QCOMPARE(panel->ui().Port1->toolTip(), links->describe(0));
    // Only the first port was given a link, so the others must show no tooltip.
    QCOMPARE(panel->ui().Label14->toolTip(), QString());
    QCOMPARE(panel->ui().Port3->toolTip(), QString());
}

void TestLinks::refreshPassesTextsBothWays()
{
    standin::setPort(0, "OK\r\nIN 1 ON", standin::PortMode::Once);
    panel->tick();
    QCOMPARE(panel->ui().Port1->store().lineCount(), 2);
    QByteArray got;
    // TCP keeps no message boundaries, so the pieces are added up until enough has arrived.
    QTRY_VERIFY_WITH_TIMEOUT((got += host->readAll()).size() >= 12, 10000);
    // The port's text had no line end after its last line; the link adds one.
    QCOMPARE(got, QByteArray("OK\r\nIN 1 ON\r\n"));

    standin::clearCalls();
    // One line ends in CR LF and the other in LF alone; both must reach the library without their
    // line end.
    host->write("VERSION?\r\nINPUTS?\n");
    // The macro evaluates its expression again on every try, so each try runs a refresh, and host
    // lines are delivered only there.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            panel->tick();
            return standin::calls(standin::Call::Send).size() == 2;
        }(),
        10000);
    const std::vector<standin::Call> sent = standin::calls(standin::Call::Send);
    QCOMPARE(sent[0].number, 0);
    QCOMPARE(sent[0].text, std::string("VERSION?"));
    QCOMPARE(sent[1].text, std::string("INPUTS?"));
}

void TestLinks::backlogHoldsHostLines()
{
    // A port that comes back full on every snapshot: the library has a backlog, so host
    // lines wait.
    standin::setPort(2, std::string(2047, 't'), standin::PortMode::Every);
    panel->tick();
    host->write("VERSION?\r\n");
    // About half a second of event handling and refreshes, ample time for the line to arrive and
    // be sent if the backlog did not hold it.
    for (int i = 0; i < 50; ++i) {
        QTest::qWait(10);
        panel->tick();
    }
    QVERIFY(standin::calls(standin::Call::Send).empty());
    standin::setPort(2, "", standin::PortMode::Empty);
    // The first snapshot without a backlog lets the line through.
    panel->tick();
    // Exactly one call: the line was kept while it waited, and is not sent twice.
    QCOMPARE(standin::calls(standin::Call::Send).size(), std::size_t(1));
}

void TestLinks::okButtonTextIsRecorded()
{
    QTest::mouseClick(panel->ui().Edit1, Qt::LeftButton);
    QTest::keyClicks(panel->ui().Edit1, QStringLiteral("OUT 1 ON"));
    QTest::mouseClick(panel->ui().Button1, Qt::LeftButton);
    QFile log(record->filePath(QStringLiteral("com1.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    // The recording ends in a newline, so one recorded line splits into two parts, the second
    // empty.
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].endsWith(" > OUT 1 ON"), lines[0].constData());
}

// The logs' memory limit is the window's alone: the recording has every line.
void TestLinks::recordingKeepsWhatTheLogsDrop()
{
    // A line here has about 100 bytes, so the limit holds 160 or so of the 400, and more than half
    // must be dropped.
    panel->form->setLogLimit(16 * 1024);
    constexpr int Lines = 400;
    for (int i = 0; i < Lines; ++i) {
        // The second port has no link, yet its lines must be recorded as well.
        standin::setPort(1, "reading " + std::to_string(i) + std::string(90, '.'),
                         standin::PortMode::Once);
        panel->tick();
    }
    const TransmitLog &log = *panel->ui().Port2;
    QVERIFY(log.store().droppedLineCount() > Lines / 2);
    // One is taken off for the marker line, which stands in the log for the dropped lines but is
    // not one of the 400.
    QCOMPARE(log.store().droppedLineCount() + log.store().lineCount() - 1, Lines);
    QFile file(record->filePath(QStringLiteral("com2.log")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QList<QByteArray> recorded = file.readAll().split('\n');
    QCOMPARE(recorded.takeLast(), QByteArray());
    QCOMPARE(recorded.size(), Lines);
    for (int i = 0; i < Lines; ++i)
        QVERIFY2(recorded[i].endsWith(" < reading " + QByteArray::number(i) + QByteArray(90, '.')),
                 recorded[i].constData());
    QCOMPARE(log.store().line(log.store().lineCount() - 1),
             "reading " + QByteArray::number(Lines - 1) + QByteArray(90, '.'));
}

QTEST_MAIN(TestLinks)
#include "tst_links.moc"
