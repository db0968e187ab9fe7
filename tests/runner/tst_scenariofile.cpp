// Scenario files: what a valid file turns into, and the exact message for each kind of
// mistake, with its line and column.
#include "inputfile.h"
#include "runnerfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#ifdef Q_OS_UNIX
#include <ctime>
#include <sys/stat.h>
#endif

// Feeds scenario text to parseScenario, and real files to loadScenario, and checks the two parts
// of the result: the optional scenario and the list of errors. Most checks are table-driven: Qt
// Test runs a slot whose name ends in _data first, then calls the slot without that ending once
// per row, which fetches its columns by name. The class has no fields, so slots share no data of
// their own. The time zone is the exception: it belongs to the whole process, so clockRange puts
// it back before it checks anything.
class ScenarioFileTest : public QObject
{
    Q_OBJECT

private slots:
    // One file with most kinds of step, checked field by field. The expected values follow from
    // the text below, so adding or moving a line there also shifts the line numbers checked
    // further down.
    void validFile()
    {
        const ParsedScenario parsed =
            parseScenario("dir/first.yaml", "# a comment\n"
                                            "timeout: 1.5s\n"
                                            "steps:\n"
                                            "  - expect: {lamp: {online: on}, within: 2s}\n"
                                            "  - type: \"hello\"\n"
                                            "  - key: Enter\n"
                                            "  - send: {port: com2, text: \"OUT 2 ON\"}\n"
                                            "  - inputs: [3, 1]\n"
                                            "  - wait: 250ms\n"
                                            "  - expect:\n"
                                            "      name: the display\n"
                                            "      display: {line: 3, matches: \"^> ?$\"}\n"
                                            "      cursor: {row: 3, column: 2, shown: true}\n");
        // This has to come before the dereference below. A failed QVERIFY2 prints the parser's
        // messages and leaves the function, so an empty optional is not read.
        QVERIFY2(parsed.errors.isEmpty(), qPrintable(parsed.errors.join('\n')));
        const Scenario &s = *parsed.scenario;
        // Without a name key the scenario is called after its file, with the folder dropped.
        QCOMPARE(s.name, QString("first.yaml"));
        QCOMPARE(s.timeout.count(), 1500);
        QCOMPARE(s.steps.size(), 7u);
        QCOMPARE(s.steps[0].line, 4);
        QCOMPARE(s.steps[0].expect.within.count(), 2000);
        // The source of a step is kept as one line in flow style, whatever its layout in the file:
        // here the block list item gains braces around its outer mapping.
        QCOMPARE(s.steps[0].source, QString("{expect: {lamp: {online: on}, within: 2s}}"));
        QCOMPARE(s.steps[1].keys, QByteArray("hello"));
        // Typed text and named keys end up in the same field as bytes. Enter is a carriage return,
        // not a line feed.
        QCOMPARE(s.steps[2].keys, QByteArray("\r"));
        // Ports are numbered from 0 in the order the messages list them (com1, com2, int), so com2
        // is 1.
        QCOMPARE(s.steps[3].port, 1);
        QCOMPARE(s.steps[3].text, QByteArray("OUT 2 ON"));
        // The inputs become a bit mask in which input n is bit n-1, so the order in the list does
        // not matter: [3, 1] gives 4 + 1 = 5.
        QCOMPARE(s.steps[4].inputs, 5);
        QCOMPARE(s.steps[5].wait.count(), 250);
        QCOMPARE(s.steps[6].line, 10);
        QCOMPARE(s.steps[6].expect.name, QString("the display"));
        // This expect gives no within, so it gets the default of one second, unlike the first step
        // with its 2s.
        QCOMPARE(s.steps[6].expect.within.count(), 1000);
        QCOMPARE(s.steps[6].expect.display.size(), 1u);
        QCOMPARE(s.steps[6].expect.display[0].line, 3);
        // The cursor and its parts are optional, since an expect may name just some of them; hence
        // the dereference of column here and of shown below.
        QCOMPARE(*s.steps[6].expect.cursor->column, 2);
        QVERIFY(*s.steps[6].expect.cursor->shown);
    }

    // A given name wins over the file name. The empty list also shows that steps may hold nothing,
    // although leaving the key out is an error (see "no steps" in invalidFiles_data).
    void namedScenarioAndDefaults()
    {
        const ParsedScenario parsed = parseScenario("a.yaml", "name: Mine\nsteps: []\n");
        QVERIFY(parsed.errors.isEmpty());
        QCOMPARE(parsed.scenario->name, QString("Mine"));
        QCOMPARE(parsed.scenario->timeout.count(), 60000);
        // QDateTime built from a date and a time alone is in local time, so the default clock
        // reads 08:00 in whatever zone the test runs.
        QCOMPARE(parsed.scenario->clock, QDateTime(QDate(2026, 1, 1), QTime(8, 0)));
        QVERIFY(parsed.scenario->steps.empty());
    }

    // The clock's first and last possible moments, a leap day, and the default's eve.
    void clockKey_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QDateTime>("clock");
        QTest::newRow("leap day") << QByteArray("2028-02-29T23:59:59")
                                  << QDateTime(QDate(2028, 2, 29), QTime(23, 59, 59));
        QTest::newRow("first year")
            << QByteArray("0001-01-01T00:00:00") << QDateTime(QDate(1, 1, 1), QTime(0, 0));
        // The last start whose default timeout of 60 s ends within 9999 (clockRange below).
        QTest::newRow("last year") << QByteArray("9999-12-31T23:58:59")
                                   << QDateTime(QDate(9999, 12, 31), QTime(23, 58, 59));
        // Quotes are YAML syntax and are gone before the clock is read, so a quoted clock means
        // the same as a plain one.
        QTest::newRow("quoted") << QByteArray("\"2025-12-31T23:59:59\"")
                                << QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59));
    }

    void clockKey()
    {
        QFETCH(QByteArray, text);
        QFETCH(QDateTime, clock);
        const ParsedScenario parsed = parseScenario("c.yaml", "clock: " + text + "\nsteps: []\n");
        QVERIFY2(parsed.errors.isEmpty(), qPrintable(parsed.errors.join('\n')));
        QCOMPARE(parsed.scenario->clock, clock);
    }

    // The run, from the clock to the timeout, within the calendar the terminal's clock keeps
    // (0001-01-01 to 9999-12-31 UTC) and the clock line shows (years 1 to 9999 in local
    // time), in time zones east and west of UTC.
    void clockRange_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error"); // empty: valid
        // Position 1:8 is where the value starts: "clock: " takes seven columns. The zone rows
        // fill in just the clock.
        const QString early = "t.yaml:1:8: clock: %1 is before 0001-01-01T00:00:00 UTC in this "
                              "time zone, the earliest moment the terminal's clock keeps";
        // The places are, in order, the line and column, the clock as written, which timeout
        // applies, and which of the two limits was passed. The position is that of the clock, even
        // when the timeout is what makes the run too long.
        const QString late = "t.yaml:%1: clock: %2 and the %3 run past "
                             "9999-12-31T23:59:59 %4: choose an earlier clock or a shorter timeout";
        const QString utc = "UTC, the latest moment the terminal's clock keeps";
        const QString local = "in this time zone, the latest the clock line shows";
        // Ends inside the timeout line, so that a row completes it by appending a duration.
        const QByteArray last = "clock: 9999-12-31T23:59:59\ntimeout: ";
        QTest::newRow("UTC, the first moment")
            << QByteArray("UTC0") << QByteArray("clock: 0001-01-01T00:00:00") << QString();
        // 23:58:59 plus the default 60 s is 23:59:59, still in year 9999. The next row starts at
        // 23:59:00 and so ends at midnight of the year after, one second too late.
        QTest::newRow("UTC, the default timeout to the last second")
            << QByteArray("UTC0") << QByteArray("clock: 9999-12-31T23:58:59") << QString();
        QTest::newRow("UTC, the default timeout a second later")
            << QByteArray("UTC0") << QByteArray("clock: 9999-12-31T23:59:00")
            << late.arg("1:8", "9999-12-31T23:59:00", "default timeout of 60s", utc);
        QTest::newRow("UTC, a timeout just under the last moment")
            << QByteArray("UTC0") << last + "998ms" << QString();
        // The limit is inclusive to the millisecond: 23:59:59 plus 999 ms is 23:59:59.999, the
        // last moment allowed, while 1000 ms lands on the next year.
        QTest::newRow("UTC, a timeout to the last moment")
            << QByteArray("UTC0") << last + "999ms" << QString();
        // The message gives the timeout in its largest fitting unit, so 1000ms in the file is
        // reported as 1s.
        QTest::newRow("UTC, a timeout just past the last moment")
            << QByteArray("UTC0") << last + "1000ms"
            << late.arg("1:8", "9999-12-31T23:59:59", "timeout of 1s", utc);
        // The range depends on both keys, so it must be checked whichever comes first. Only the
        // line in the position changes, from 1:8 to 2:8.
        QTest::newRow("UTC, the timeout given first")
            << QByteArray("UTC0") << QByteArray("timeout: 1s\nclock: 9999-12-31T23:59:59")
            << late.arg("2:8", "9999-12-31T23:59:59", "timeout of 1s", utc);
        // In a POSIX TZ text the offset is what must be added to local time to get UTC, so its
        // sign looks reversed: -1 is an hour east. 01:00:00 here is thus 00:00:00 UTC, the first
        // moment the clock keeps.
        QTest::newRow("an hour east, the first moment")
            << QByteArray("<+01>-1") << QByteArray("clock: 0001-01-01T01:00:00") << QString();
        QTest::newRow("an hour east, a second before it")
            << QByteArray("<+01>-1") << QByteArray("clock: 0001-01-01T00:59:59")
            << early.arg("0001-01-01T00:59:59");
        // East of UTC the local limit is reached first: 23:59:59 here is only 22:59:59 UTC, but a
        // second more would put the clock line in the year 10000. That is why the next row names
        // the local limit and not UTC.
        QTest::newRow("an hour east, to the clock line's last moment")
            << QByteArray("<+01>-1") << last + "999ms" << QString();
        QTest::newRow("an hour east, just past the clock line's last moment")
            << QByteArray("<+01>-1") << last + "1000ms"
            << late.arg("1:8", "9999-12-31T23:59:59", "timeout of 1s", local);
        // West of UTC it is the other way round: 18:59:59 plus five hours is 23:59:59 UTC, so the
        // UTC limit ends the run while the local year still has hours left.
        QTest::newRow("five hours west, to the last moment")
            << QByteArray("EST5") << QByteArray("clock: 9999-12-31T18:59:59\ntimeout: 999ms")
            << QString();
        QTest::newRow("five hours west, just past the last moment")
            << QByteArray("EST5") << QByteArray("clock: 9999-12-31T18:59:59\ntimeout: 1s")
            << late.arg("1:8", "9999-12-31T18:59:59", "timeout of 1s", utc);
        // Local midnight is 05:00 UTC on the same day, so the early limit cannot be hit from a
        // zone west of UTC.
        QTest::newRow("five hours west, the first day")
            << QByteArray("EST5") << QByteArray("clock: 0001-01-01T00:00:00") << QString();
        // Named zones, with their local mean time before any standard time.
        QTest::newRow("Prague, year 1")
            << QByteArray("Europe/Prague") << QByteArray("clock: 0001-01-01T00:30:00")
            << early.arg("0001-01-01T00:30:00");
        // 20:00 in New York in December is 01:00 UTC on the next day, so the start itself is
        // already past the limit, before the timeout is added.
        QTest::newRow("New York, the last evening")
            << QByteArray("America/New_York") << QByteArray("clock: 9999-12-31T20:00:00")
            << late.arg("1:8", "9999-12-31T20:00:00", "default timeout of 60s", utc);
    }

    // Parses with the row's time zone in force for the whole process, then undoes that before
    // checking the result.
    void clockRange()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        const QByteArray saved = qgetenv("TZ");
        // An empty TZ and an unset one mean different things, and qgetenv returns an empty array
        // for both, so whether it was set is kept separately.
        const bool wasSet = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", zone);
        // Makes the C library take up the new TZ; changing the environment alone need not affect
        // conversions that follow.
        tzset();
        const ParsedScenario parsed = parseScenario("t.yaml", text + "\nsteps: []\n");
        // Restored before the comparisons, because a failing QCOMPARE leaves the function at once
        // and would otherwise leave the row's zone to the tests that follow.
        if (wasSet)
            qputenv("TZ", saved);
        else
            qunsetenv("TZ");
        tzset();
        // value(0) gives an empty string when there are no errors, so this one comparison serves
        // valid rows, whose error column is empty, as well as refused ones.
        QCOMPARE(parsed.errors.value(0), error);
        QCOMPARE(parsed.scenario.has_value(), error.isEmpty());
    }

    // Each row is a file with a mistake and the first message it must give. Messages name the
    // file, then line and column counted from 1, usually where the offending key or value starts.
    void invalidFiles_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        const QByteArray s = "steps:\n";
        // The part after "YAML syntax:" is yaml-cpp's own wording, so a new version of that
        // library may change these rows without any change in the parser.
        QTest::newRow("YAML syntax") << QByteArray("steps: [\n  - type: a\n")
                                     << "t.yaml:2:3: YAML syntax: illegal block entry";
        QTest::newRow("bad indentation") << s + "  - type: a\n key: b\n"
                                         << "t.yaml:3:2: YAML syntax: end of map not found";
        QTest::newRow("empty file")
            << QByteArray("")
            << "t.yaml:1:1: expected a scenario (a mapping with steps), found nothing";
        QTest::newRow("a list, not a mapping")
            << QByteArray("- type: a\n")
            << "t.yaml:1:1: expected a scenario (a mapping with steps), found a list";
        QTest::newRow("no steps") << QByteArray("name: x\n")
                                  << "t.yaml:1:1: no steps: a scenario needs a 'steps' list";
        QTest::newRow("unknown top-level key") << QByteArray("stepz: []\n")
                                               << "t.yaml:1:1: unknown key 'stepz' in the scenario "
                                                  "(known: name, timeout, clock, app, steps)";
        QTest::newRow("app that does not exist")
            << QByteArray("app: none.lua\nsteps: []\n")
            << "t.yaml:1:6: app: cannot read 'none.lua': No such file or directory";
        QTest::newRow("app that is a folder")
            << QByteArray("app: .\nsteps: []\n") << "t.yaml:1:6: app: cannot read '.': is a folder";
        QTest::newRow("steps not a list") << QByteArray("steps: {type: a}\n")
                                          << "t.yaml:1:8: steps: expected a list, found a mapping";
        QTest::newRow("two documents")
            << QByteArray("steps: []\n---\nsteps: []\n")
            << "t.yaml:3:1: a second YAML document; a file holds one scenario";
        // yaml-cpp reads these as an endless run of empty documents.
        QTest::newRow("a comma outside any flow collection")
            << QByteArray(",") << "t.yaml:1:1: a second YAML document; a file holds one scenario";
        // The length is given because the text holds a NUL, at which a QByteArray made from a
        // plain C string would end.
        QTest::newRow("a comma and a flow end")
            << QByteArray(",]\0", 3)
            << "t.yaml:1:1: a second YAML document; a file holds one scenario";
        QTest::newRow("key given twice")
            << QByteArray("steps: []\nsteps: []\n") << "t.yaml:2:1: steps given twice";
        QTest::newRow("unknown step") << s + "  - typ: a\n"
                                      << "t.yaml:2:5: unknown step 'typ' (steps: type, key, send, "
                                         "inputs, wait, expect, line)";
        QTest::newRow("a step that is a text") << s + "  - type\n"
                                               << "t.yaml:2:5: expected a step (type, key, send, "
                                                  "inputs, wait, expect, line), found a text";
        QTest::newRow("two kinds in a step")
            << s + "  - type: a\n    key: Enter\n"
            << "t.yaml:2:5: a step does one thing; this one has type and key";
        // A key of the expect that slipped out to the step gets its own hint, not the general
        // message about two kinds in a step. The hint repeats a simple value such as 2s, while the
        // next row's mapping is shortened to "...".
        QTest::newRow("within beside an expect, not inside it")
            << s + "  - expect: {lamp: {online: on}}\n    within: 2s\n"
            << "t.yaml:3:5: within belongs inside the expect, beside what it expects: "
               "- expect: {..., within: 2s}";
        QTest::newRow("an expectation's parts one indent short")
            << s + "  - expect:\n    display: {line: 0, equals: a}\n"
            << "t.yaml:3:5: display belongs inside the expect, beside what it expects: "
               "- expect: {..., display: ...}";
        // A missing value has no position of its own, so the message points to column 5, where the
        // key is. The next rows have a value and point to that, at column 11.
        QTest::newRow("type without text") << s + "  - type:\n"
                                           << "t.yaml:2:5: type: expected a text, found nothing";
        QTest::newRow("type, a list") << s + "  - type: [a]\n"
                                      << "t.yaml:2:11: type: expected a text, found a list";
        QTest::newRow("type, empty") << s + "  - type: \"\"\n"
                                     << "t.yaml:2:11: type: nothing to type";
        // The C++ literal leaves \t for YAML to decode inside double quotes, so the parser sees a
        // real tab, character 9.
        QTest::newRow("type, a character the terminal does not take")
            << s + "  - type: \"a\\tb\"\n"
            << "t.yaml:2:11: type: character 9 sends nothing to the terminal; use key: for Enter, "
               "Backspace, Escape";
        QTest::newRow("type, no byte in code page 1250")
            << s + "  - type: \"a中\"\n"
            << "t.yaml:2:11: type: character '中' (U+4e2d) has no byte in code page 1250";
        QTest::newRow("unknown key")
            << s + "  - key: Return\n"
            << "t.yaml:2:10: unknown key 'Return' (keys: Enter, Backspace, Escape, Up, Down, Left, "
               "Right, F1, F2, F3, F4, F8, F9, or a code 1-255)";
        QTest::newRow("key code too big") << s + "  - key: 256\n"
                                          << "t.yaml:2:10: key code: 256 is outside 1-255";
        QTest::newRow("key code 0") << s + "  - key: 0\n"
                                    << "t.yaml:2:10: key code: 0 is outside 1-255";
        QTest::newRow("send, unknown port")
            << s + "  - send: {port: com3, text: a}\n"
            << "t.yaml:2:18: unknown port 'com3' (ports: com1, com2, int)";
        QTest::newRow("send without text") << s + "  - send: {port: com1}\n"
                                           << "t.yaml:2:11: send: text missing";
        QTest::newRow("send, a text")
            << s + "  - send: hello\n"
            << "t.yaml:2:11: send: expected a mapping with port and text, found a text";
        // The NUL appears only when YAML decodes \0 in the quoted text; the file itself holds a
        // backslash and a zero. The check must therefore look at the decoded value.
        QTest::newRow("send, NUL in the text")
            << s + "  - send: {port: com1, text: \"a\\0b\"}\n"
            << "t.yaml:2:30: text: holds a NUL character, which would end the text";
        QTest::newRow("inputs, not a list")
            << s + "  - inputs: 3\n"
            << "t.yaml:2:13: inputs: expected a list of the inputs that are on, such as [1, 3], or "
               "[] for none, found a text";
        QTest::newRow("inputs, no input 5") << s + "  - inputs: [1, 5]\n"
                                            << "t.yaml:2:17: input: 5 is outside 1-4";
        QTest::newRow("inputs, not a number")
            << s + "  - inputs: [one]\n"
            << "t.yaml:2:14: input: expected a number 1-4, found 'one'";
        QTest::newRow("duration without unit") << s + "  - wait: 250\n"
                                               << "t.yaml:2:11: wait: bad duration '250': write a "
                                                  "number with ms, s or m, such as 250ms, 2s or "
                                                  "1.5m";
        QTest::newRow("duration, unknown unit") << s + "  - wait: 2min\n"
                                                << "t.yaml:2:11: wait: bad duration '2min': write "
                                                   "a number with ms, s or m, such as 250ms, 2s "
                                                   "or 1.5m";
        QTest::newRow("duration, negative") << s + "  - wait: -1s\n"
                                            << "t.yaml:2:11: wait: bad duration '-1s': write a "
                                               "number with ms, s or m, such as 250ms, 2s or "
                                               "1.5m";
        // Half a minute over the limit. The whole day, 1440m, is accepted in durations_data, so
        // the two rows together pin the boundary.
        QTest::newRow("duration, minutes, more than a day")
            << s + "  - wait: 1440.5m\n"
            << "t.yaml:2:11: wait: 1440.5m is longer than a day";
        QTest::newRow("duration, more than a day")
            << s + "  - wait: 90000s\n"
            << "t.yaml:2:11: wait: 90000s is longer than a day";
        // 0s is a well-formed duration, so this is a rule of the timeout itself, checked after the
        // duration has been read.
        QTest::newRow("timeout 0")
            << QByteArray("timeout: 0s\nsteps: []\n") << "t.yaml:1:10: timeout must be more than 0";
        const QString badClock = "t.yaml:1:8: clock: expected a local date and time "
                                 "(YYYY-MM-DDTHH:MM:SS) that exists in the time zone, found '%1'";
        // In order: no time, a blank for the T, no seconds, a zone suffix, 29 February in a year
        // without one, hour 24, month 13, year 0, and a two-digit year. The clock is part of the
        // row's name so that a failure shows which one it was.
        for (const char *clock :
             {"2026-01-01", "2026-01-01 08:00:00", "2026-01-01T08:00", "2026-01-01T08:00:00Z",
              "2026-02-29T08:00:00", "2026-01-01T24:00:00", "2026-13-01T08:00:00",
              "0000-01-01T00:00:00", "26-01-01T08:00:00"})
            QTest::newRow(qPrintable(QString("clock %1").arg(clock)))
                << "clock: " + QByteArray(clock) + "\nsteps: []\n"
                << badClock.arg(clock);
        QTest::newRow("clock, a list") << QByteArray("clock: [2026]\nsteps: []\n")
                                       << "t.yaml:1:8: clock: expected a text, found a list";
        // within only says how long to wait, so an expect with nothing else would have nothing to
        // check and is refused.
        QTest::newRow("expect, nothing to expect")
            << s + "  - expect: {within: 2s}\n"
            << "t.yaml:2:13: expect: nothing to expect; give display, lamp, port or cursor";
        QTest::newRow("expect, unknown key")
            << s + "  - expect: {lamp: {online: on}, withn: 2s}\n"
            << "t.yaml:2:34: unknown key 'withn' in expect (known: display, lamp, port, cursor, "
               "within, name)";
        QTest::newRow("unknown lamp") << s + "  - expect: {lamp: {out5: on}}\n"
                                      << "t.yaml:2:21: unknown lamp 'out5' (lamps: online, out1, "
                                         "out2, out3, out4, relay1, relay2)";
        QTest::newRow("lamp neither on nor off")
            << s + "  - expect: {lamp: {online: maybe}}\n"
            << "t.yaml:2:29: online: expected on or off, found 'maybe'";
        QTest::newRow("expect, unknown port")
            << s + "  - expect: {port: {com9: {equals: OK}}}\n"
            << "t.yaml:2:21: unknown port 'com9' (ports: com1, com2, int)";
        QTest::newRow("port, a text for its line")
            << s + "  - expect: {port: {com1: OK}}\n"
            << "t.yaml:2:27: com1: expected a mapping such as {equals: OK}, found a text";
        QTest::newRow("port, no matcher")
            << s + "  - expect: {port: {com1: {}}}\n"
            << "t.yaml:2:27: com1: give one of equals, contains, matches";
        QTest::newRow("display, two matchers")
            << s + "  - expect: {display: {line: 1, equals: a, contains: b}}\n"
            << "t.yaml:2:23: display: give only one of equals, contains, matches";
        QTest::newRow("display, line 4") << s + "  - expect: {display: {line: 4, equals: a}}\n"
                                         << "t.yaml:2:30: line: 4 is outside 0-3";
        QTest::newRow("display, unknown key")
            << s + "  - expect: {display: {row: 1, equals: a}}\n"
            << "t.yaml:2:24: unknown key 'row' in display (known: line, equals, contains, matches)";
        QTest::newRow("bad regular expression") << s + "  - expect: {display: {matches: \"(ab\"}}\n"
                                                << "t.yaml:2:33: bad regular expression \"(ab\": "
                                                   "missing ): (ab";
        // The backslash passes through two decodings: four in C++ make two in the file, and YAML's
        // double quotes make those one, so the pattern is (a)\1. Patterns cannot use
        // back-references.
        QTest::newRow("back-reference") << s + "  - expect: {display: {matches: \"(a)\\\\1\"}}\n"
                                        << "t.yaml:2:33: bad regular expression \"(a)\\1\": "
                                           "invalid escape sequence: \\1";
        // The text is 13 bytes with the NUL after the backslash, and the length must be corrected
        // if the text changes. The message shows the NUL as \x00 so that it cannot cut the line
        // short.
        QTest::newRow("control characters in a YAML syntax message are escaped")
            << QByteArray("steps: \"a\\\0\"\n", 13)
            << "t.yaml:1:12: YAML syntax: unknown escape character: \\x00";
        // YAML turns \e into the escape character, and ESC [2J clears a terminal's screen. The
        // message has to show it as the text \x1b instead of sending it on.
        QTest::newRow("control characters in a message are escaped")
            << s + "  - \"\\e[2J\": a\n"
            << "t.yaml:2:5: unknown step '\\x1b[2J' (steps: type, key, send, inputs, wait, expect, "
               "line)";

        // Rows and columns count from 0 on a display of 4 lines by 20 characters, so 4 here and 20
        // in the next row are the first values past the end.
        QTest::newRow("cursor row 4") << s + "  - expect: {cursor: {row: 4}}\n"
                                      << "t.yaml:2:28: row: 4 is outside 0-3";
        QTest::newRow("cursor column 20") << s + "  - expect: {cursor: {column: 20}}\n"
                                          << "t.yaml:2:31: column: 20 is outside 0-19";
        // A number does not pass for on or off, although the word true does, as validFile shows.
        QTest::newRow("cursor, shown as a number")
            << s + "  - expect: {cursor: {shown: 1}}\n"
            << "t.yaml:2:30: shown: expected on or off, found '1'";
    }
    // A file with a mistake must give no scenario at all. Just the first message is compared; that
    // later ones are reported too is left to everyMistakeOfAFileIsReported.
    void invalidFiles()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        const ParsedScenario parsed = parseScenario("t.yaml", text);
        QVERIFY(!parsed.scenario);
        QCOMPARE(parsed.errors.value(0), message);
    }

    void durations_data()
    {
        QTest::addColumn<QByteArray>("duration");
        QTest::addColumn<int>("milliseconds");
        QTest::newRow("ms") << QByteArray("250ms") << 250;
        QTest::newRow("s") << QByteArray("2s") << 2000;
        QTest::newRow("fraction of s") << QByteArray("0.5s") << 500;
        QTest::newRow("m") << QByteArray("3m") << 180000;
        QTest::newRow("fraction of m") << QByteArray("1.5m") << 90000;
        QTest::newRow("a blank before the unit") << QByteArray("2 m") << 120000;
        // The longest duration accepted: 1440 x 60 x 1000 = 86,400,000 ms, which still fits an
        // int.
        QTest::newRow("a day in minutes") << QByteArray("1440m") << 86400000;
    }
    void durations()
    {
        QFETCH(QByteArray, duration);
        QFETCH(int, milliseconds);
        // The same text is used as timeout, wait and within, so a row fails if one of the three
        // reads durations differently from the others.
        const ParsedScenario parsed = parseScenario(
            "t.yaml", "timeout: " + duration + "\nsteps:\n  - wait: " + duration +
                          "\n  - expect: {lamp: {online: on}, within: " + duration + "}\n");
        QVERIFY2(parsed.errors.isEmpty(), qPrintable(parsed.errors.join('\n')));
        QCOMPARE(parsed.scenario->timeout.count(), milliseconds);
        QCOMPARE(parsed.scenario->steps[0].wait.count(), milliseconds);
        QCOMPARE(parsed.scenario->steps[1].expect.within.count(), milliseconds);
    }

    // Patterns are bounded in length, nesting and compiled size (which bounds the work of a
    // match per character); each limit is pinned at, and just past it.
    void patternLimits_data()
    {
        QTest::addColumn<QByteArray>("pattern");
        QTest::addColumn<QString>("error"); // empty: accepted
        const QByteArray a2048(2048, 'a');
        // Wraps one character in the given number of groups: nested(2) is ((a)).
        const auto nested = [](int depth) {
            return QByteArray(depth, '(') + "a" + QByteArray(depth, ')');
        };
        QTest::newRow("2048 characters") << a2048 << "";
        QTest::newRow("2049 characters")
            << a2048 + "a"
            << "bad regular expression \"" + QString(60, 'a') +
                   "...\": 2049 characters, more than the 2048 a pattern may have";
        // Far past the limit the message stays short: it quotes the first 60 characters and gives
        // the full length as a number.
        QTest::newRow("99,000 characters")
            << QByteArray(99000, 'a')
            << "bad regular expression \"" + QString(60, 'a') +
                   "...\": 99000 characters, more than the 2048 a pattern may have";
        QTest::newRow("nested 100 deep") << nested(100) << "";
        QTest::newRow("nested 101 deep")
            << nested(101)
            << "bad regular expression \"" + QString(60, '(') +
                   "...\": groups nested 101 deep, more than the 100 a pattern may have";
        // The 100 real groups are exactly at the limit, so counting a single other parenthesis
        // would refuse the pattern. The others stand in a class, in a class whose first member is
        // ], after a backslash, between \Q and \E, and beside a named class.
        QTest::newRow("parentheses in a class, escaped or quoted do not nest")
            << "[(]" + QByteArray(100, '(') + "[]()]" + "\\(\\Q((\\E[[:alpha:](]a" +
                   QByteArray(100, ')')
            << "";
        // The counts add up to 1000 + 1000 + 996 = 2996 characters, and the pattern compiles to
        // 3000 instructions, so four come on top. One repetition more makes 3001, in the next row.
        QTest::newRow("compiles to 3000 instructions") << QByteArray("a{1000}b{1000}c{996}") << "";
        QTest::newRow("compiles to 3001 instructions")
            << QByteArray("a{1000}b{1000}c{997}")
            << "bad regular expression \"a{1000}b{1000}c{997}\": too costly to match: it compiles "
               "to 3001 instructions, more than 3000 (repetition counts multiply)";
        // Each count is within 1000, but together they allow 1000 x 30 = 30,000 repetitions. The
        // regular expression compiler refuses this itself, so the message is its own and not the
        // one about 3000 instructions.
        QTest::newRow("nested counts multiply")
            << QByteArray("([\\s\\S]{1,1000}){1,30}z")
            << "bad regular expression \"([\\s\\S]{1,1000}){1,30}z\": invalid repetition size: "
               "{1,30}";
    }
    void patternLimits()
    {
        QFETCH(QByteArray, pattern);
        QFETCH(QString, error);
        // As a single-quoted YAML text, which keeps backslashes.
        const ParsedScenario parsed = parseScenario(
            "t.yaml", "steps:\n  - expect: {port: {com2: {matches: '" + pattern + "'}}}\n");
        // The messages are cut to 300 characters, as a pattern here can be thousands long. A
        // refused row compares the whole list, so a second error would fail it too.
        if (error.isEmpty())
            QVERIFY2(parsed.errors.isEmpty(), qPrintable(parsed.errors.join('\n').left(300)));
        else
            QCOMPARE(parsed.errors, QStringList{"t.yaml:2:37: " + error});
    }

    void everyMistakeOfAFileIsReported()
    {
        const ParsedScenario parsed = parseScenario("t.yaml", "timeout: soon\n"
                                                              "steps:\n"
                                                              "  - type: a\n"
                                                              "  - key: Return\n"
                                                              "  - wait: 1s\n"
                                                              "  - expect: {lamp: {out9: on}}\n");
        // The size is checked first, since a failure here leaves the function before the indexes
        // below could run past the list. The beginnings are enough there, as invalidFiles pins the
        // full wording.
        QCOMPARE(parsed.errors.size(), 3);
        QVERIFY(parsed.errors[0].startsWith("t.yaml:1:10: timeout: bad duration 'soon'"));
        QVERIFY(parsed.errors[1].startsWith("t.yaml:4:10: unknown key 'Return'"));
        QVERIFY(parsed.errors[2].startsWith("t.yaml:6:21: unknown lamp 'out9'"));
    }

    // The app is looked up from the scenario's folder, not from the directory the test runs in.
    // The stored path is absolute, with the ".." resolved.
    void appNamedRelativeToTheScenario()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("apps") && QDir(dir.path()).mkpath("scenarios"));
        QFile app(dir.filePath("apps/mine.lua"));
        // Opening for writing creates the file. It stays empty, which is enough: the parser
        // accepts an app without content.
        QVERIFY(app.open(QIODevice::WriteOnly));
        const ParsedScenario parsed =
            parseScenario(dir.filePath("scenarios/s.yaml"), "app: ../apps/mine.lua\nsteps: []\n");
        QVERIFY2(parsed.errors.isEmpty(), qPrintable(parsed.errors.join('\n')));
        QCOMPARE(parsed.scenario->app, QFileInfo(app).absoluteFilePath());
        // Without an app key the path is empty, which tells the caller that no app was named.
        QVERIFY(parseScenario("a.yaml", "steps: []\n").scenario->app.isEmpty());
    }

    // Only a regular file of at most 1 MiB is read, as a scenario file or as its app: a FIFO
    // is refused without waiting for a writer, a device without reading it.
    void filesThatAreNotRead_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason"); // empty: read
        QTest::newRow("missing") << "missing"
                                 << "No such file or directory";
        QTest::newRow("folder") << "folder"
                                << "is a folder";
        QTest::newRow("FIFO") << "fifo"
                              << "is a FIFO, not a regular file";
        QTest::newRow("/dev/zero") << "/dev/zero"
                                   << "is a device, not a regular file";
        // The reason is the device's, not the link's, so the check has to look at what the link
        // points to.
        QTest::newRow("a link to /dev/zero") << "link to /dev/zero"
                                             << "is a device, not a regular file";
        QTest::newRow("just under the limit") << "size -1"
                                              << "";
        QTest::newRow("at the limit") << "size 0"
                                      << "";
        QTest::newRow("just over the limit") << "size 1"
                                             << "is larger than 1 MiB";
    }
    // Makes the kind of file the row names, then tries the same path twice: as the scenario itself
    // and as the app of another scenario. For "missing" no branch applies, so nothing is created.
    void filesThatAreNotRead()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // The branches below create this path or, for a device, replace it.
        QString path = dir.filePath("s.yaml");
        if (kind == "folder") {
            QVERIFY(QDir(dir.path()).mkdir("s.yaml"));
        } else if (kind == "fifo") {
#ifdef Q_OS_UNIX
            QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#else
            QSKIP("no FIFOs here");
#endif
        } else if (kind.startsWith("/dev/")) {
            path = kind;
        } else if (kind == "link to /dev/zero") {
            QVERIFY(QFile::link("/dev/zero", path));
        } else if (kind.startsWith("size ")) {
            // A valid scenario padded with a comment to the limit, plus or minus.
            QByteArray text = "steps: []\n#";
            // The text so far is 11 bytes and the final newline is one more. For "size 0" this
            // adds 1,048,576 - 11 - 1 = 1,048,564 bytes, which makes exactly 1 MiB; mid(5) reads
            // the -1, 0 or 1 after "size ".
            text += QByteArray(MaxScenarioFileBytes + kind.mid(5).toInt() - text.size() - 1, 'x');
            text += '\n';
            // The file is local to this branch, so it is closed and its buffer written out before
            // loadScenario reads it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        }
        const ParsedScenario loaded = loadScenario(path);
        if (reason.isEmpty()) {
            QVERIFY2(loaded.errors.isEmpty(), qPrintable(loaded.errors.join('\n')));
        } else {
            // A file that could not be read has no line or column to point to, so the message
            // carries just the path.
            QCOMPARE(loaded.errors, QStringList{path + ": cannot read: " + reason});
        }

        // The same file as a scenario's application, whose limit is 4 MiB.
        const ParsedScenario named =
            parseScenario(dir.filePath("other.yaml"), "app: " + path.toUtf8() + "\nsteps: []\n");
        // The size rows straddle the scenario's limit and lie far below the app's, so even "size
        // 1", refused above, is accepted here.
        if (reason.isEmpty() || kind.startsWith("size ")) {
            QVERIFY2(named.errors.isEmpty(), qPrintable(named.errors.join('\n')));
        } else {
            QCOMPARE(named.errors, QStringList{dir.filePath("other.yaml") +
                                               ":1:6: app: cannot read '" + path + "': " + reason});
        }
    }

    void applicationSizeLimit_data()
    {
        QTest::addColumn<int>("over");
        QTest::newRow("at the limit") << 0;
        QTest::newRow("just over the limit") << 1;
    }
    void applicationSizeLimit()
    {
        QFETCH(int, over);
        QTemporaryDir dir;
        QFile app(dir.filePath("big.lua"));
        QVERIFY(app.open(QIODevice::WriteOnly));
        // Extends the file with zero bytes instead of writing 4 MiB of text. That the row at the
        // limit passes also shows that parsing a scenario does not check the app's content as Lua.
        QVERIFY(app.resize(MaxApplicationFileBytes + over));
        app.close();
        const ParsedScenario parsed =
            parseScenario(dir.filePath("s.yaml"), "app: big.lua\nsteps: []\n");
        // The whole list is compared, so at the limit there must be no error, and one byte over
        // there must be this one alone.
        QCOMPARE(parsed.errors,
                 over ? QStringList{dir.filePath("s.yaml") +
                                    ":1:6: app: cannot read 'big.lua': is larger than 4 MiB"}
                      : QStringList());
    }
};

// Runs the slots with a QCoreApplication, so no display is needed. The include after it brings in
// the code moc generates for a Q_OBJECT class defined in a .cpp file, which has to follow the
// class.
QTEST_GUILESS_MAIN(ScenarioFileTest)
#include "tst_scenariofile.moc"
