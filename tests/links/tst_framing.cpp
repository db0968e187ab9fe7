// The rules of how bytes cross a link: host lines in, transmitted lines out, the out-queue's
// limit, one refresh's delivery budget and the recorded form of a text.
#include "linkframing.h"
#include "recording.h"

#include <QTest>

using Texts = QList<QByteArray>;

class TestFraming : public QObject
{
    Q_OBJECT

private slots:
    void hostLines_data();
    void hostLines();
    void longLineInPieces();
    void transmitted_data();
    void transmitted();
    void outQueue();
    void refreshBudget_data();
    void refreshBudget();
    void escaped_data();
    void escaped();
    void timeStamp();
};

void TestFraming::hostLines_data()
{
    QTest::addColumn<bool>("raw");
    QTest::addColumn<Texts>("chunks"); // as the reads gave them
    QTest::addColumn<Texts>("texts");  // handed to the terminal
    QTest::addColumn<int>("nuls");
    QTest::addColumn<int>("partial");

    QTest::newRow("LF") << false << Texts{"OUT 2 ON\n"} << Texts{"OUT 2 ON"} << 0 << 0;
    QTest::newRow("CR LF") << false << Texts{"a\r\nb\r\n"} << Texts{"a", "b"} << 0 << 0;
    QTest::newRow("lone CR") << false << Texts{"a\rb\r"} << Texts{"a", "b"} << 0 << 0;
    QTest::newRow("CR LF split across reads")
        << false << Texts{"a\r", "\nb\n"} << Texts{"a", "b"} << 0 << 0;
    QTest::newRow("line split across reads")
        << false << Texts{"VER", "SION", "?\r\n"} << Texts{"VERSION?"} << 0 << 0;
    QTest::newRow("empty lines give nothing")
        << false << Texts{"\r\n\n\r\rx\n\n"} << Texts{"x"} << 0 << 0;
    QTest::newRow("no line end yet") << false << Texts{"abc"} << Texts{} << 0 << 3;
    QTest::newRow("blanks are a line") << false << Texts{"  \n"} << Texts{"  "} << 0 << 0;
    QTest::newRow("NUL dropped and counted")
        << false << Texts{QByteArray("a\0b\n\0", 5)} << Texts{"ab"} << 2 << 0;
    QTest::newRow("NUL only line") << false << Texts{QByteArray("\0\0\n", 3)} << Texts{} << 2 << 0;
    QTest::newRow("high bytes pass") << false << Texts{"\x8a\xff\n"} << Texts{"\x8a\xff"} << 0 << 0;
    QTest::newRow("raw: each read one text")
        << true << Texts{"a\r\nb", "c"} << Texts{"a\r\nb", "c"} << 0 << 0;
    QTest::newRow("raw: NUL dropped")
        << true << Texts{QByteArray("\0x\0", 3)} << Texts{"x"} << 2 << 0;
    QTest::newRow("raw: NUL only read") << true << Texts{QByteArray("\0", 1)} << Texts{} << 1 << 0;
}

void TestFraming::hostLines()
{
    QFETCH(bool, raw);
    QFETCH(Texts, chunks);
    QFETCH(Texts, texts);
    QFETCH(int, nuls);
    QFETCH(int, partial);

    HostFramer framer(raw);
    std::deque<QByteArray> out;
    for (const QByteArray &chunk : chunks)
        framer.feed(std::string_view(chunk.constData(), chunk.size()), out);
    QCOMPARE(Texts(out.begin(), out.end()), texts);
    QCOMPARE(framer.takeDroppedNuls(), std::uint64_t(nuls));
    QCOMPARE(framer.takeDroppedNuls(), std::uint64_t(0));
    QCOMPARE(framer.partialSize(), std::size_t(partial));
}

void TestFraming::longLineInPieces()
{
    // A line without a line end never holds more than one piece in memory.
    HostFramer framer;
    std::deque<QByteArray> out;
    const QByteArray block(1000, 'x');
    for (int i = 0; i < 1024 * 1024 / 1000 + 1; ++i) {
        framer.feed(std::string_view(block.constData(), block.size()), out);
        QVERIFY(framer.partialSize() < HostFramer::MaxLine);
    }
    framer.feed("\n", out);
    const std::size_t total = (1024 * 1024 / 1000 + 1) * 1000;
    QCOMPARE(out.size(), total / HostFramer::MaxLine + 1);
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        QCOMPARE(std::size_t(out[i].size()), HostFramer::MaxLine);
    QCOMPARE(std::size_t(out.back().size()), total % HostFramer::MaxLine);
}

void TestFraming::transmitted_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("one message") << QByteArray("OK") << QByteArray("OK\r\n");
    QTest::newRow("messages joined by CR LF")
        << QByteArray("OK\r\nIN 1 ON") << QByteArray("OK\r\nIN 1 ON\r\n");
    QTest::newRow("lone LF and CR as the log reads them")
        << QByteArray("a\nb\rc") << QByteArray("a\r\nb\r\nc\r\n");
    QTest::newRow("ending in CR LF: an empty last line, as in the log")
        << QByteArray("a\r\n") << QByteArray("a\r\n\r\n");
    QTest::newRow("bytes unchanged")
        << QByteArray("\x8a\x01\xff") << QByteArray("\x8a\x01\xff\r\n");
}

void TestFraming::transmitted()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(frameTransmitted(std::string_view(text.constData(), text.size())), bytes);
}

void TestFraming::outQueue()
{
    OutQueue queue(10);
    QVERIFY(queue.push("abcd"));
    QVERIFY(queue.push("efgh"));
    // Whole texts only: one that does not fit is dropped and counted, a later smaller one
    // still goes in.
    QVERIFY(!queue.push("ijk"));
    QVERIFY(queue.push("ij"));
    QCOMPARE(queue.size(), std::size_t(10));
    QVERIFY(!queue.push("k"));
    const OutQueue::Loss loss = queue.takeLoss();
    QCOMPARE(loss.texts, std::uint64_t(2));
    QCOMPARE(loss.bytes, std::uint64_t(4));
    QCOMPARE(queue.takeLoss().texts, std::uint64_t(0));

    // Taken in order, in any steps.
    QByteArray got;
    for (std::size_t step : {3, 3, 1, 100, 100}) {
        const std::string_view front = queue.front();
        const std::size_t n = std::min(step, front.size());
        got.append(front.data(), qsizetype(n));
        queue.pop(n);
    }
    QCOMPARE(got, QByteArray("abcdefghij"));
    QVERIFY(queue.empty());
    QVERIFY(queue.push("0123456789"));
    queue.clear();
    QVERIFY(queue.empty());
    QCOMPARE(queue.front().size(), std::size_t(0));
}

void TestFraming::refreshBudget_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<int>("used"); // of the budget, already
    QTest::addColumn<int>("count");

    const int budget = int(DeliveryBudget);
    QTest::newRow("nothing") << QList<int>{} << 0 << 0;
    QTest::newRow("a few") << QList<int>{8, 8, 8} << 0 << 3;
    QTest::newRow("exactly the budget") << QList<int>{budget - 2, 1} << 0 << 1;
    QTest::newRow("up to the budget") << QList<int>{budget / 2 - 2, budget / 2 - 2, 5} << 0 << 2;
    QTest::newRow("short lines") << QList<int>(1000, 30) << 0 << budget / 32;
    QTest::newRow("a line over the budget goes alone") << QList<int>{70000, 1} << 0 << 1;
    QTest::newRow("a long line waits for the next refresh") << QList<int>{10, 70000} << 0 << 1;
    QTest::newRow("what is left of the budget") << QList<int>{100, 100} << budget - 150 << 1;
    QTest::newRow("budget spent") << QList<int>{1} << budget << 0;
    QTest::newRow("a long line waits for a fresh refresh") << QList<int>{70000} << 1 << 0;
}

void TestFraming::refreshBudget()
{
    QFETCH(QList<int>, sizes);
    QFETCH(int, used);
    QFETCH(int, count);
    std::deque<QByteArray> texts;
    for (int size : sizes)
        texts.emplace_back(size, 'x');
    QCOMPARE(textsForOneRefresh(texts, std::size_t(used)), std::size_t(count));
    // What the answers of these texts take in a snapshot never shows as a backlog.
    std::size_t answers = 0;
    for (int i = 0; i < count; ++i)
        answers += std::size_t(sizes[i]) + (i > 0 ? 2 : 0);
    if (count > 1)
        QVERIFY(!snapshotShowsBacklog(answers));
}

void TestFraming::escaped_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("recorded");

    QTest::newRow("plain") << QByteArray("OK VERSION 1.0") << QByteArray("OK VERSION 1.0");
    QTest::newRow("control bytes") << QByteArray("a\x01\tb\x7f") << QByteArray("a\\x01\\x09b\\x7F");
    QTest::newRow("line ends") << QByteArray("a\r\nb") << QByteArray("a\\x0D\\x0Ab");
    QTest::newRow("backslash") << QByteArray("C:\\x") << QByteArray("C:\\x5Cx");
    QTest::newRow("code page 1250 to UTF-8")
        << QByteArray("\x8a\xe8\x80") << QByteArray("\xc5\xa0\xc4\x8d\xe2\x82\xac");
}

void TestFraming::escaped()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, recorded);
    QCOMPARE(Recording::escaped(std::string_view(text.constData(), text.size())), recorded);
}

void TestFraming::timeStamp()
{
    const QByteArray stamp = Recording::timeStamp();
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    QVERIFY2(form.match(QString::fromLatin1(stamp)).hasMatch(), stamp.constData());
}

QTEST_GUILESS_MAIN(TestFraming)
#include "tst_framing.moc"
