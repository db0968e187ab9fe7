// The rules of how bytes cross a link: host lines in, transmitted lines out, the out-queue's
// limit, one refresh's delivery budget, a host queue's backpressure and the recorded form of a
// text.
#include "codepage.h"
#include "linkframing.h"
#include "recording.h"

#include <QDateTime>
#include <QTest>
#include <QThread>

using Texts = QList<QByteArray>;

// Checks the link layer table by table: a slot ending in _data fills rows, and QtTest runs the
// slot of the same name once for each row, with QFETCH reading the columns by name. HostFramer
// cuts incoming bytes into texts, OutQueue holds outgoing ones, and HostQueue is driven through
// feeding, a client leaving and refreshes that deliver. Slots that need a framer or queue build
// their own, so no text or count passes from one row to the next. Only timeStamp touches something
// process-wide, the TZ variable, and it has to put it back.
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
    void queueLimit_data();
    void queueLimit();
    void refreshBudget_data();
    void refreshBudget();
    void backlog_data();
    void backlog();
    void hostQueuePause_data();
    void hostQueuePause();
    void hostQueueResumesBelowHalf();
    void hostQueueClientGone_data();
    void hostQueueClientGone();
    void hostQueueHardLimit_data();
    void hostQueueHardLimit();
    void escaped_data();
    void escaped();
    void timeStamp_data();
    void timeStamp();
};

// A row gives the reads, then what is expected after the last one: the texts, the dropped NULs and
// the bytes of a line still open. Values must follow the columns in order and exact type, since
// QtTest checks each against its column.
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
    // The CR already ends "a", so the LF that opens the next read is the rest of the same line end
    // and must add no text of its own.
    QTest::newRow("CR LF split across reads")
        << false << Texts{"a\r", "\nb\n"} << Texts{"a", "b"} << 0 << 0;
    QTest::newRow("line split across reads")
        << false << Texts{"VER", "SION", "?\r\n"} << Texts{"VERSION?"} << 0 << 0;
    // Seven line-end characters surround the x, yet one text comes out: a line without bytes is
    // never handed on.
    QTest::newRow("empty lines give nothing")
        << false << Texts{"\r\n\n\r\rx\n\n"} << Texts{"x"} << 0 << 0;
    // Without a line end the three bytes stay inside the framer: they show in partialSize(), not
    // among the texts.
    QTest::newRow("no line end yet") << false << Texts{"abc"} << Texts{} << 0 << 3;
    QTest::newRow("blanks are a line") << false << Texts{"  \n"} << Texts{"  "} << 0 << 0;
    // The length is given because a QByteArray made from a plain literal would stop at the first
    // NUL. Of the five bytes both NULs are counted, also the one after the line end, which must
    // not count as a line begun (partial 0).
    QTest::newRow("NUL dropped and counted")
        << false << Texts{QByteArray("a\0b\n\0", 5)} << Texts{"ab"} << 2 << 0;
    // NULs are taken out before the line is judged empty, so this one gives no text but still
    // counts 2.
    QTest::newRow("NUL only line") << false << Texts{QByteArray("\0\0\n", 3)} << Texts{} << 2 << 0;
    QTest::newRow("high bytes pass") << false << Texts{"\x8a\xff\n"} << Texts{"\x8a\xff"} << 0 << 0;
    // In raw mode the read is the unit: CR LF stays inside the text and nothing is held back, so
    // partial is 0 even without a line end.
    QTest::newRow("raw: each read one text")
        << true << Texts{"a\r\nb", "c"} << Texts{"a\r\nb", "c"} << 0 << 0;
    QTest::newRow("raw: NUL dropped")
        << true << Texts{QByteArray("\0x\0", 3)} << Texts{"x"} << 2 << 0;
    // A read that is empty once its NUL is gone gives no text, in raw mode too.
    QTest::newRow("raw: NUL only read") << true << Texts{QByteArray("\0", 1)} << Texts{} << 1 << 0;
}

void TestFraming::hostLines()
{
    QFETCH(bool, raw);
    QFETCH(Texts, chunks);
    QFETCH(Texts, texts);
    QFETCH(int, nuls);
    QFETCH(int, partial);

    // One framer takes all chunks of the row, because the cases split across reads depend on what
    // it remembers between two feeds.
    HostFramer framer(raw);
    std::deque<QByteArray> out;
    for (const QByteArray &chunk : chunks)
        framer.feed(std::string_view(chunk.constData(), chunk.size()), out);
    QCOMPARE(Texts(out.begin(), out.end()), texts);
    QCOMPARE(framer.takeDroppedNuls(), std::uint64_t(nuls));
    // Taking the count resets it, so the same NULs are not reported twice.
    QCOMPARE(framer.takeDroppedNuls(), std::uint64_t(0));
    QCOMPARE(framer.partialSize(), std::size_t(partial));
}

// Feeds 1048576 / 1000 + 1 = 1049 blocks of 1000 bytes, 1049000 bytes in all, with no line end
// among them.
void TestFraming::longLineInPieces()
{
    // A line without a line end never holds more than one piece in memory.
    HostFramer framer;
    std::deque<QByteArray> out;
    const QByteArray block(1000, 'x');
    for (int i = 0; i < 1024 * 1024 / 1000 + 1; ++i) {
        framer.feed(std::string_view(block.constData(), block.size()), out);
        // Strictly less: a piece is handed on as soon as it is full, not when the next byte
        // arrives.
        QVERIFY(framer.partialSize() < HostFramer::MaxLine);
    }
    framer.feed("\n", out);
    const std::size_t total = (1024 * 1024 / 1000 + 1) * 1000;
    // The full pieces plus the rest that the line end releases. This sum, and the size check of
    // the last piece, need a total that is not a multiple of MaxLine; otherwise there would be no
    // rest. Keep that in mind when changing the block size or MaxLine.
    QCOMPARE(out.size(), total / HostFramer::MaxLine + 1);
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        QCOMPARE(std::size_t(out[i].size()), HostFramer::MaxLine);
    QCOMPARE(std::size_t(out.back().size()), total % HostFramer::MaxLine);
}

void TestFraming::transmitted_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("bytes");

    // No text means no bytes at all, not a bare CR LF.
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("one message") << QByteArray("OK") << QByteArray("OK\r\n");
    QTest::newRow("messages joined by CR LF")
        << QByteArray("OK\r\nIN 1 ON") << QByteArray("OK\r\nIN 1 ON\r\n");
    // A lone LF and a lone CR each count as a line end and go out as CR LF, and the last line gets
    // one as well.
    QTest::newRow("lone LF and CR as the log reads them")
        << QByteArray("a\nb\rc") << QByteArray("a\r\nb\r\nc\r\n");
    // What follows the final CR LF is a line too, an empty one, and gets its own line end.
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
    // With a limit of 10, "abcd" and "efgh" take 8 bytes. "ijk" would make 11 and is refused, "ij"
    // makes exactly 10 and goes in, and "k" is refused again.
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
    // The two refused texts, "ijk" and "k", are 3 + 1 = 4 bytes. Taking the loss resets it, as the
    // next check shows.
    QCOMPARE(loss.texts, std::uint64_t(2));
    QCOMPARE(loss.bytes, std::uint64_t(4));
    QCOMPARE(queue.takeLoss().texts, std::uint64_t(0));

    // Taken in order, in any steps.
    QByteArray got;
    // Five steps are enough even if front() shows only the rest of one text at a time: "abc", "d",
    // "e", "fgh", "ij". A step is therefore cut to what front() offers, and the bytes are copied
    // before pop(), after which the view may no longer be valid.
    for (std::size_t step : {3, 3, 1, 100, 100}) {
        const std::string_view front = queue.front();
        const std::size_t n = std::min(step, front.size());
        got.append(front.data(), qsizetype(n));
        queue.pop(n);
    }
    QCOMPARE(got, QByteArray("abcdefghij"));
    QVERIFY(queue.empty());
    // Ten bytes fit again only if the popped ones no longer count against the limit.
    QVERIFY(queue.push("0123456789"));
    queue.clear();
    QVERIFY(queue.empty());
    QCOMPARE(queue.front().size(), std::size_t(0));
}

void TestFraming::queueLimit_data()
{
    QTest::addColumn<qint64>("waiting");
    QTest::addColumn<qint64>("adding");
    QTest::addColumn<bool>("fits");

    // Kept as qint64 because the row values must have the column's exact type; the casts on the
    // small numbers are there for the same reason.
    const auto limit = qint64(OutQueue::DefaultLimit);
    QTest::newRow("up to the limit with the message") << limit - 10 << qint64(10) << true;
    QTest::newRow("the message crosses the limit") << limit - 10 << qint64(11) << false;
    QTest::newRow("one message of the whole limit") << qint64(0) << limit << true;
    // An empty queue makes no exception: a message larger than the whole limit is refused,
    // whatever is waiting.
    QTest::newRow("one message over the limit") << qint64(0) << limit + 1 << false;
    QTest::newRow("full, nothing added") << limit << qint64(0) << true;
}

void TestFraming::queueLimit()
{
    // The 8 MiB bound of every link's out-queue (a pseudo-terminal's own queue, a socket's or
    // serial port's buffer) counts the message being added.
    QFETCH(qint64, waiting);
    QFETCH(qint64, adding);
    QFETCH(bool, fits);
    QCOMPARE(fitsUnderLimit(std::size_t(waiting), std::size_t(adding), OutQueue::DefaultLimit),
             fits);
}

// The sizes are lengths of waiting texts. Besides its bytes a text costs 2 for the CR LF that
// separates it from its neighbour, which is why several rows subtract 2.
void TestFraming::refreshBudget_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<int>("used"); // of the budget, already
    QTest::addColumn<int>("count");

    const int budget = int(DeliveryBudget);
    QTest::newRow("nothing") << QList<int>{} << 0 << 0;
    QTest::newRow("a few") << QList<int>{8, 8, 8} << 0 << 3;
    // The first text and its separator use up the budget, so not even one more byte fits.
    QTest::newRow("exactly the budget") << QList<int>{budget - 2, 1} << 0 << 1;
    QTest::newRow("up to the budget") << QList<int>{budget / 2 - 2, budget / 2 - 2, 5} << 0 << 2;
    // Each line counts as 30 + 2 = 32 bytes, hence a count of budget / 32.
    QTest::newRow("short lines") << QList<int>(1000, 30) << 0 << budget / 32;
    // A text larger than the budget must still go at some time, or it would block the queue for
    // good. It may go only as the first of an unused refresh; the rows below show it waiting
    // behind another text and after a single byte already used.
    QTest::newRow("a line over the budget goes alone") << QList<int>{70000, 1} << 0 << 1;
    QTest::newRow("a long line waits for the next refresh") << QList<int>{10, 70000} << 0 << 1;
    // Of the 150 bytes left the first text takes 100, and the second no longer fits.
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
    // Answers as long as the texts, joined by CR LF: three texts of 8 bytes make 8 + 10 + 10 = 28.
    for (int i = 0; i < count; ++i)
        answers += std::size_t(sizes[i]) + (i > 0 ? 2 : 0);
    // One text alone is left out, since it may be larger than the budget, as the row with 70000
    // bytes is.
    if (count > 1)
        QVERIFY(!snapshotShowsBacklog(answers));
}

void TestFraming::backlog_data()
{
    QTest::addColumn<int>("transmitted"); // bytes in one snapshot
    QTest::addColumn<bool>("backlog");

    const int budget = int(DeliveryBudget);
    QTest::newRow("nothing") << 0 << false;
    QTest::newRow("just under the budget") << budget - 1 << false;
    QTest::newRow("exactly the budget") << budget << false;
    QTest::newRow("one byte more") << budget + 1 << true;
    // Holds only while DeliveryBudget is below 2047.
    QTest::newRow("a full snapshot") << 2047 << true;
}

void TestFraming::backlog()
{
    QFETCH(int, transmitted);
    QFETCH(bool, backlog);
    QCOMPARE(snapshotShowsBacklog(std::size_t(transmitted)), backlog);
}

namespace
{
// Passes the length along, so that NUL bytes in the middle of the data reach the queue.
void feed(HostQueue &queue, const QByteArray &bytes)
{
    queue.arrived(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}
} // namespace

void TestFraming::hostQueuePause_data()
{
    QTest::addColumn<int>("lines");   // of 1024 bytes each, with their line ends
    QTest::addColumn<int>("partial"); // bytes of an unfinished line after them
    QTest::addColumn<bool>("reading");

    // The number of lines that fills the limit exactly: reading goes on at that point and stops
    // with one line more.
    const int limitLines = int(HostQueue::PendingLimit / 1024);
    QTest::newRow("under the limit") << limitLines - 1 << 1023 << true;
    QTest::newRow("exactly the limit in lines") << limitLines << 0 << true;
    QTest::newRow("one line more") << limitLines + 1 << 0 << false;
    QTest::newRow("an unfinished line does not count") << limitLines << 60000 << true;
}

void TestFraming::hostQueuePause()
{
    QFETCH(int, lines);
    QFETCH(int, partial);
    QFETCH(bool, reading);
    HostQueue queue;
    for (int i = 0; i < lines; ++i)
        feed(queue, QByteArray(1024, 'a') + '\n');
    feed(queue, QByteArray(partial, 'b'));
    // Line ends and the unfinished line are not counted, only the 1024 bytes of each finished
    // line.
    QCOMPARE(queue.pendingBytes(), std::size_t(lines) * 1024);
    QCOMPARE(queue.reading(), reading);
}

void TestFraming::hostQueueResumesBelowHalf()
{
    // Paused with 129 lines of 1024 bytes waiting; one goes per refresh (two do not fit the
    // budget). Read again only once less than half the limit waits: 64 KiB is not less.
    HostQueue queue;
    // Each line starts with its number, padded with dots to 1024 bytes, so that the order can be
    // read back from the text.
    for (int i = 0; i < 129; ++i)
        feed(queue, QByteArray::number(i).leftJustified(1024, '.') + "\r\n");
    QVERIFY(!queue.reading());
    int next = 0;
    bool sawHalf = false;
    while (queue.pendingTexts() > 0) {
        // Starts a new budget; without it deliver() would have nothing left to spend after the
        // first line.
        queue.newRefresh();
        int delivered = 0;
        queue.deliver([&](const QByteArray &text) {
            // A failed check returns from the lambda only. The count of delivered lines then stays
            // short, and the check after the call ends the test.
            QCOMPARE(text.left(text.indexOf('.')).toInt(), next);
            ++next;
            ++delivered;
        });
        QCOMPARE(delivered, 1);
        // After 65 deliveries 64 lines wait, 65536 bytes, and the queue is still paused; with 63
        // lines, 64512 bytes, it reads again. The flag proves that the exact half was met and not
        // stepped over.
        sawHalf = sawHalf || queue.pendingBytes() == HostQueue::PendingLimit / 2;
        if (queue.pendingBytes() >= HostQueue::PendingLimit / 2)
            QVERIFY2(!queue.reading(), qPrintable(QString::number(queue.pendingBytes())));
        else
            QVERIFY2(queue.reading(), qPrintable(QString::number(queue.pendingBytes())));
    }
    QVERIFY(sawHalf);
    QCOMPARE(next, 129);
    QCOMPARE(queue.pendingBytes(), std::size_t(0));
}

void TestFraming::hostQueueClientGone_data()
{
    QTest::addColumn<bool>("raw");
    QTest::addColumn<Texts>("first");  // what the leaving client sent
    QTest::addColumn<Texts>("second"); // what the next client sent
    QTest::addColumn<Texts>("texts");

    // The unfinished line becomes a text of its own when its client leaves, so the next client's
    // first bytes are not glued to it.
    QTest::newRow("mid-line") << false << Texts{"OUT 1 O"} << Texts{"OUT 2 ON\r\n"}
                              << Texts{"OUT 1 O", "OUT 2 ON"};
    QTest::newRow("after a line end") << false << Texts{"a\r\n"} << Texts{"b\n"} << Texts{"a", "b"};
    QTest::newRow("after a lone CR") << false << Texts{"a\r"} << Texts{"\nb\n"} << Texts{"a", "b"};
    QTest::newRow("nothing sent") << false << Texts{} << Texts{"b\n"} << Texts{"b"};
    // Leaving ends the line, but with its NULs dropped nothing remains of it and no empty text
    // appears.
    QTest::newRow("only NULs mid-line")
        << false << Texts{QByteArray("\0\0", 2)} << Texts{"b\n"} << Texts{"b"};
    QTest::newRow("raw") << true << Texts{"a"} << Texts{"b"} << Texts{"a", "b"};
}

void TestFraming::hostQueueClientGone()
{
    QFETCH(bool, raw);
    QFETCH(Texts, first);
    QFETCH(Texts, second);
    QFETCH(Texts, texts);
    HostQueue queue(raw);
    for (const QByteArray &bytes : first)
        feed(queue, bytes);
    queue.clientGone();
    for (const QByteArray &bytes : second)
        feed(queue, bytes);
    // The expected texts without their line ends: for the first row 7 + 8 = 15 bytes.
    std::size_t bytes = 0;
    for (const QByteArray &text : texts)
        bytes += std::size_t(text.size());
    QCOMPARE(queue.pendingBytes(), bytes);
    Texts got;
    // One refresh must empty the queue here, so the texts of a row have to stay small enough for
    // one budget together.
    queue.newRefresh();
    queue.deliver([&](const QByteArray &text) { got.append(text); });
    QCOMPARE(got, texts);
    QCOMPARE(queue.pendingBytes(), std::size_t(0));
    QVERIFY(queue.reading());
}

void TestFraming::hostQueueHardLimit_data()
{
    QTest::addColumn<bool>("raw");
    QTest::addColumn<int>("lines"); // of 1024 bytes, numbered; 64 per departing client
    QTest::addColumn<int>("extra"); // bytes of one more client's one line (0: none)
    QTest::addColumn<int>("kept");  // of the numbered lines
    QTest::addColumn<bool>("extraKept");

    // The terminal takes nothing while clients connect, write and leave: the link is paused,
    // but each departing client's last bytes are read. 512 lines of 1024 bytes are the hard
    // limit exactly.
    const int atLimit = int(HostQueue::HardLimitFactor * HostQueue::PendingLimit / 1024);
    QTest::newRow("under the limit") << false << atLimit - 1 << 1023 << atLimit - 1 << true;
    // 511 lines and one of 1024 bytes make 524288 bytes, exactly the limit, and all are kept. The
    // next row sends one byte more, and the whole last text is lost, not just that byte.
    QTest::newRow("at the limit") << false << atLimit - 1 << 1024 << atLimit - 1 << true;
    QTest::newRow("one byte over") << false << atLimit - 1 << 1025 << atLimit - 1 << false;
    QTest::newRow("at the limit in whole clients") << false << atLimit << 0 << atLimit << false;
    // 2048 lines are sent and the first 512 kept. With the one extra byte the loss is 1537 texts
    // and 1536 * 1024 + 1 = 1572865 bytes.
    QTest::newRow("many clients past the limit") << false << 4 * atLimit << 1 << atLimit << false;
    QTest::newRow("raw, many clients past the limit")
        << true << 4 * atLimit << 1 << atLimit << false;
}

void TestFraming::hostQueueHardLimit()
{
    QFETCH(bool, raw);
    QFETCH(int, lines);
    QFETCH(int, extra);
    QFETCH(int, kept);
    QFETCH(bool, extraKept);
    HostQueue queue(raw);
    const std::size_t hardLimit = HostQueue::HardLimitFactor * HostQueue::PendingLimit;
    QCOMPARE(queue.hardLimit(), hardLimit);
    const auto numbered = [](int i) { return QByteArray::number(i).leftJustified(1024, '.'); };
    std::uint64_t sentTexts = 0, sentBytes = 0;
    // Each client leaves in the middle of its last line; a raw link reads a text at a time.
    for (int first = 0; first < lines; first += 64) {
        // All but the client's last line get a line end, so clientGone() has to release the last
        // one. Raw texts get none, because there the CR LF would count as content.
        for (int i = first; i < std::min(first + 64, lines); ++i)
            feed(queue,
                 i + 1 < std::min(first + 64, lines) && !raw ? numbered(i) + "\r\n" : numbered(i));
        queue.clientGone();
        QVERIFY2(queue.pendingBytes() <= hardLimit,
                 qPrintable(QString::number(queue.pendingBytes())));
    }
    sentTexts += std::uint64_t(lines);
    sentBytes += std::uint64_t(lines) * 1024;
    if (extra > 0) {
        feed(queue, QByteArray(extra, 'e'));
        queue.clientGone();
        ++sentTexts;
        sentBytes += std::uint64_t(extra);
    }
    // Every row leaves far more than PendingLimit waiting, so the link must be paused whether or
    // not anything was dropped.
    QVERIFY(!queue.reading());
    QVERIFY(queue.pendingBytes() <= hardLimit);

    // What was dropped is counted, whole texts only.
    const TextLoss loss = queue.takeLoss();
    const std::uint64_t keptTexts = std::uint64_t(kept) + (extraKept ? 1 : 0);
    const std::uint64_t keptBytes = std::uint64_t(kept) * 1024 + (extraKept ? extra : 0);
    QCOMPARE(loss.texts, sentTexts - keptTexts);
    QCOMPARE(loss.bytes, sentBytes - keptBytes);
    QCOMPARE(queue.pendingBytes(), std::size_t(keptBytes));
    QCOMPARE(queue.takeLoss().texts, std::uint64_t(0));

    // Every line kept reaches the terminal once and in order.
    Texts got;
    while (queue.pendingTexts() > 0) {
        queue.newRefresh();
        queue.deliver([&](const QByteArray &text) { got.append(text); });
    }
    QCOMPARE(got.size(), qsizetype(keptTexts));
    // The texts kept are the earliest: once the queue is full newcomers are refused, and nothing
    // already waiting is pushed out.
    for (int i = 0; i < kept; ++i)
        QCOMPARE(got[i], numbered(i));
    if (extraKept)
        QCOMPARE(got.back(), QByteArray(extra, 'e'));
    QVERIFY(queue.reading());
}

void TestFraming::escaped_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("recorded");

    QTest::newRow("plain") << QByteArray("OK VERSION 1.0") << QByteArray("OK VERSION 1.0");
    QTest::newRow("control bytes") << QByteArray("a\x01\tb\x7f") << QByteArray("a\\x01\\x09b\\x7F");
    QTest::newRow("line ends") << QByteArray("a\r\nb") << QByteArray("a\\x0D\\x0Ab");
    // The backslash is escaped as well, so that a recorded \x always begins an escape and cannot
    // be mistaken for text that was sent.
    QTest::newRow("backslash") << QByteArray("C:\\x") << QByteArray("C:\\x5Cx");
    // Printable high bytes are converted, not escaped: 0x8A is U+0160, which UTF-8 writes as C5
    // A0.
    QTest::newRow("code page 1250 to UTF-8")
        << QByteArray("\x8a\xe8\x80") << QByteArray("\xc5\xa0\xc4\x8d\xe2\x82\xac");
    // Code page 1250 leaves these five bytes undefined; decoded they would be C1 controls.
    QTest::newRow("undefined bytes")
        << QByteArray("a\x81\x83\x88\x90\x98z") << QByteArray("a\\x81\\x83\\x88\\x90\\x98z");
    QTest::newRow("their neighbours are letters")
        << QByteArray("\x82\x84\x89\x91\x99")
        << QByteArray("\xe2\x80\x9a\xe2\x80\x9e\xe2\x80\xb0\xe2\x80\x98\xe2\x84\xa2");
}

void TestFraming::escaped()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, recorded);
    QCOMPARE(escapedCp1250(std::string_view(text.constData(), text.size())), recorded);
}

void TestFraming::timeStamp_data()
{
    // POSIX TZ rules without summer time: the offset is the same all year. Their sign is the
    // reverse of the UTC offset's.
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QByteArray>("offset");

    QTest::newRow("UTC") << QByteArray("UTC0") << QByteArray("+00:00");
    QTest::newRow("east, whole hours") << QByteArray("<+01>-1") << QByteArray("+01:00");
    QTest::newRow("east, 45 minutes") << QByteArray("<+0545>-5:45") << QByteArray("+05:45");
    QTest::newRow("west, whole hours") << QByteArray("<-05>5") << QByteArray("-05:00");
    QTest::newRow("west, half an hour") << QByteArray("<-0330>3:30") << QByteArray("-03:30");
    // The hour is zero, so the minus sign cannot come from the hour's number and has to be written
    // separately.
    QTest::newRow("west, under an hour") << QByteArray("<-0030>0:30") << QByteArray("-00:30");
}

void TestFraming::timeStamp()
{
    QFETCH(QByteArray, zone);
    QFETCH(QByteArray, offset);
    // A null result means TZ was not set at all, which differs from set but empty; the restore
    // below tells the two apart.
    const QByteArray saved = qgetenv("TZ");
    qputenv("TZ", zone);
    // A stamp is worked out again only in a new millisecond.
    QThread::msleep(2);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QByteArray stamp = Recording::timeStamp();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // TZ is put back before the first check, because a failed check returns at once and would
    // leave the wrong zone to later tests. The pause after it keeps a stamp made in this zone from
    // being reused.
    if (saved.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", saved);
    QThread::msleep(2);

    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    QVERIFY2(form.match(QString::fromLatin1(stamp)).hasMatch(), stamp.constData());
    QCOMPARE(stamp.right(6), offset);
    // The local time and its offset name the moment the stamp was taken.
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(stamp), Qt::ISODateWithMs);
    QVERIFY2(when.isValid(), stamp.constData());
    QVERIFY2(when.toMSecsSinceEpoch() >= before && when.toMSecsSinceEpoch() <= after,
             stamp.constData());
}

// Runs with a QCoreApplication and needs no display. The moc file is included below because the
// class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestFraming)
#include "tst_framing.moc"
