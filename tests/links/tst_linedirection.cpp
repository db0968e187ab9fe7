// One direction of a line driven tick by tick on a clock the test sets: the wire's pace to
// the byte, the delay and its jitter, slices and their gap, lost and damaged bytes that fall
// on the same bytes however the stream was cut, a hang-up after so many bytes, a client's end
// behind its last bytes, and conditions changed on the way.
#include "linedirection.h"

#include <QTest>
#include <map>
#include <set>
#include <vector>

namespace
{

struct Piece {
    qint64 at;
    QByteArray bytes;
};

// A direction with everything it hands on written down, and the clock it runs on.
struct Probe {
    LineDirection line{1, 0};
    qint64 now = 0;
    std::vector<Piece> pieces;
    std::vector<LineDirection::Fault> faults;
    std::vector<qint64> ends;
    std::vector<qint64> hangups;
    std::vector<std::pair<std::size_t, qint64>> delays;

    explicit Probe(const QString &items, std::uint64_t seed = 1)
    {
        LineDirection::Handlers h;
        h.deliver = [this](const QByteArray &piece) { pieces.push_back({now, piece}); };
        h.end = [this] { ends.push_back(now); };
        h.hangup = [this] {
            hangups.push_back(now);
            line.discard();
        };
        h.fault = [this](const LineDirection::Fault &f) { faults.push_back(f); };
        h.delayed = [this](std::size_t bytes, qint64 ms) { delays.emplace_back(bytes, ms); };
        line.setHandlers(std::move(h));
        set(items, seed);
    }
    void set(const QString &items, std::uint64_t seed = 1, bool rearm = true, bool reseed = true)
    {
        QString error;
        const std::optional<LineConditions> c =
            parseLineConditions(items.isEmpty() ? QStringList() : items.split(u','), &error);
        QVERIFY2(c, qPrintable(error));
        line.setConditions(c->rx, seed, rearm, reseed, now);
    }
    // Ticks of 1 ms up to the moment.
    void runTo(qint64 moment)
    {
        while (now < moment) {
            ++now;
            line.pump(now);
        }
    }
    QByteArray delivered() const
    {
        QByteArray all;
        for (const Piece &p : pieces)
            all += p.bytes;
        return all;
    }
    std::size_t deliveredBy(qint64 moment) const
    {
        std::size_t n = 0;
        for (const Piece &p : pieces)
            if (p.at <= moment)
                n += std::size_t(p.bytes.size());
        return n;
    }
};

QByteArray pattern(int size)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char('A' + i % 26));
    return bytes;
}

void pushAll(Probe &probe, const QByteArray &bytes)
{
    probe.line.push(std::string_view(bytes.constData(), std::size_t(bytes.size())), probe.now);
}

} // namespace

class TestLineDirection : public QObject
{
    Q_OBJECT

private slots:
    void noConditionsPassesAtOnce();
    void wirePace_data();
    void wirePace();
    void idleWireStartsAfresh();
    void speedChangedOnTheWay();
    void delay();
    void jitterStaysWithinItsBoundsAndOrder();
    void slices_data();
    void slices();
    void lossFallsOnTheSameBytesHoweverCut();
    void lossRate_data();
    void lossRate();
    void seedChangesTheFaults();
    void damageFlipsOneBit();
    void hangupAfter_data();
    void hangupAfter();
    void endTravelsBehindTheBytes();
    void discardThrowsAwayWhatIsOnTheWay();
};

void TestLineDirection::noConditionsPassesAtOnce()
{
    Probe probe{QString()};
    QVERIFY(probe.line.passesThrough());
    pushAll(probe, "abc");
    QCOMPARE(probe.pieces.size(), std::size_t(1));
    QCOMPARE(probe.pieces[0].at, 0);
    QCOMPARE(probe.delivered(), QByteArray("abc"));
    QCOMPARE(probe.line.counts().delivered, std::uint64_t(3));
}

void TestLineDirection::wirePace_data()
{
    QTest::addColumn<QString>("items");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("halfBits");
    QTest::newRow("1200 8N1") << "baud=1200" << 1200 << 20;
    QTest::newRow("9600 8N1") << "baud=9600" << 9600 << 20;
    QTest::newRow("115200 8N2") << "baud=115200,frame=8N2" << 115200 << 22;
    QTest::newRow("300 5N1.5") << "baud=300,frame=5N1.5" << 300 << 15;
    QTest::newRow("4000000 8E1") << "baud=4000000,frame=8E1" << 4000000 << 22;
}

void TestLineDirection::wirePace()
{
    QFETCH(QString, items);
    QFETCH(int, baud);
    QFETCH(int, halfBits);
    Probe probe(items);
    const int size = 20000;
    pushAll(probe, pattern(size));
    // Byte n is off the wire at n * bits / baud, to the byte at every tick: no drift.
    const auto expected = [&](qint64 t) {
        return std::min<std::int64_t>(size, t * 2 * baud / 1000 / halfBits);
    };
    const qint64 last = (qint64(size) * halfBits * 1000 + 2 * qint64(baud) - 1) / (2 * baud);
    for (qint64 t : {qint64(1), qint64(7), qint64(333), qint64(1000), last / 2, last - 1, last}) {
        probe.runTo(t);
        QCOMPARE(probe.deliveredBy(t), std::size_t(expected(t)));
    }
    QCOMPARE(probe.delivered(), pattern(size));
    // Each tick hands on what came off the wire since the last: one piece at most.
    for (std::size_t i = 1; i < probe.pieces.size(); ++i)
        QVERIFY(probe.pieces[i].at > probe.pieces[i - 1].at);
}

void TestLineDirection::idleWireStartsAfresh()
{
    // 9600 baud: 960 bytes a second, a byte every 1.0417 ms.
    Probe probe(QStringLiteral("baud=9600"));
    pushAll(probe, "ab");
    probe.runTo(2);
    QCOMPARE(probe.deliveredBy(2), std::size_t(1)); // the second byte is done at 2.08 ms
    probe.runTo(3);
    QCOMPARE(probe.deliveredBy(3), std::size_t(2));
    // Idle for a second: no credit saved up, the next byte takes its own time again.
    probe.runTo(1000);
    pushAll(probe, "c");
    probe.runTo(1001);
    QCOMPARE(probe.deliveredBy(1001), std::size_t(2));
    probe.runTo(1002);
    QCOMPARE(probe.deliveredBy(1002), std::size_t(3));
}

void TestLineDirection::speedChangedOnTheWay()
{
    Probe probe(QStringLiteral("baud=1200"));
    pushAll(probe, pattern(5000));
    probe.runTo(500); // 60 bytes at 120 a second
    QCOMPARE(probe.deliveredBy(500), std::size_t(60));
    probe.set(QStringLiteral("baud=9600"), 1, false, false);
    // From this tick on at 960 a second.
    probe.runTo(1500);
    QCOMPARE(probe.deliveredBy(1500), std::size_t(60 + 960));
    // Cleared: the rest at once, within a tick.
    probe.set(QString(), 1, false, false);
    probe.runTo(1501);
    QCOMPARE(probe.delivered(), pattern(5000));
    QVERIFY(probe.line.passesThrough());
}

void TestLineDirection::delay()
{
    Probe probe(QStringLiteral("delay=50ms"));
    probe.runTo(10);
    pushAll(probe, "late");
    probe.runTo(59);
    QVERIFY(probe.pieces.empty());
    QCOMPARE(probe.line.heldBytes(), std::size_t(4));
    probe.runTo(60);
    QCOMPARE(probe.pieces.size(), std::size_t(1));
    QCOMPARE(probe.pieces[0].at, 60);
    // Exactly the delay set: nothing to mark.
    QVERIFY(probe.delays.empty());
}

void TestLineDirection::jitterStaysWithinItsBoundsAndOrder()
{
    Probe probe(QStringLiteral("delay=50ms,jitter=10ms"));
    std::map<qint64, int> delays;
    // Pieces well apart: each is late by its own draw.
    for (int i = 0; i < 400; ++i) {
        const qint64 sent = probe.now;
        const std::size_t before = probe.pieces.size();
        pushAll(probe, QByteArray::number(i));
        probe.runTo(sent + 100);
        QCOMPARE(probe.pieces.size(), before + 1);
        ++delays[probe.pieces.back().at - sent];
    }
    QCOMPARE(delays.begin()->first, 40);
    QCOMPARE(delays.rbegin()->first, 60);
    double sum = 0;
    for (const auto &[ms, count] : delays)
        sum += double(ms) * count;
    QVERIFY2(std::abs(sum / 400 - 50) < 1.5, qPrintable(QString::number(sum / 400)));
    // Each delay other than 50 ms is marked with its bytes.
    std::size_t marked = 0;
    for (const auto &[ms, count] : delays)
        if (ms != 50)
            marked += std::size_t(count);
    QCOMPARE(probe.delays.size(), marked);

    // Pieces one tick apart: a later piece never overtakes one before it.
    Probe dense(QStringLiteral("delay=20ms,jitter=20ms"));
    QByteArray sent;
    for (int i = 0; i < 500; ++i) {
        const QByteArray b(1, char('a' + i % 26));
        sent += b;
        pushAll(dense, b);
        dense.runTo(dense.now + 1);
    }
    dense.runTo(dense.now + 100);
    QCOMPARE(dense.delivered(), sent);
    // The marks tell each late piece's real delay, the wait behind a slower one included.
    std::vector<qint64> late;
    int index = 0;
    for (const Piece &piece : dense.pieces)
        for (int i = 0; i < piece.bytes.size(); ++i, ++index)
            if (piece.at - index != 20)
                late.push_back(piece.at - index);
    std::vector<qint64> markedDelays;
    for (const auto &[bytes, ms] : dense.delays)
        for (std::size_t i = 0; i < bytes; ++i)
            markedDelays.push_back(ms);
    QCOMPARE(markedDelays, late);
}

void TestLineDirection::slices_data()
{
    QTest::addColumn<QString>("items");
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<QList<int>>("times");

    QTest::newRow("3 bytes, 5 ms apart")
        << "slice=3,gap=5ms" << 10 << QList<int>{3, 3, 3, 1} << QList<int>{0, 5, 10, 15};
    QTest::newRow("one byte a tick")
        << "slice=1" << 4 << QList<int>{1, 1, 1, 1} << QList<int>{0, 1, 2, 3};
    QTest::newRow("a slice larger than the text")
        << "slice=100" << 10 << QList<int>{10} << QList<int>{0};
    QTest::newRow("after the delay")
        << "slice=4,gap=2ms,delay=30ms" << 9 << QList<int>{4, 4, 1} << QList<int>{30, 32, 34};
}

void TestLineDirection::slices()
{
    QFETCH(QString, items);
    QFETCH(int, size);
    QFETCH(QList<int>, sizes);
    QFETCH(QList<int>, times);
    Probe probe(items);
    pushAll(probe, pattern(size));
    probe.runTo(200);
    QCOMPARE(probe.pieces.size(), std::size_t(sizes.size()));
    for (int i = 0; i < sizes.size(); ++i) {
        QCOMPARE(probe.pieces[i].bytes.size(), sizes[i]);
        QCOMPARE(probe.pieces[i].at, times[i]);
    }
    QCOMPARE(probe.delivered(), pattern(size));
}

void TestLineDirection::lossFallsOnTheSameBytesHoweverCut()
{
    const QByteArray text = pattern(3000);
    // The same seed, the bytes in one piece against bytes in pieces of 7, and paced: the same
    // bytes are lost and the same ones come out.
    Probe whole(QStringLiteral("loss=0.1,damage=0.05"), 42);
    pushAll(whole, text);
    Probe cut(QStringLiteral("loss=0.1,damage=0.05,baud=115200"), 42);
    for (int i = 0; i < text.size(); i += 7) {
        pushAll(cut, text.mid(i, 7));
        cut.runTo(cut.now + 1);
    }
    cut.runTo(cut.now + 1000);
    QCOMPARE(cut.delivered(), whole.delivered());
    QCOMPARE(cut.faults.size(), whole.faults.size());
    for (std::size_t i = 0; i < whole.faults.size(); ++i) {
        QCOMPARE(cut.faults[i].position, whole.faults[i].position);
        QCOMPARE(cut.faults[i].lost, whole.faults[i].lost);
        QCOMPARE(cut.faults[i].after, whole.faults[i].after);
        // The position names the byte: the text's byte there.
        QCOMPARE(whole.faults[i].before,
                 static_cast<unsigned char>(text[int(whole.faults[i].position - 1)]));
    }
    QVERIFY(whole.line.counts().lost > 0 && whole.line.counts().damaged > 0);
    QCOMPARE(whole.line.counts().lost + whole.line.counts().delivered, std::uint64_t(text.size()));
}

void TestLineDirection::lossRate_data()
{
    QTest::addColumn<double>("loss");
    QTest::newRow("none") << 0.0;
    QTest::newRow("one in a thousand") << 0.001;
    QTest::newRow("half") << 0.5;
    QTest::newRow("all") << 1.0;
}

void TestLineDirection::lossRate()
{
    QFETCH(double, loss);
    Probe probe(QStringLiteral("loss=%1").arg(loss), 7);
    const int size = 200000;
    pushAll(probe, pattern(size));
    const double lost = double(probe.line.counts().lost) / size;
    // Binomial: four standard deviations either side.
    const double bound = 4 * std::sqrt(loss * (1 - loss) / size);
    QVERIFY2(std::abs(lost - loss) <= bound, qPrintable(QString::number(lost)));
    QCOMPARE(probe.faults.size(), std::size_t(probe.line.counts().lost));
}

void TestLineDirection::seedChangesTheFaults()
{
    Probe one(QStringLiteral("loss=0.5"), 1);
    Probe two(QStringLiteral("loss=0.5"), 2);
    pushAll(one, pattern(64));
    pushAll(two, pattern(64));
    QVERIFY(one.delivered() != two.delivered());
    // Given again, the seed starts its draws again.
    Probe again(QStringLiteral("loss=0.5"), 1);
    pushAll(again, pattern(64));
    again.set(QStringLiteral("loss=0.5"), 1, true, true);
    pushAll(again, pattern(64));
    QCOMPARE(again.delivered(), one.delivered() + one.delivered());
}

void TestLineDirection::damageFlipsOneBit()
{
    Probe probe(QStringLiteral("damage=1"), 5);
    const QByteArray text = pattern(1000);
    pushAll(probe, text);
    const QByteArray got = probe.delivered();
    QCOMPARE(got.size(), text.size());
    std::set<int> bits;
    for (int i = 0; i < text.size(); ++i) {
        const unsigned diff = static_cast<unsigned char>(got[i] ^ text[i]);
        QVERIFY(diff != 0 && (diff & (diff - 1)) == 0);
        const LineDirection::Fault &f = probe.faults[std::size_t(i)];
        QCOMPARE(f.position, std::uint64_t(i + 1));
        QCOMPARE(f.before, static_cast<unsigned char>(text[i]));
        QCOMPARE(f.after, static_cast<unsigned char>(got[i]));
        QCOMPARE(diff, 1u << f.bit);
        bits.insert(f.bit);
    }
    QCOMPARE(bits.size(), std::size_t(8));
}

void TestLineDirection::hangupAfter_data()
{
    QTest::addColumn<QString>("items");
    QTest::addColumn<int>("delivered");
    QTest::addColumn<qint64>("at");
    QTest::newRow("at once") << "hangup-after=5" << 5 << qint64(0);
    QTest::newRow("after the delay") << "hangup-after=5,delay=20ms" << 5 << qint64(20);
    // 960 bytes a second: the fifth byte is off the wire at 5.2 ms.
    QTest::newRow("paced") << "hangup-after=5,baud=9600" << 5 << qint64(6);
    // Lost bytes count too: they went along the line.
    QTest::newRow("all lost") << "hangup-after=5,loss=1" << 0 << qint64(0);
}

void TestLineDirection::hangupAfter()
{
    QFETCH(QString, items);
    QFETCH(int, delivered);
    QFETCH(qint64, at);
    Probe probe(items);
    pushAll(probe, pattern(12));
    probe.runTo(100);
    QCOMPARE(probe.hangups, std::vector<qint64>{at});
    QCOMPARE(probe.delivered(), pattern(delivered));
    // The rest was on the line when it hung up.
    QCOMPARE(probe.line.counts().cut, std::uint64_t(12 - 5));
    // Spent: more bytes pass, and no second hang-up until it is set again.
    pushAll(probe, "more");
    probe.runTo(200);
    QCOMPARE(probe.hangups.size(), std::size_t(1));
}

void TestLineDirection::endTravelsBehindTheBytes()
{
    Probe probe(QStringLiteral("delay=20ms,baud=9600"));
    pushAll(probe, "last words");
    probe.line.pushEnd(probe.now);
    probe.runTo(100);
    QCOMPARE(probe.ends.size(), std::size_t(1));
    QCOMPARE(probe.delivered(), QByteArray("last words"));
    // After every byte, never before.
    QVERIFY(probe.ends[0] >= probe.pieces.back().at);
    QCOMPARE(probe.ends[0], 11 + 20); // ten bytes at 9600 baud: 10.4 ms, then the delay
}

void TestLineDirection::discardThrowsAwayWhatIsOnTheWay()
{
    Probe probe(QStringLiteral("baud=1200,delay=100ms"));
    pushAll(probe, pattern(100));
    probe.runTo(500);
    const std::size_t held = probe.line.heldBytes();
    QVERIFY(held > 0 && held < 100);
    QCOMPARE(probe.line.discard(), held);
    probe.runTo(2000);
    QCOMPARE(probe.deliveredBy(2000), std::size_t(100) - held);
    QCOMPARE(probe.line.counts().cut, std::uint64_t(held));
    QCOMPARE(probe.line.heldBytes(), std::size_t(0));
}

QTEST_APPLESS_MAIN(TestLineDirection)
#include "tst_linedirection.moc"
