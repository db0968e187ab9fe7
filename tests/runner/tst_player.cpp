// The player over the stand-in library: each step kind and each kind of expectation,
// holding and failing, the timing rules, and a library that breaks the display's promises.
#include "report.h"
#include "runnerfixture.h"

#include <QSignalSpy>
#include <QTest>
#include <regex>

using standin::PortMode;
using Outcome = Player::Outcome;

namespace
{
// The moments the player hands the library's clock, each with the number of library calls
// made before it.
struct ClockCall {
    // Milliseconds since the epoch, the unit virtualTime compares it in.
    qint64 moment;
    // The number of library calls seen so far places this moment among them: 0 means the clock was
    // set before the library was called at all.
    std::size_t callsBefore;
};
// Shared by the tests in virtual time and not emptied by init(). virtualTimeGuard also appends to
// it, so a test that reads it from the front has to clear it first, as virtualTime does.
std::vector<ClockCall> clockCalls;
void recordClock(int64_t moment)
{
    clockCalls.push_back({moment, standin::calls().size()});
}

// A library's next-due extension that has something due every duePeriod ms from the first
// moment the clock was set to (0: always due now; -1: nothing due).
qint64 duePeriod = 1000;
int64_t fakeNextDue()
{
    if (duePeriod <= 0)
        return duePeriod;
    const qint64 since = clockCalls.back().moment - clockCalls.front().moment;
    return duePeriod - since % duePeriod;
}

// The moments of the ticks after the first clock call, counted from it.
QList<qint64> tickMoments()
{
    QList<qint64> moments;
    for (std::size_t i = 1; i < clockCalls.size(); ++i)
        moments << clockCalls[i].moment - clockCalls.front().moment;
    return moments;
}

// Plays to the end on the event loop, as the program does; false if it takes too long.
bool playOnEventLoop(Player &player, const Scenario &scenario)
{
    // QSignalSpy::wait counts only signals that arrive while it waits. This works because the
    // player ends on the event loop, not inside play(); a finish within play() would make the wait
    // run out and return false.
    QSignalSpy finished(&player, &Player::finished);
    player.play(scenario);
    // These are real milliseconds, even when the player runs in virtual time: a long virtual
    // scenario has to get through its ticks within one minute.
    return finished.wait(60000);
}

// What the stand-in shows for a row: four lines, the cursor, the status word and a text
// handed out once on each port.
struct Screen {
    // From the top row down, counted from 0 as in a scenario's "line". The entries are bytes in
    // code page 1250, and apply() needs four of them.
    QList<QByteArray> lines = {"", "", "", ""};
    int column = 0;
    int row = 0;
    int status = 0;
    // In the order com1, com2, int. An empty entry means that nothing is handed out on that port.
    QList<QByteArray> ports = {"", "", ""};

    void apply() const
    {
        for (int i = 0; i < 4; ++i)
            standin::setLine(i, lines[i].toStdString());
        standin::setCursor(column, row);
        standin::setStatus(status);
        for (int i = 0; i < 3; ++i)
            if (!ports[i].isEmpty())
                standin::setPort(i, ports[i].toStdString(), PortMode::Once);
    }
};
} // namespace

// Lets the type be a column of a data table and be fetched with QFETCH. The macro specializes a Qt
// template, so it stands outside the unnamed namespace.
Q_DECLARE_METATYPE(Screen)
Q_DECLARE_METATYPE(Outcome)

class PlayerTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before every test function and again before every data row, so no row sees
    // the calls, screen or port texts of the one before.
    void init() { standin::reset(); }

    // Each row gives steps and the exact library calls they must cause, in order. Snapshots are
    // left out of that list, so the rows say nothing about ticks.
    void steps_data()
    {
        QTest::addColumn<QByteArray>("steps");
        QTest::addColumn<QStringList>("calls");
        // What a terminal start itself causes: the inputs are set before the library is
        // initialised. Every row's expected list begins with these two calls.
        const QStringList start = {"PINS 0", "INIT 0"};
        QTest::newRow("type") << QByteArray("- type: hi")
                              << start + QStringList{"KEY 104", "KEY 105"};
        // The scenario text is UTF-8, but the library gets one code page 1250 byte per character:
        // ž is 0x9E = 158, Š is 0x8A = 138 and € is 0x80 = 128.
        QTest::newRow("type, code page 1250")
            << QByteArray("- type: \"žŠ€\"")
            << start + QStringList{"KEY 158", "KEY 138", "KEY 128"};
        // The doubled backslash leaves the escape to the scenario's parser, which turns \r into
        // byte 13, the same code that the key Enter sends.
        QTest::newRow("type, Enter in the text")
            << QByteArray("- type: \"a\\r\"") << start + QStringList{"KEY 97", "KEY 13"};
        QTest::newRow("key Enter") << QByteArray("- key: Enter") << start + QStringList{"KEY 13"};
        QTest::newRow("key Backspace")
            << QByteArray("- key: Backspace") << start + QStringList{"KEY 8"};
        QTest::newRow("key Escape") << QByteArray("- key: Escape") << start + QStringList{"KEY 27"};
        QTest::newRow("arrow keys")
            << QByteArray("- key: Up\n- key: Down\n- key: Left\n- key: Right")
            << start + QStringList{"KEY 210", "KEY 211", "KEY 212", "KEY 213"};
        // F8 and F9 do not continue the run from 200 to 203, so a code cannot be worked out from
        // the key's number. The lower-case f9 shows that the case of a key name does not matter.
        QTest::newRow("function keys")
            << QByteArray("- key: F1\n- key: F2\n- key: F3\n- key: F4\n- key: F8\n- key: f9")
            << start +
                   QStringList{"KEY 200", "KEY 201", "KEY 202", "KEY 203", "KEY 222", "KEY 220"};
        // A number is the key code itself, not a digit typed: 5 sends byte 5, where typing "5"
        // would send 53.
        QTest::newRow("key code") << QByteArray("- key: 5\n- key: 255")
                                  << start + QStringList{"KEY 5", "KEY 255"};
        QTest::newRow("send com1") << QByteArray("- send: {port: com1, text: OUT 2 ON}")
                                   << start + QStringList{"SEND 0 OUT 2 ON"};
        // An empty text still makes a call. The expected entry ends in a blank because callLog()
        // puts one between the port number and the text.
        QTest::newRow("send com2, empty text")
            << QByteArray("- send: {port: com2, text: \"\"}") << start + QStringList{"SEND 1 "};
        QTest::newRow("send int") << QByteArray("- send: {port: int, text: \"VERSION?\"}")
                                  << start + QStringList{"SEND 2 VERSION?"};
        // Input n is bit n-1, and each step replaces the whole set: [1, 3] gives 1 + 4 = 5, [4]
        // gives 8 without the earlier inputs, and [] gives 0.
        QTest::newRow("inputs") << QByteArray("- inputs: [1, 3]\n- inputs: [4]\n- inputs: []")
                                << start + QStringList{"PINS 5", "PINS 8", "PINS 0"};
        // A wait makes no call of its own, so only the key typed after it shows.
        QTest::newRow("wait") << QByteArray("- wait: 50ms\n- type: x")
                              << start + QStringList{"KEY 120"};
    }
    void steps()
    {
        QFETCH(QByteArray, steps);
        QFETCH(QStringList, calls);
        Run run;
        // The rows hold just the list items; the "steps:" line in front makes them a whole
        // scenario.
        QCOMPARE(run.play(scenarioFrom("steps:\n" + steps)), Outcome::Passed);
        QCOMPARE(callLog(), calls);
    }

    void waitWaitsItsTime_data()
    {
        QTest::addColumn<QByteArray>("duration");
        QTest::addColumn<int>("milliseconds");
        QTest::newRow("ms") << QByteArray("250ms") << 250;
        QTest::newRow("s") << QByteArray("2s") << 2000;
        QTest::newRow("fraction of s") << QByteArray("0.5s") << 500;
        QTest::newRow("none") << QByteArray("0ms") << 0;
    }
    void waitWaitsItsTime()
    {
        QFETCH(QByteArray, duration);
        QFETCH(int, milliseconds);
        // With one millisecond per tick the end can be checked exactly; with longer ticks it would
        // be rounded up to the next tick.
        Run run(1);
        QCOMPARE(run.play(scenarioFrom("steps:\n- wait: " + duration)), Outcome::Passed);
        // Started at the first tick, ended at the first tick that many ms later.
        QCOMPARE(run.player.elapsed(), milliseconds + 1);
    }

    // The rows share one screen and differ in what they expect of it. Most come in pairs, one that
    // holds and one that misses narrowly, so a check that accepts too much shows up as well as one
    // that accepts too little.
    void expectations_data()
    {
        QTest::addColumn<Screen>("screen");
        QTest::addColumn<QByteArray>("steps");
        QTest::addColumn<Outcome>("outcome");
        Screen s;
        // Rows 0 and 3 end in blanks so that the rows below can tell how these are treated; row 1
        // is empty.
        s.lines = {"Tavrik T4 Terminal  ", "", "ready", "> hello   "};
        // The cell right after "> hello", whose seven characters take columns 0 to 6.
        s.column = 7;
        s.row = 3;
        // The sum is 0x8B. The bits of out1 (0x04) and relay1 (0x40) stay clear for the rows that
        // expect a lamp to be off.
        s.status = 0x01 | 0x02 | 0x08 | 0x80; // online, cursor, out2, relay2
        // com1 gets two lines in one snapshot, which the rows on line order need. com2 gets none,
        // which is not the same as one empty line.
        s.ports = {"hello\r\nOK", "", "START 1.0"};
        const auto passes = Outcome::Passed;
        const auto fails = Outcome::Failed;

        QTest::newRow("display equals, trailing blanks left out")
            << s << QByteArray("- expect: {display: {line: 3, equals: \"> hello\"}}") << passes;
        QTest::newRow("display equals, other text")
            << s << QByteArray("- expect: {display: {line: 3, equals: \"> hell\"}}") << fails;
        // Blanks are taken off the display's line but not off the expected text, so a text that
        // ends in a blank cannot equal a line.
        QTest::newRow("display equals with the trailing blanks")
            << s << QByteArray("- expect: {display: {line: 3, equals: \"> hello \"}}") << fails;
        QTest::newRow("display equals an empty line")
            << s << QByteArray("- expect: {display: {line: 1, equals: \"\"}}") << passes;
        QTest::newRow("display contains")
            << s << QByteArray("- expect: {display: {line: 0, contains: T4}}") << passes;
        QTest::newRow("display contains, not there")
            << s << QByteArray("- expect: {display: {line: 0, contains: T5}}") << fails;
        QTest::newRow("display matches")
            << s << QByteArray("- expect: {display: {line: 3, matches: \"^> h.*o$\"}}") << passes;
        // The line does contain "hello", but at column 2, so this fails only if ^ means the start
        // of the line.
        QTest::newRow("display matches, anchored, not at the start")
            << s << QByteArray("- expect: {display: {line: 3, matches: \"^hello\"}}") << fails;
        // Without "line" it is enough that one of the four rows matches, here row 2.
        QTest::newRow("display, any line")
            << s << QByteArray("- expect: {display: {equals: ready}}") << passes;
        QTest::newRow("display, no line")
            << s << QByteArray("- expect: {display: {equals: steady}}") << fails;
        // In a list each entry is tested on its own line and all have to hold; the next row breaks
        // one of the two.
        QTest::newRow("display, two lines in a list")
            << s
            << QByteArray(
                   "- expect: {display: [{line: 2, equals: ready}, {line: 0, contains: Tavrik}]}")
            << passes;
        QTest::newRow("display, one of two lines wrong")
            << s
            << QByteArray("- expect: {display: [{line: 2, equals: ready}, {line: 0, contains: x}]}")
            << fails;
        QTest::newRow("lamps on and off")
            << s
            << QByteArray(
                   "- expect: {lamp: {online: on, out2: on, relay2: on, out1: off, relay1: off}}")
            << passes;
        QTest::newRow("lamp off expected on")
            << s << QByteArray("- expect: {lamp: {out1: on}}") << fails;
        QTest::newRow("lamp on expected off")
            << s << QByteArray("- expect: {lamp: {online: off}}") << fails;
        // "OK" is the second line com1 got. The expectation looks through the new lines one by one
        // and passes over "hello".
        QTest::newRow("port equals")
            << s << QByteArray("- expect: {port: {com1: {equals: OK}}}") << passes;
        QTest::newRow("port contains, matches")
            << s
            << QByteArray(
                   "- expect: {port: {com1: {contains: ell}, int: {matches: \"^START [0-9.]+$\"}}}")
            << passes;
        QTest::newRow("port without that line")
            << s << QByteArray("- expect: {port: {com1: {equals: ERR}}}") << fails;
        // An empty "contains" would hold for whatever line there is, so this can fail only because
        // com2 has no line to test.
        QTest::newRow("port with no line at all")
            << s << QByteArray("- expect: {port: {com2: {contains: \"\"}}}") << fails;
        QTest::newRow("port lines in order")
            << s
            << QByteArray("- expect: {port: {com1: {equals: hello}}}\n"
                          "- expect: {port: {com1: {equals: OK}}}")
            << passes;
        // A match moves the port's mark past the matched line. After the first "OK" nothing is
        // left on com1, and the second expectation waits until its time is up.
        QTest::newRow("a line is not matched twice")
            << s
            << QByteArray("- expect: {port: {com1: {equals: OK}}}\n"
                          "- expect: {port: {com1: {equals: OK}}}")
            << fails;
        // The mark moves past the lines before the match too: matching "OK" at position 1 gives up
        // "hello" at position 0.
        QTest::newRow("lines before a match are passed")
            << s
            << QByteArray("- expect: {port: {com1: {equals: OK}}}\n"
                          "- expect: {port: {com1: {equals: hello}}}")
            << fails;
        // Each port has its own mark, so a match on int does not use up lines of com1.
        QTest::newRow("another port's match leaves com1 alone")
            << s
            << QByteArray("- expect: {port: {int: {contains: START}}}\n"
                          "- expect: {port: {com1: {equals: hello}}}")
            << passes;
        QTest::newRow("cursor") << s
                                << QByteArray(
                                       "- expect: {cursor: {row: 3, column: 7, shown: true}}")
                                << passes;
        // A key that is left out is not checked; the column could be anything here.
        QTest::newRow("cursor, row only")
            << s << QByteArray("- expect: {cursor: {row: 3}}") << passes;
        QTest::newRow("cursor, other column")
            << s << QByteArray("- expect: {cursor: {row: 3, column: 6}}") << fails;
        QTest::newRow("cursor, hidden expected")
            << s << QByteArray("- expect: {cursor: {shown: false}}") << fails;
        QTest::newRow("all parts hold")
            << s
            << QByteArray("- expect: {display: {line: 2, equals: ready}, lamp: {out2: on}, "
                          "port: {com1: {equals: OK}}, cursor: {column: 7}}")
            << passes;
        // Three parts hold and only out2, which is on, is wrong. One failing part fails the whole
        // expectation.
        QTest::newRow("one part of four fails")
            << s
            << QByteArray("- expect: {display: {line: 2, equals: ready}, lamp: {out2: off}, "
                          "port: {com1: {equals: OK}}, cursor: {column: 7}}")
            << fails;
    }
    void expectations()
    {
        QFETCH(Screen, screen);
        QFETCH(QByteArray, steps);
        QFETCH(Outcome, outcome);
        // The port texts are handed out once, so they have to be in place before the first tick
        // takes its snapshot.
        screen.apply();
        Run run;
        QCOMPARE(run.play(scenarioFrom("steps:\n" + steps)), outcome);
        if (outcome == Outcome::Failed) {
            QVERIFY(run.player.report().startsWith("FAIL t.yaml:"));
            // Failed once its default second was up, not before.
            QVERIFY(run.player.elapsed() >= 1000);
            // The first check comes with the tick at 10 ms, so the second is up at 1010 ms. The
            // limit of 1020 ms leaves one tick of room.
            QVERIFY(run.player.elapsed() <= 1000 + 2 * run.step);
        } else {
            QVERIFY(run.player.report().isEmpty());
        }
    }

    // An expectation is checked every tick until it holds: a lamp that comes on later counts.
    void expectationWaitsWithinItsTime_data()
    {
        QTest::addColumn<QByteArray>("within");
        // The lamp is lit just before the tick with this index, counted from 0. At 10 ms per tick,
        // 40 means that the snapshot at 410 ms is the first to show it.
        QTest::addColumn<int>("lampOnAfterTicks");
        QTest::addColumn<Outcome>("outcome");
        // The first check is at 10 ms, so 500ms runs out at 510 ms: a lamp shown at 410 ms is in
        // time, one shown at 610 ms is not.
        QTest::newRow("in time") << QByteArray("500ms") << 40 << Outcome::Passed;
        QTest::newRow("too late") << QByteArray("500ms") << 60 << Outcome::Failed;
        // An empty "within" leaves the key out, so the default of one second runs out at 1010 ms:
        // 90 gives 910 ms, 110 gives 1110 ms.
        QTest::newRow("default 1s, in time") << QByteArray() << 90 << Outcome::Passed;
        QTest::newRow("default 1s, too late") << QByteArray() << 110 << Outcome::Failed;
        // The lamp is lit for the second tick, but with 0ms the first check has already decided.
        QTest::newRow("0ms: only the first check") << QByteArray("0ms") << 1 << Outcome::Failed;
    }
    void expectationWaitsWithinItsTime()
    {
        QFETCH(QByteArray, within);
        QFETCH(int, lampOnAfterTicks);
        QFETCH(Outcome, outcome);
        Run run(10);
        QByteArray step = "- expect: {lamp: {out4: on}";
        // "within" belongs to the expect mapping, beside "lamp", so it has to go in before the
        // closing brace that is added below.
        if (!within.isEmpty())
            step += ", within: " + within;
        run.player.play(scenarioFrom("steps:\n" + step + "}"));
        // Only the loop below may tick. With the player's own timer running, the tick index would
        // no longer say when the lamp comes on.
        run.player.timer().stop();
        for (int tick = 0; tick < 1000 && run.player.running(); ++tick) {
            // Done before the tick, so that this tick's snapshot already shows the lamp. 0x20 is
            // the bit of out4.
            if (tick == lampOnAfterTicks)
                standin::setStatus(0x20);
            run.now += run.step;
            run.player.tick();
        }
        QCOMPARE(run.player.outcome(), outcome);
    }

    void scenarioTimeout()
    {
        Run run(10);
        const Scenario scenario = scenarioFrom("timeout: 300ms\n"
                                               "steps:\n"
                                               "- type: a\n"
                                               "- wait: 2s\n"
                                               "- type: b\n");
        QCOMPARE(run.play(scenario), Outcome::TimedOut);
        // Ended in the tick at which the timeout was reached, not the one after it.
        QCOMPARE(run.player.elapsed(), 300);
        // 30 ticks of 10 ms are exactly the 300 ms of the timeout.
        QCOMPARE(run.player.ticks(), 30);
        QVERIFY(run.player.report().startsWith(
            "FAIL t.yaml:4: t.yaml: the scenario ran out of time (timeout 300ms)\n"
            "  step 2 of 3, line 4: {wait: 2s}\n"));
        // The step after it never ran.
        QCOMPARE(callLog(), (QStringList{"PINS 0", "INIT 0", "KEY 97"}));
    }

    // Everything handed over before an expectation is in the snapshot it is checked against;
    // steps that need no waiting share ticks.
    void ticksOfStepsThatNeedNoWaiting()
    {
        standin::setStatus(0x01);
        Run run;
        // The actions stand between expectations on purpose: an expectation right after an action
        // cannot use the snapshot taken before it, while two in a row can share one.
        const Scenario scenario = scenarioFrom("steps:\n"
                                               "- expect: {lamp: {online: on}}\n"
                                               "- expect: {lamp: {out1: off}}\n"
                                               "- type: a\n"
                                               "- send: {port: com1, text: x}\n"
                                               "- expect: {lamp: {online: on}}\n"
                                               "- inputs: [2]\n"
                                               "- expect: {lamp: {online: on}}\n"
                                               "- expect: {lamp: {online: on}}\n");
        QCOMPARE(run.play(scenario), Outcome::Passed);
        // Tick 1 checks the first two expectations, then types and sends. Tick 2 checks the third
        // and sets the inputs. Tick 3 checks the last two on one snapshot.
        QCOMPARE(run.player.ticks(), 3);
        QCOMPARE(callLog(true), (QStringList{"PINS 0", "INIT 0", "DATA", "KEY 97", "SEND 0 x",
                                             "DATA", "PINS 2", "DATA"}));
    }

    // In virtual time the clock starts at the scenario's clock before the terminal starts,
    // after the inputs went off (so that the application of a scenario before sees nothing of
    // this one's clock), and each tick advances it by exactly 1 ms; wait and within count
    // those milliseconds.
    void virtualTime()
    {
        clockCalls.clear();
        standin::setStatus(0x01);
        Player player;
        player.useVirtualTime(recordClock);
        const Scenario scenario = scenarioFrom("clock: 2026-03-01T12:00:00\n"
                                               "timeout: 61s\n"
                                               "steps:\n"
                                               "- wait: 60s\n"
                                               "- type: a\n"
                                               "- expect: {lamp: {out1: on}, within: 250ms}\n");
        QVERIFY(playOnEventLoop(player, scenario));
        QCOMPARE(player.outcome(), Outcome::Failed);
        QVERIFY2(player.summary().endsWith("did not hold within 250ms"),
                 qPrintable(player.summary()));
        const qint64 start = QDateTime(QDate(2026, 3, 1), QTime(12, 0)).toMSecsSinceEpoch();
        QCOMPARE(clockCalls.front().moment, start);
        QCOMPARE(clockCalls.front().callsBefore, 1u); // PINS 0, then the clock, then INIT 0
        // The wait starts at tick 1 and ends 60000 ticks later, the typed key's snapshot comes
        // a tick after, and the expectation fails 250 ticks after its first check.
        QCOMPARE(player.ticks(), 60252);
        QCOMPARE(player.elapsed(), 60252);
        QCOMPARE(qint64(clockCalls.size()), player.ticks() + 1);
        for (std::size_t i = 0; i < clockCalls.size(); ++i)
            QCOMPARE(clockCalls[i].moment, start + qint64(i));
        QCOMPARE(player.wallClock(), start + 60252);
        QCOMPARE(callLog(), (QStringList{"PINS 0", "INIT 0", "KEY 97"}));
    }

    // In virtual time with the next-due extension, a tick after which nothing is due, nothing
    // was handed over and no step waits for anything sooner jumps to the earliest of those
    // moments: the same outcome at the same moment, in fewer ticks.
    void virtualTimeSkip_data()
    {
        QTest::addColumn<qint64>("due");
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QList<qint64>>("moments");
        QTest::newRow("a wait, to its end")
            << qint64(1000) << QByteArray("steps:\n- wait: 2500ms\n") << int(Outcome::Passed)
            << QList<qint64>{1, 1000, 2000, 2501};
        QTest::newRow("a key's snapshot a tick after it, then the wait")
            << qint64(1000) << QByteArray("steps:\n- type: a\n- wait: 700ms\n")
            << int(Outcome::Passed) << QList<qint64>{1, 2, 701};
        QTest::newRow("the last key's snapshot")
            << qint64(1000) << QByteArray("steps:\n- wait: 1500ms\n- type: a\n")
            << int(Outcome::Passed) << QList<qint64>{1, 1000, 1501, 1502};
        QTest::newRow("an expectation to its within")
            << qint64(1000)
            << QByteArray("steps:\n- wait: 2500ms\n- type: a\n"
                          "- expect: {lamp: {out1: on}, within: 250ms}\n")
            << int(Outcome::Failed) << QList<qint64>{1, 1000, 2000, 2501, 2502, 2752};
        QTest::newRow("the scenario's timeout")
            << qint64(1000) << QByteArray("timeout: 1800ms\nsteps:\n- wait: 5s\n")
            << int(Outcome::TimedOut) << QList<qint64>{1, 1000, 1800};
        QTest::newRow("due every 300 ms")
            << qint64(300) << QByteArray("steps:\n- wait: 1s\n") << int(Outcome::Passed)
            << QList<qint64>{1, 300, 600, 900, 1001};
        QTest::newRow("due now: every tick")
            << qint64(0) << QByteArray("steps:\n- wait: 5ms\n") << int(Outcome::Passed)
            << QList<qint64>{1, 2, 3, 4, 5, 6};
        QTest::newRow("nothing due: a tick a second at least")
            << qint64(-1) << QByteArray("steps:\n- wait: 2500ms\n") << int(Outcome::Passed)
            << QList<qint64>{1, 1001, 2001, 2501};
        QTest::newRow("due far ahead: a tick a second at least")
            << qint64(1000000000000) << QByteArray("steps:\n- wait: 2500ms\n")
            << int(Outcome::Passed) << QList<qint64>{1, 1001, 2001, 2501};
    }

    void virtualTimeSkip()
    {
        QFETCH(qint64, due);
        QFETCH(QByteArray, scenario);
        clockCalls.clear();
        duePeriod = due;
        Player player;
        player.useVirtualTime(recordClock);
        player.useNextDue(fakeNextDue);
        QVERIFY(playOnEventLoop(player, scenarioFrom(scenario)));
        QTEST(int(player.outcome()), "outcome");
        QTEST(tickMoments(), "moments");
        QCOMPARE(player.elapsed(), tickMoments().back());
        QCOMPARE(player.ticks(), tickMoments().size());
    }

    // Serving with a fast start: the terminal is switched on a second before the moment of
    // the start and ticked to it in virtual time, jumping over what has nothing due.
    void fastStartReplay_data()
    {
        QTest::addColumn<bool>("nextDue");
        QTest::addColumn<QList<qint64>>("moments"); // from the switching on
        QList<qint64> everyTick;
        for (qint64 t = 1; t <= 1000; ++t)
            everyTick << t;
        QTest::newRow("tick by tick") << false << everyTick;
        QTest::newRow("due every 300 ms") << true << QList<qint64>{1, 300, 600, 900, 1000};
    }

    void fastStartReplay()
    {
        QFETCH(bool, nextDue);
        clockCalls.clear();
        duePeriod = 300;
        standin::setStatus(0x01);
        Player player;
        player.useFastStart(recordClock);
        if (nextDue)
            player.useNextDue(fakeNextDue);
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        player.serve();
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        player.timer().stop();
        QTEST(tickMoments(), "moments");
        // Switched on a second before the start, before InitEmulator.
        QCOMPARE(clockCalls.front().callsBefore, 0u);
        QCOMPARE(standin::calls(standin::Call::Init).size(), 1u);
        const qint64 moment = clockCalls.front().moment + 1000;
        QVERIFY(before <= moment && moment <= after);
        // Then the clock follows the machine's, never back.
        QTest::qWait(20);
        player.tick();
        QVERIFY(clockCalls.back().moment >= moment + 19);
        // (Within the millisecond that two clocks read at different moments may differ by.)
        QVERIFY(clockCalls.back().moment <= QDateTime::currentMSecsSinceEpoch() + 1);
    }

    // A scenario that would take longer than the real-time guard allows ends as making no
    // progress, with where it was in virtual time.
    void virtualTimeGuard()
    {
        Player player;
        player.useVirtualTime(recordClock);
        // The wait needs 86 million ticks, which cannot be done in one millisecond of real time,
        // so the guard is certain to end it.
        player.setMaxRealTime(Milliseconds(1));
        // The timeout is longer than the wait, so the scenario's own limit cannot be what ends
        // this run.
        QVERIFY(playOnEventLoop(player, scenarioFrom("timeout: 86400s\nsteps:\n- wait: 86000s\n")));
        // The outcome is the same as for the scenario's own timeout; only the summary tells the
        // two apart.
        QCOMPARE(player.outcome(), Outcome::TimedOut);
        QVERIFY2(player.summary().contains(": made no progress: still running after 1ms of "
                                           "real time (--max-real-time) at "),
                 qPrintable(player.summary()));
        QVERIFY(player.elapsed() < 86000000);
    }

    void eachScenarioStartsAFreshTerminal()
    {
        // One Run for both scenarios, since the test is about what a second play() on the same
        // player still knows.
        Run run;
        // Handed out once, in the first scenario's snapshot. In the second, the expectation could
        // hold only on a line kept from before.
        standin::setPort(0, "left over", PortMode::Once);
        QCOMPARE(run.play(scenarioFrom("steps:\n- expect: {port: {com1: {equals: left over}}}")),
                 Outcome::Passed);
        // The lines of the scenario before are gone.
        QCOMPARE(run.play(scenarioFrom("steps:\n- expect: {port: {com1: {equals: left over}}}")),
                 Outcome::Failed);
        // The library was initialised again for the second scenario; clearing the player's own
        // lines would not be enough.
        QCOMPARE(standin::calls(standin::Call::Init).size(), 2u);
    }

    void sendIsHandedToTheLinks()
    {
        Run run;
        QStringList sent;
        // The callback gets the port's number and the text as bytes, with com2 as 1, the same
        // numbers the library is given.
        run.player.setSent([&](int port, std::string_view text) {
            sent << QStringLiteral("%1 %2").arg(port).arg(
                QString::fromLatin1(text.data(), qsizetype(text.size())));
        });
        QCOMPARE(run.play(scenarioFrom("steps:\n- send: {port: com2, text: abc}")),
                 Outcome::Passed);
        QCOMPARE(sent, QStringList{"1 abc"});
    }

    // A library that breaks the display's promises gets the window's treatment.
    void brokenLibrary_data()
    {
        QTest::addColumn<Screen>("screen");
        QTest::addColumn<QByteArray>("steps");
        QTest::addColumn<Outcome>("outcome");
        Screen s;
        // Row 0 takes up all 26 bytes and leaves no room for a NUL. The literal of row 1 is split
        // because "\x01c" would be read as one hexadecimal escape. Row 2 holds the code page 1250
        // bytes of ŠšČč.
        s.lines = {QByteArray(26, 'x'),
                   "a\tb\x01"
                   "c\r\n",
                   "\x8A\x9A\xC8\xE8", "abc"};
        QTest::newRow("line filling its buffer without NUL")
            << s << QByteArray("- expect: {display: {line: 0, equals: xxxxxxxxxxxxxxxxxxxxxxxxxx}}")
            << Outcome::Passed;
        // The tab and byte 1 turn into blanks between the letters. CR and LF do too, but these are
        // at the end, where blanks are left out: "a b c".
        QTest::newRow("control characters show as blanks")
            << s << QByteArray("- expect: {display: {line: 1, equals: \"a b c\"}}")
            << Outcome::Passed;
        QTest::newRow("code page 1250 on the display")
            << s << QByteArray("- expect: {display: {line: 2, equals: \"ŠšČč\"}}")
            << Outcome::Passed;
        // A copy with the lines unchanged, so that only the cursor and the status differ from the
        // rows above.
        Screen outside = s;
        outside.column = 300;
        outside.row = -2;
        outside.status = 0x02;
        QTest::newRow("cursor outside the display never matches a cell")
            << outside << QByteArray("- expect: {cursor: {row: 3}}") << Outcome::Failed;
        // Whether the cursor is shown depends on its status bit alone, not on its position.
        QTest::newRow("cursor outside the display, shown")
            << outside << QByteArray("- expect: {cursor: {shown: true}}") << Outcome::Passed;
        Screen ports;
        // com1 fills its whole buffer, so its text ends at the buffer's size and not at a NUL. The
        // literal for com2 is split for the same reason as the one above.
        ports.ports = {QByteArray(EMUL_PORT_BUF_SIZE, 'z'),
                       "a\x01"
                       "b",
                       "p\r\n"};
        // The three counts add up to 1000 + 1000 + 48 = 2048, the buffer's size, and the anchors
        // allow not one character more or less.
        QTest::newRow("port buffer without NUL")
            << ports << QByteArray("- expect: {port: {com1: {matches: \"^z{1000}z{1000}z{48}$\"}}}")
            << Outcome::Passed;
        // Unlike on the display, a control byte in a port line stays as it is and can be expected
        // with an escape.
        QTest::newRow("control bytes in a port line")
            << ports << QByteArray("- expect: {port: {com2: {equals: \"a\\x01b\"}}}")
            << Outcome::Passed;
        // "p" and CR LF make two lines, "p" and an empty one. The second expectation can only hold
        // on that empty line, as "p" is already matched.
        QTest::newRow("a trailing line end gives an empty line, as in the log")
            << ports
            << QByteArray(
                   "- expect: {port: {int: {equals: p}}}\n- expect: {port: {int: {equals: \"\"}}}")
            << Outcome::Passed;
    }
    void brokenLibrary()
    {
        QFETCH(Screen, screen);
        QFETCH(QByteArray, steps);
        QFETCH(Outcome, outcome);
        screen.apply();
        Run run;
        QCOMPARE(run.play(scenarioFrom("steps:\n" + steps)), outcome);
    }

    // What a failed port part and a cursor outside the display look like in the report.
    void reportOfPortsAndCursor()
    {
        // Four lines in one snapshot; the last has no line end and still counts.
        standin::setPort(0, "one\r\ntwo\r\nthree\x07\r\nfour", PortMode::Once);
        standin::setCursor(300, -2);
        standin::setStatus(0x02);
        Run run;
        // The first expectation takes "one", so the second starts with three new lines. All three
        // of its parts fail, and each must give its own pair of "expected" and "seen".
        QCOMPARE(
            run.play(scenarioFrom("steps:\n"
                                  "- expect: {port: {com1: {equals: one}}}\n"
                                  "- expect: {port: {com1: {equals: five}, com2: {equals: x}}, "
                                  "cursor: {row: 3}}\n")),
            Outcome::Failed);
        const QStringList report = run.player.report().split('\n');
        QCOMPARE(
            report.mid(0, 9),
            (QStringList{
                "FAIL t.yaml:3: t.yaml: did not hold within 1s",
                "  step 2 of 2, line 3: {expect: {port: {com1: {equals: five}, com2: {equals: x}}, "
                "cursor: {row: 3}}}",
                "  expected: a new com1 line equals \"five\"",
                "  seen:     3 new lines, none does; the last: \"two\", \"three\\x07\", \"four\"",
                "  expected: a new com2 line equals \"x\"", "  seen:     no new line",
                "  expected: cursor row 3",
                "  seen:     row -2, column 300, shown (outside the display)", "  display:"}));
        QVERIFY(report.contains("  cursor:   row -2, column 300, shown (outside the display)"));
        // This section lists what the port has received, matched lines included, which is why it
        // says 4 where the part above says 3 new lines.
        QVERIFY(report.contains("  com1, the last 4 of 4 lines:"));
        QVERIFY(report.contains("    three\\x07"));
    }

    // What a report quotes is escaped: control characters as \xNN (the scenario's name too, so
    // that it cannot drive the terminal it is printed on), a backslash as \\; each port shows
    // its last ten lines.
    void reportEscapesAndShowsTheLastTenLines()
    {
        QByteArray lines;
        for (int i = 0; i < 10; ++i)
            lines += "l" + QByteArray::number(i) + "\r\n";
        lines += "back\\slash\r\n\x1b[2Jclear";
        standin::setPort(0, lines.toStdString(), PortMode::Once);
        Run run;
        QCOMPARE(run.play(scenarioFrom("name: \"evil \\e[2J\\x9b1m name\"\n"
                                       "steps:\n"
                                       "- expect: {port: {com1: {equals: \"x\\\\y\"}}, "
                                       "within: 50ms, name: \"n\\a\"}\n")),
                 Outcome::Failed);
        const QStringList report = run.player.report().split('\n');
        QCOMPARE(report.value(0),
                 "FAIL t.yaml:3: evil \\x1b[2J\\x9b1m name: did not hold within 50ms");
        QCOMPARE(report.value(2), "  expectation: n\\x07");
        QCOMPARE(report.value(3), "  expected: a new com1 line equals \"x\\\\y\"");
        QCOMPARE(report.value(4), "  seen:     12 new lines, none does; the last: \"l9\", "
                                  "\"back\\\\slash\", \"\\x1b[2Jclear\"");
        const qsizetype com1 = report.indexOf("  com1, the last 10 of 12 lines:");
        QVERIFY2(com1 > 0, qPrintable(run.player.report()));
        QCOMPARE(
            report.mid(com1 + 1, 11),
            (QStringList{"    l2", "    l3", "    l4", "    l5", "    l6", "    l7", "    l8",
                         "    l9", "    back\\\\slash", "    \\x1b[2Jclear", "  com2: no lines"}));
    }

    // A tick tests port lines for a while, then leaves the rest to the next tick; none is
    // skipped. With no time for it, one line per tick.
    void portLinesTestedAcrossTicks()
    {
        standin::setPort(0, "L0\r\nL1\r\nL2\r\nL3\r\nL4\r\nL5\r\nL6\r\nL7\r\nL8\r\nL9",
                         PortMode::Once);
        Run run;
        // No time for testing, yet an expectation still tests one line in each tick; otherwise it
        // would not get anywhere.
        run.player.setWorkPerTick(std::chrono::milliseconds(0));
        // The lines pass through three expectations in order. Had a line been skipped between
        // ticks, the first would match L7 instead of L5, and L6 would then be behind the mark.
        QCOMPARE(run.play(scenarioFrom("steps:\n"
                                       "- expect: {port: {com1: {matches: \"^L[57]$\"}}}\n"
                                       "- expect: {port: {com1: {equals: L6}}}\n"
                                       "- expect: {port: {com1: {equals: L9}}}\n")),
                 Outcome::Passed);
        // L0-L5 in six ticks, L6 in the sixth too (each expectation tests a line), L7-L9 in
        // three more.
        QCOMPARE(run.player.ticks(), 8);
    }

    // An expectation whose time runs out before all lines were tested says so.
    void linesNotTestedInTimeAreReported()
    {
        standin::setPort(0, "a\r\nb\r\nc\r\nd\r\ne", PortMode::Once);
        Run run;
        run.player.setWorkPerTick(std::chrono::milliseconds(0));
        QCOMPARE(
            run.play(scenarioFrom("steps:\n- expect: {port: {com1: {equals: x}}, within: 0ms}")),
            Outcome::Failed);
        QVERIFY2(run.player.report().contains(
                     "  seen:     5 new lines, none of those checked does "
                     "(3 not checked in time); the last: \"c\", \"d\", \"e\"\n"),
                 qPrintable(run.player.report()));
    }

    // Lines no expectation matched are kept up to a limit; past it the oldest go, counted.
    void portHistoryLimit()
    {
        PortHistory history;
        // Nothing is marked as matched, so the history holds up to MaxLines plus KeptForReports
        // lines. The five beyond that push out the five oldest.
        const qint64 total = PortHistory::MaxLines + PortHistory::KeptForReports + 5;
        // Each line's text is its own position, which lets the checks below tell which line they
        // got.
        for (qint64 i = 0; i < total; ++i)
            history.append(QString::number(i));
        QCOMPARE(history.dropped(), 5);
        // The mark stood at 0, on a line that is gone, so it moves up to the oldest line still
        // held.
        QCOMPARE(history.mark(), 5);
        // Positions keep counting from the first line ever appended: dropping lines does not
        // renumber the rest.
        QCOMPARE(history.at(history.mark()), QString("5"));
        QCOMPARE(history.last(1), QStringList{QString::number(total - 1)});
        // Matched lines go, but for the last few kept for reports.
        history.setMark(history.end());
        QCOMPARE(history.end() - history.first(), PortHistory::KeptForReports);
    }

    // A line starting "APP ERROR " on the internal port fails the scenario in the tick that
    // shows it, whatever the step, with the application's message as the headline.
    void applicationErrorFailsAtOnce_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("steps");
        QTest::addColumn<QString>("headline"); // empty: no application error
        const QByteArray typing = "- type: a";
        const QByteArray waiting = "- expect: {lamp: {out1: on}, within: 5s}";
        QTest::newRow("no expectations") << 2 << QByteArray("APP ERROR app.lua:3: boom") << typing
                                         << "FAIL t.yaml:2: t.yaml: application error: "
                                            "app.lua:3: boom";
        QTest::newRow("an expectation waiting")
            << 2 << QByteArray("APP ERROR app.lua:3: boom") << waiting
            << "FAIL t.yaml:2: t.yaml: application error: app.lua:3: boom";
        QTest::newRow("during a wait")
            << 2 << QByteArray("APP ERROR x") << QByteArray("- wait: 10s")
            << "FAIL t.yaml:2: t.yaml: application error: x";
        QTest::newRow("among other trace lines")
            << 2 << QByteArray("APP RELOAD app.lua\r\nAPP ERROR app.lua:1: bad\r\nKEY 97")
            << waiting << "FAIL t.yaml:2: t.yaml: application error: app.lua:1: bad";
        QTest::newRow("control characters escaped")
            << 2 << QByteArray("APP ERROR a\x1b[2Jb") << typing
            << "FAIL t.yaml:2: t.yaml: application error: a\\x1b[2Jb";
        QTest::newRow("code page 1250 message") << 2 << QByteArray("APP ERROR \x8a\x9a") << typing
                                                << "FAIL t.yaml:2: t.yaml: application error: Šš";
        QTest::newRow("not at the start of the line")
            << 2 << QByteArray("SVC APP ERROR x") << typing << QString();
        QTest::newRow("without its blank") << 2 << QByteArray("APP ERRORS") << typing << QString();
        QTest::newRow("on com1") << 0 << QByteArray("APP ERROR x") << typing << QString();
        QTest::newRow("on com2") << 1 << QByteArray("APP ERROR x") << typing << QString();
    }
    void applicationErrorFailsAtOnce()
    {
        QFETCH(int, port);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, steps);
        QFETCH(QString, headline);
        standin::setPort(port, text.toStdString(), PortMode::Once);
        Run run;
        QSignalSpy failed(&run.player, &Player::applicationFailed);
        const Outcome outcome = run.play(scenarioFrom("steps:\n" + steps));
        if (headline.isEmpty()) {
            QCOMPARE(outcome, Outcome::Passed);
            QCOMPARE(failed.size(), 0);
            return;
        }
        QCOMPARE(outcome, Outcome::Failed);
        QCOMPARE(run.player.ticks(), 1);
        QCOMPARE(run.player.summary(), headline);
        QCOMPARE(failed.size(), 1);
        QVERIFY(text.contains(failed.at(0).at(0).toByteArray()));
        // The report still shows the terminal as it was.
        QVERIFY(run.player.report().contains("  int, the last"));
    }

    // What the last step handed over gets a snapshot before the scenario passes: an
    // application that fails on the last key fails the scenario.
    void lastActionGetsItsSnapshot()
    {
        Run run;
        run.player.play(scenarioFrom("steps:\n- type: a\n"));
        run.player.timer().stop();
        // This tick takes its snapshot first and then types the key, so the snapshot cannot show
        // what the key caused.
        run.player.tick();
        // No step is left, but the player must go on for one more snapshot.
        QVERIFY(run.player.running());
        // Set only after the key was handed over, as an application that fails on that key would
        // do it.
        standin::setPort(2, "APP ERROR app.lua:9: on key", PortMode::Once);
        run.player.tick();
        QCOMPARE(run.player.outcome(), Outcome::Failed);
        QCOMPARE(run.player.summary(),
                 QString("FAIL t.yaml:2: t.yaml: application error: app.lua:9: on key"));
    }

    // Serving: an application error is announced every time one is traced, and the first
    // snapshot with the Online bit is announced once.
    void servingAnnouncesErrorsAndOnline()
    {
        Run run;
        QSignalSpy failed(&run.player, &Player::applicationFailed);
        QSignalSpy online(&run.player, &Player::cameOnline);
        run.player.serve();
        run.player.timer().stop();
        // 0x02 is the cursor bit and does not count as online; the third tick, with 0x01, is the
        // first that does. After that the bit goes off and comes back.
        const int statuses[] = {0, 0x02, 0x01, 0x03, 0, 0x01};
        // The count stays at 1 when the bit returns in the last tick: online is announced once per
        // start.
        const int onlineAfter[] = {0, 0, 1, 1, 1, 1};
        for (int i = 0; i < 6; ++i) {
            standin::setStatus(statuses[i]);
            run.player.tick();
            QCOMPARE(online.size(), onlineAfter[i]);
        }
        // Traced once but followed by two ticks, so an announcement repeated per tick instead of
        // per line would give a third signal.
        standin::setPort(2, "APP ERROR first", PortMode::Once);
        run.player.tick();
        run.player.tick();
        standin::setPort(2, "APP ERROR second", PortMode::Once);
        run.player.tick();
        QCOMPARE(failed.size(), 2);
        QCOMPARE(failed.at(0).at(0).toByteArray(), QByteArray("first"));
        QCOMPARE(failed.at(1).at(0).toByteArray(), QByteArray("second"));
        // When serving, an application error is announced but does not end the run.
        QVERIFY(run.player.running());
        // A new start announces Online again.
        run.player.stop();
        run.player.serve();
        run.player.timer().stop();
        // The status is still 0x01 from the loop above, so the first tick after the new start
        // announces it.
        run.player.tick();
        QCOMPARE(online.size(), 2);
    }

    // What the player keeps of the ports' lines: nothing when serving, the last few for
    // reports when no step still to come expects the port, and every unmatched line (up to
    // the bounds) while one does.
    void portLinesKept_data()
    {
        QTest::addColumn<bool>("serve");
        QTest::addColumn<QByteArray>("steps");
        QTest::addColumn<qint64>("kept");
        const qint64 ticks = 50;
        QTest::newRow("serving") << true << QByteArray() << qint64(0);
        QTest::newRow("no step expects com2")
            << false << QByteArray("- wait: 10s\n- expect: {port: {com1: {equals: x}}}")
            << PortHistory::KeptForReports;
        QTest::newRow("a later step expects com2")
            << false << QByteArray("- wait: 10s\n- expect: {port: {com2: {equals: x}}}") << ticks;
        QTest::newRow("the step expecting com2 is passed")
            << false << QByteArray("- expect: {port: {com2: {contains: line}}}\n- wait: 10s")
            << PortHistory::KeptForReports;
    }
    void portLinesKept()
    {
        QFETCH(bool, serve);
        QFETCH(QByteArray, steps);
        QFETCH(qint64, kept);
        standin::setPort(1, std::string(2000, 'l') + "line", PortMode::Every);
        Run run;
        if (serve)
            run.player.serve();
        else
            run.player.play(scenarioFrom("steps:\n" + steps));
        run.player.timer().stop();
        for (int i = 0; i < 50; ++i) {
            run.now += run.step;
            run.player.tick();
        }
        QVERIFY(run.player.running());
        const PortHistory &com2 = run.player.state().port(1);
        QCOMPARE(com2.end() - com2.first(), kept);
        QCOMPARE(com2.characters(), kept * 2004);
    }

    // Unmatched lines are bounded in characters as well as in lines: at the bound all stay,
    // one character over it the oldest goes, counted.
    void portHistoryCharacterBound_data()
    {
        QTest::addColumn<qint64>("overBy");
        QTest::addColumn<qint64>("dropped");
        QTest::newRow("at the bound") << qint64(0) << qint64(0);
        QTest::newRow("just under") << qint64(-1) << qint64(0);
        QTest::newRow("just over") << qint64(1) << qint64(1);
    }
    void portHistoryCharacterBound()
    {
        QFETCH(qint64, overBy);
        QFETCH(qint64, dropped);
        const qint64 lineLength = 2048;
        // The rows sit exactly at the bound and one character to either side of it only while
        // MaxCharacters is a multiple of 2048.
        const qint64 lines = PortHistory::MaxCharacters / lineLength;
        PortHistory history;
        for (qint64 i = 0; i < lines - 1; ++i)
            history.append(QString(lineLength, u'a'));
        // The last line alone carries the difference: 2047, 2048 or 2049 characters.
        history.append(QString(lineLength + overBy, u'b'));
        QCOMPARE(history.dropped(), dropped);
        QCOMPARE(history.end() - history.first(), lines - dropped);
        // A line is dropped whole: one character too many costs the oldest line's 2048, not just
        // the one.
        QCOMPARE(history.characters(), lines * lineLength + overBy - dropped * lineLength);
        QCOMPARE(history.mark(), dropped);
    }

    // A buffer the library leaves unwritten is handed out again, as the window logs it again.
    void portBufferLeftAloneCountsAgain()
    {
        standin::setPort(1, "again", PortMode::Every);
        Run run;
        run.player.play(scenarioFrom("steps:\n- wait: 1s"));
        run.player.timer().stop();
        run.player.tick();
        // In this mode the text is not written, so "ignored" must not appear; the player's buffer
        // still holds "again" from the first tick.
        standin::setPort(1, "ignored", PortMode::LeaveAlone);
        run.player.tick();
        run.player.tick();
        // Asked for ten lines, last() gives the three there are, one per tick.
        QCOMPARE(run.player.state().port(1).last(10), (QStringList{"again", "again", "again"}));
    }

    // A port line as long as a snapshot allows, against a pattern that makes a backtracking
    // matcher recurse once per character: decided, without running out of stack.
    void longLinesAgainstRegularExpressions()
    {
        // Handed out in every snapshot because both scenarios below need it, and the second starts
        // without the lines of the first.
        standin::setPort(0, std::string(EMUL_PORT_BUF_SIZE, 'a'), PortMode::Every);
        Run run;
        // There is no "c" in the line, so a matcher has to try it from end to end before it can
        // say no.
        QCOMPARE(run.play(scenarioFrom(
                     "steps:\n- expect: {port: {com1: {matches: \"(a|b)*c\"}}, within: 50ms}")),
                 Outcome::Failed);
        QCOMPARE(
            run.play(scenarioFrom("steps:\n- expect: {port: {com1: {matches: \"^(a|b)*$\"}}}")),
            Outcome::Passed);
    }

    // Searching through the whole-text match gives what std::regex_search gives.
    void matchesIsASearch_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("text");
        // Chosen for where a search and a whole-text match differ: one or both anchors missing, an
        // empty match, alternatives at the top level, a word boundary and a group.
        const QStringList patterns = {"^ab", "b",     "c$",     "^abc$",    "^$",
                                      "a|x", "\\bbc", "[0-9]+", "(?:ab)+c", "^(a|b)*"};
        // The empty text and the one with a line feed inside are the edge cases, for the anchors
        // above all.
        const QStringList texts = {"abc", "", "xabc", "ab\nc", "123", "bc"};
        for (const QString &p : patterns)
            for (const QString &t : texts)
                QTest::newRow(qPrintable(p + " in " + t)) << p << t;
    }
    void matchesIsASearch()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, text);
        QString error;
        const auto matcher = TextMatcher::make(TextMatcher::Matches, pattern, &error);
        QVERIFY2(matcher, qPrintable(error));
        // std::regex_search is the reference, so no expected results are written out here. Wide
        // strings keep one character per element.
        const bool expected =
            std::regex_search(text.toStdWString(), std::wregex(pattern.toStdWString()));
        QCOMPARE(matcher->test(text), expected);
    }
};

// Makes a program with an event loop but no GUI, which is enough for the timers and signals used
// here, so the tests run without a display.
QTEST_GUILESS_MAIN(PlayerTest)
#include "tst_player.moc"
