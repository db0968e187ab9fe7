// The line conditions as they are written: each condition and its range, pinned at, just
// under and just over its limits; a prefix for one direction; the text they are written back
// as; a change over conditions already set; and every kind of mistake named in its message.
#include "lineconditions.h"
#include "options.h"

#include <QTest>

// Drives the parser of line conditions with tables of good and bad input, first on bare condition
// lists and then as the tail of a whole link text. Good rows go through parse, write and parse
// again, so the written form must be both the expected one and readable. Bad rows must give no
// result and an error containing the expected words. Two more slots cover merging a change into
// conditions already set and the length of a character frame. The slots share no state; each row
// starts from its own text.
class TestLineConditions : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void bad_data();
    void bad();
    void changeOverConditions();
    void frameBits_data();
    void frameBits();
    void inALink_data();
    void inALink();
    void badInALink_data();
    void badInALink();
};

// The second column is the one form in which the conditions are written back: fixed order,
// durations in milliseconds, defaults left out, and a prefix only where the two directions differ.
void TestLineConditions::parse_data()
{
    QTest::addColumn<QString>("items");
    QTest::addColumn<QString>("canonical");

    QTest::newRow("baud both ways") << "baud=9600"
                                    << "baud=9600";
    QTest::newRow("baud at the limit") << "baud=4000000"
                                       << "baud=4000000";
    QTest::newRow("baud least") << "baud=1"
                                << "baud=1";
    QTest::newRow("rx only") << "rx.baud=1200"
                             << "rx.baud=1200";
    // A name without a prefix sets both directions, and a prefixed one may then replace its own
    // side without counting as given twice. As the sides now differ, each is written with its
    // prefix.
    QTest::newRow("both, then one") << "baud=9600,rx.baud=1200"
                                    << "rx.baud=1200,tx.baud=9600";
    // The reverse case: equal values for both directions are merged into one item without a
    // prefix.
    QTest::newRow("same both ways, one by one") << "rx.delay=5ms,tx.delay=5ms"
                                                << "delay=5ms";
    QTest::newRow("frame, lower case") << "frame=7e2"
                                       << "frame=7E2";
    QTest::newRow("frame 8N1 is the default") << "baud=300,frame=8N1"
                                              << "baud=300";
    QTest::newRow("delay seconds") << "delay=1.5s"
                                   << "delay=1500ms";
    QTest::newRow("delay at the limit") << "delay=60s"
                                        << "delay=60000ms";
    // Zero is the one duration accepted without a unit. As it is also the default, nothing is
    // written, and the expected text is empty.
    QTest::newRow("delay bare zero") << "delay=0"
                                     << "";
    QTest::newRow("jitter minutes") << "jitter=1m"
                                    << "jitter=60000ms";
    QTest::newRow("slice and gap") << "slice=8,gap=20ms"
                                   << "slice=8,gap=20ms";
    QTest::newRow("slice at the limit") << "slice=65536"
                                        << "slice=65536";
    // The gap of 1ms disappears from the text and the slice stays, since only values that differ
    // from their default are written.
    QTest::newRow("gap of one tick is the default") << "slice=1,gap=1ms"
                                                    << "slice=1";
    QTest::newRow("loss") << "loss=0.001"
                          << "loss=0.001";
    QTest::newRow("loss with an exponent") << "tx.loss=1e-3"
                                           << "tx.loss=0.001";
    QTest::newRow("loss certain") << "loss=1"
                                  << "loss=1";
    QTest::newRow("damage") << "damage=.25"
                            << "damage=0.25";
    QTest::newRow("hangup after") << "tx.hangup-after=100"
                                  << "tx.hangup-after=100";
    QTest::newRow("hangup after at the limit") << "hangup-after=1000000000000000"
                                               << "hangup-after=1000000000000000";
    QTest::newRow("hangup at") << "hangup-at=5s"
                               << "hangup-at=5000ms";
    // 1440 minutes are 86400000 ms, the largest value allowed; one millisecond more is refused
    // among the bad rows.
    QTest::newRow("hangup at a day") << "hangup-at=1440m"
                                     << "hangup-at=86400000ms";
    // Unlike a delay of 0 this is written out, because hanging up at once is not the same as
    // having no hangup time.
    QTest::newRow("hangup at once") << "hangup-at=0"
                                    << "hangup-at=0ms";
    // The largest 64-bit unsigned number, 2^64 - 1; it must pass through without a detour over a
    // signed or floating type.
    QTest::newRow("seed largest") << "seed=18446744073709551615"
                                  << "seed=18446744073709551615";
    // Given in a mixed order to show that the written order does not depend on it. The prefixed
    // item stays in the place of its condition, and the seed comes last.
    QTest::newRow("everything")
        << "seed=7,hangup-at=2s,damage=0.5,loss=0.1,slice=4,jitter=3ms,delay=10ms,frame=8E1,"
           "baud=2400,gap=2ms,rx.hangup-after=9"
        << "baud=2400,frame=8E1,delay=10ms,jitter=3ms,slice=4,gap=2ms,loss=0.1,damage=0.5,"
           "rx.hangup-after=9,hangup-at=2000ms,seed=7";
}

void TestLineConditions::parse()
{
    QFETCH(QString, items);
    QFETCH(QString, canonical);
    QString error;
    const std::optional<LineConditions> c = parseLineConditions(items.split(u','), &error);
    // Also guards the next lines: a failed check returns, so an empty optional is never
    // dereferenced.
    QVERIFY2(c, qPrintable(error));
    QCOMPARE(lineConditionsText(*c), canonical);
    // The text reads back as the same conditions.
    const std::optional<LineConditions> again =
        parseLineConditions(canonical.isEmpty() ? QStringList() : canonical.split(u','), &error);
    QVERIFY2(again, qPrintable(error));
    QVERIFY(*again == *c);
}

// The error column need only be contained in the message, so most rows give just its beginning, up
// to the offending item, and a few also pin the range or the kind of value expected.
void TestLineConditions::bad_data()
{
    QTest::addColumn<QString>("items");
    QTest::addColumn<QString>("error");

    QTest::newRow("unknown") << "speed=9600"
                             << "unknown line condition \"speed=9600\"";
    QTest::newRow("unknown with a prefix") << "rx.speed=9600"
                                           << "unknown line condition \"rx.speed=9600\"";
    // A name without "=" and a name with nothing after it are different mistakes with different
    // messages.
    QTest::newRow("no value") << "baud"
                              << "line condition baud needs a value";
    QTest::newRow("empty value") << "baud="
                                 << "line condition baud=: expected a whole number";
    QTest::newRow("baud zero") << "baud=0"
                               << "line condition baud=0: expected a whole number of bits per "
                                  "second from 1 to 4000000";
    QTest::newRow("baud negative") << "baud=-9600"
                                   << "line condition baud=-9600";
    QTest::newRow("baud over") << "baud=4000001"
                               << "line condition baud=4000001";
    QTest::newRow("baud fraction") << "baud=9600.5"
                                   << "line condition baud=9600.5";
    QTest::newRow("frame data bits") << "frame=9N1"
                                     << "line condition frame=9N1";
    QTest::newRow("frame parity") << "frame=8X1"
                                  << "line condition frame=8X1";
    QTest::newRow("frame stop bits") << "frame=8N3"
                                     << "line condition frame=8N3";
    // Only a bare 0 may do without a unit; any other number has to say what it counts.
    QTest::newRow("delay without a unit") << "delay=50"
                                          << "line condition delay=50: expected a duration";
    QTest::newRow("delay just over") << "delay=60001ms"
                                     << "line condition delay=60001ms";
    QTest::newRow("delay negative") << "delay=-5ms"
                                    << "line condition delay=-5ms";
    // 60.001 s is 60001 ms, one over the limit: the range applies to the converted value, and a
    // fraction must not be rounded away first.
    QTest::newRow("jitter just over") << "tx.jitter=60.001s"
                                      << "line condition tx.jitter=60.001s";
    QTest::newRow("slice zero") << "slice=0"
                                << "line condition slice=0";
    QTest::newRow("slice just over") << "slice=65537"
                                     << "line condition slice=65537";
    // The spelling is valid for a duration, but a gap has to be at least 1ms, so it is the range
    // that refuses it.
    QTest::newRow("gap zero") << "gap=0"
                              << "line condition gap=0: expected a duration from 1ms";
    QTest::newRow("loss over one") << "loss=1.5"
                                   << "line condition loss=1.5: expected a probability from 0 to 1";
    QTest::newRow("loss just over one") << "loss=1.0000001"
                                        << "line condition loss=1.0000001";
    QTest::newRow("loss negative") << "loss=-0.1"
                                   << "line condition loss=-0.1";
    QTest::newRow("loss as a percentage") << "loss=5%"
                                          << "line condition loss=5%";
    // NaN compares false with everything, so a test for "below 0 or above 1" alone would let it
    // through.
    QTest::newRow("loss nan") << "loss=nan"
                              << "line condition loss=nan";
    QTest::newRow("damage inf") << "damage=inf"
                                << "line condition damage=inf";
    QTest::newRow("hangup after zero") << "hangup-after=0"
                                       << "line condition hangup-after=0";
    QTest::newRow("hangup after just over") << "hangup-after=1000000000000001"
                                            << "line condition hangup-after=1000000000000001";
    QTest::newRow("hangup at over a day") << "hangup-at=86400001ms"
                                          << "line condition hangup-at=86400001ms";
    // The hangup time and the seed exist once for the link, so a direction prefix on them is an
    // error and is not silently ignored.
    QTest::newRow("hangup at for a direction") << "tx.hangup-at=1s"
                                               << "hangup-at belongs to the whole link";
    QTest::newRow("seed for a direction") << "rx.seed=5"
                                          << "seed belongs to the whole link";
    // This is 2^64, one more than the largest seed; it must be refused and not wrap round to 0.
    QTest::newRow("seed too big") << "seed=18446744073709551616"
                                  << "line condition seed=18446744073709551616";
    QTest::newRow("seed negative") << "seed=-1"
                                   << "line condition seed=-1";
    // Two values for the same name and direction are refused; neither the first nor the last wins.
    QTest::newRow("given twice") << "baud=9600,baud=1200"
                                 << "line condition baud given twice";
    // One bad item fails the whole list: the valid baud before it is not returned as a partial
    // result.
    QTest::newRow("the good ones do not count") << "baud=9600,loss=2"
                                                << "line condition loss=2";
}

void TestLineConditions::bad()
{
    QFETCH(QString, items);
    QFETCH(QString, error);
    // The base already holds a condition, so a failed parse that merely returned what was set
    // before would be noticed.
    LineConditions base;
    base.tx.baud = 300;
    QString got;
    QVERIFY(!parseLineConditions(items.split(u','), base, &got));
    QVERIFY2(got.contains(error), qPrintable(got));
    // The message has to stay on one line.
    QVERIFY(!got.contains(u'\n'));
}

// Parses one list, lays a second over the result and compares the written forms, then checks what
// any() and random() say about each stage.
void TestLineConditions::changeOverConditions()
{
    QString error;
    const std::optional<LineConditions> set =
        parseLineConditions({QStringLiteral("baud=1200"), QStringLiteral("seed=3")}, &error);
    QVERIFY(set);
    // A change keeps what it does not name.
    const std::optional<LineConditions> changed =
        parseLineConditions({QStringLiteral("tx.loss=0.5")}, *set, &error);
    QVERIFY2(changed, qPrintable(error));
    QCOMPARE(lineConditionsText(*changed), QStringLiteral("baud=1200,tx.loss=0.5,seed=3"));
    // With false as second argument the seed is left out and everything else stays.
    QCOMPARE(lineConditionsText(*changed, false), QStringLiteral("baud=1200,tx.loss=0.5"));
    // A loss of 0.5 makes the outcome depend on chance. A seed without loss, as in the first set,
    // does not count as random.
    QVERIFY(changed->random());
    QVERIFY(!set->random());
    QVERIFY(set->any());
    QVERIFY(!LineConditions{}.any());
}

void TestLineConditions::frameBits_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<int>("halfBits");
    // A start bit, the data bits, a parity bit unless N, the stop bits.
    QTest::newRow("8N1") << "8N1" << 20;
    QTest::newRow("7E1") << "7E1" << 20;
    QTest::newRow("8N2") << "8N2" << 22;
    QTest::newRow("8O1") << "8O1" << 22;
    QTest::newRow("5N1.5") << "5N1.5" << 15;
    QTest::newRow("8M2") << "8M2" << 24;
}

void TestLineConditions::frameBits()
{
    QFETCH(QString, frame);
    QFETCH(int, halfBits);
    QString error;
    const std::optional<LineConditions> c =
        parseLineConditions({QStringLiteral("frame=") + frame}, &error);
    QVERIFY2(c, qPrintable(error));
    // The frame was given without a prefix, so it must be set on both sides; one check reads rx
    // and the other tx.
    QCOMPARE(c->rx.frame.halfBits(), halfBits);
    QCOMPARE(c->tx.frame.text(), frame);
}

// The canonical link has the default address filled in, and "raw" comes before the conditions
// wherever it stood in the input.
void TestLineConditions::inALink_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("canonical");
    QTest::addColumn<bool>("raw");

    QTest::newRow("tcp") << "tcp:5000,baud=9600,delay=50ms"
                         << "tcp:127.0.0.1:5000,baud=9600,delay=50ms" << false;
    QTest::newRow("raw anywhere") << "tcp:0,loss=0.5,raw,seed=1"
                                  << "tcp:127.0.0.1:0,raw,loss=0.5,seed=1" << true;
    // The speed after the device name and the baud condition are separate settings: both are kept
    // even when they are equal.
    QTest::newRow("serial with its speed") << "serial:/dev/ttyS0:1200,baud=1200"
                                           << "serial:/dev/ttyS0:1200,baud=1200" << false;
    // A device name may hold commas; the conditions start at the first NAME=VALUE.
    QTest::newRow("serial name with a comma") << "serial:/dev/odd,name:9600,rx.loss=0.5"
                                              << "serial:/dev/odd,name:9600,rx.loss=0.5" << false;
    // The row exists only where pseudo-terminals are available, so elsewhere the test runs with
    // one row fewer and does not fail.
    if (pseudoTerminalsAvailable())
        QTest::newRow("pty") << "pty,tx.slice=8"
                             << "pty,tx.slice=8" << false;
}

void TestLineConditions::inALink()
{
    QFETCH(QString, link);
    QFETCH(QString, canonical);
    QFETCH(bool, raw);
    QString error;
    const std::optional<LinkSpec> spec = parseLink(link, &error);
    QVERIFY2(spec, qPrintable(error));
    QCOMPARE(spec->raw, raw);
    // Every row carries at least one condition, so a parser that dropped the tail of the link
    // would fail here.
    QVERIFY(spec->line.any());
    QCOMPARE(linkText(*spec), canonical);
    // Compares the optionals themselves: if the canonical text did not parse, the empty result
    // would differ from spec and fail.
    QCOMPARE(parseLink(canonical, &error), spec);
}

void TestLineConditions::badInALink_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("error");

    // Refused for the kind of link, although the condition itself is valid.
    QTest::newRow("none") << "none,baud=9600"
                          << "bad link \"none,baud=9600\": none takes no line conditions";
    // The message quotes the whole link first and then gives the condition's own error, so the
    // faulty item can be found in a long link.
    QTest::newRow("a bad condition")
        << "tcp:5000,baud=0"
        << "bad link \"tcp:5000,baud=0\": line condition baud=0: expected a whole number";
    QTest::newRow("an unknown condition") << "tcp:5000,speed=9600"
                                          << "unknown line condition \"speed=9600\"";
    // A part without "=" cannot be a condition, so it is reported as an unknown part and not as an
    // unknown condition.
    QTest::newRow("an unknown part") << "tcp:5000,fast"
                                     << "unknown part \"fast\" after the link";
    // The second "raw" is found even though a condition stands between the two.
    QTest::newRow("raw twice") << "tcp:5000,raw,baud=1,raw"
                               << ",raw given twice";
}

void TestLineConditions::badInALink()
{
    QFETCH(QString, link);
    QFETCH(QString, error);
    QString got;
    QVERIFY(!parseLink(link, &got));
    QVERIFY2(got.contains(error), qPrintable(got));
}

// No application object is created; the slots here only parse and write text.
QTEST_APPLESS_MAIN(TestLineConditions)
#include "tst_lineconditions.moc"
