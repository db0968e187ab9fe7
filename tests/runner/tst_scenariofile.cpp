// Scenario files: what a valid file turns into, and the exact message for each kind of
// mistake, with its line and column.
#include "runnerfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

class ScenarioFileTest : public QObject
{
    Q_OBJECT

private slots:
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
        QVERIFY2(parsed.errors.isEmpty(), qPrintable(parsed.errors.join('\n')));
        const Scenario &s = *parsed.scenario;
        QCOMPARE(s.name, QString("first.yaml"));
        QCOMPARE(s.timeout.count(), 1500);
        QCOMPARE(s.steps.size(), 7u);
        QCOMPARE(s.steps[0].line, 4);
        QCOMPARE(s.steps[0].expect.within.count(), 2000);
        QCOMPARE(s.steps[0].source, QString("{expect: {lamp: {online: on}, within: 2s}}"));
        QCOMPARE(s.steps[1].keys, QByteArray("hello"));
        QCOMPARE(s.steps[2].keys, QByteArray("\r"));
        QCOMPARE(s.steps[3].port, 1);
        QCOMPARE(s.steps[3].text, QByteArray("OUT 2 ON"));
        QCOMPARE(s.steps[4].inputs, 5);
        QCOMPARE(s.steps[5].wait.count(), 250);
        QCOMPARE(s.steps[6].line, 10);
        QCOMPARE(s.steps[6].expect.name, QString("the display"));
        QCOMPARE(s.steps[6].expect.within.count(), 1000);
        QCOMPARE(s.steps[6].expect.display.size(), 1u);
        QCOMPARE(s.steps[6].expect.display[0].line, 3);
        QCOMPARE(*s.steps[6].expect.cursor->column, 2);
        QVERIFY(*s.steps[6].expect.cursor->shown);
    }

    void namedScenarioAndDefaults()
    {
        const ParsedScenario parsed = parseScenario("a.yaml", "name: Mine\nsteps: []\n");
        QVERIFY(parsed.errors.isEmpty());
        QCOMPARE(parsed.scenario->name, QString("Mine"));
        QCOMPARE(parsed.scenario->timeout.count(), 60000);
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
        QTest::newRow("first year") << QByteArray("0001-01-01T00:00:00")
                                    << QDateTime(QDate(1, 1, 1), QTime(0, 0));
        QTest::newRow("last year") << QByteArray("9999-12-31T23:59:59")
                                   << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59));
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

    void invalidFiles_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        const QByteArray s = "steps:\n";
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
        QTest::newRow("unknown top-level key")
            << QByteArray("stepz: []\n")
            << "t.yaml:1:1: unknown key 'stepz' in the scenario (known: name, timeout, clock, app, steps)";
        QTest::newRow("app that does not exist") << QByteArray("app: none.lua\nsteps: []\n")
                                                 << "t.yaml:1:6: app: cannot read 'none.lua'";
        QTest::newRow("app that is a folder")
            << QByteArray("app: .\nsteps: []\n") << "t.yaml:1:6: app: cannot read '.'";
        QTest::newRow("steps not a list") << QByteArray("steps: {type: a}\n")
                                          << "t.yaml:1:8: steps: expected a list, found a mapping";
        QTest::newRow("two documents")
            << QByteArray("steps: []\n---\nsteps: []\n")
            << "t.yaml:3:1: a second YAML document; a file holds one scenario";
        QTest::newRow("key given twice")
            << QByteArray("steps: []\nsteps: []\n") << "t.yaml:2:1: steps given twice";
        QTest::newRow("unknown step")
            << s + "  - typ: a\n"
            << "t.yaml:2:5: unknown step 'typ' (steps: type, key, send, inputs, wait, expect)";
        QTest::newRow("a step that is a text")
            << s + "  - type\n"
            << "t.yaml:2:5: expected a step (type, key, send, inputs, wait, expect), found a text";
        QTest::newRow("two kinds in a step")
            << s + "  - type: a\n    key: Enter\n"
            << "t.yaml:2:5: a step does one thing; this one has type and key";
        QTest::newRow("within beside an expect, not inside it")
            << s + "  - expect: {lamp: {online: on}}\n    within: 2s\n"
            << "t.yaml:3:5: within belongs inside the expect, beside what it expects: "
               "- expect: {..., within: 2s}";
        QTest::newRow("an expectation's parts one indent short")
            << s + "  - expect:\n    display: {line: 0, equals: a}\n"
            << "t.yaml:3:5: display belongs inside the expect, beside what it expects: "
               "- expect: {..., display: ...}";
        QTest::newRow("type without text") << s + "  - type:\n"
                                           << "t.yaml:2:5: type: expected a text, found nothing";
        QTest::newRow("type, a list") << s + "  - type: [a]\n"
                                      << "t.yaml:2:11: type: expected a text, found a list";
        QTest::newRow("type, empty") << s + "  - type: \"\"\n"
                                     << "t.yaml:2:11: type: nothing to type";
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
        QTest::newRow("duration, minutes, more than a day")
            << s + "  - wait: 1440.5m\n"
            << "t.yaml:2:11: wait: 1440.5m is longer than a day";
        QTest::newRow("duration, more than a day")
            << s + "  - wait: 90000s\n"
            << "t.yaml:2:11: wait: 90000s is longer than a day";
        QTest::newRow("timeout 0")
            << QByteArray("timeout: 0s\nsteps: []\n") << "t.yaml:1:10: timeout must be more than 0";
        const QString badClock = "t.yaml:1:8: clock: expected a local date and time "
                                 "(YYYY-MM-DDTHH:MM:SS) that exists in the time zone, found '%1'";
        for (const char *clock : {"2026-01-01", "2026-01-01 08:00:00", "2026-01-01T08:00",
                                  "2026-01-01T08:00:00Z", "2026-02-29T08:00:00",
                                  "2026-01-01T24:00:00", "2026-13-01T08:00:00",
                                  "0000-01-01T00:00:00", "26-01-01T08:00:00"})
            QTest::newRow(qPrintable(QString("clock %1").arg(clock)))
                << "clock: " + QByteArray(clock) + "\nsteps: []\n" << badClock.arg(clock);
        QTest::newRow("clock, a list")
            << QByteArray("clock: [2026]\nsteps: []\n")
            << "t.yaml:1:8: clock: expected a text, found a list";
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
                                                   "Mismatched '(' and ')' in regular expression";
        QTest::newRow("back-reference") << s + "  - expect: {display: {matches: \"(a)\\\\1\"}}\n"
                                        << "t.yaml:2:33: bad regular expression \"(a)\\1\": "
                                           "Unexpected back-reference in polynomial mode.";
        QTest::newRow("cursor row 4") << s + "  - expect: {cursor: {row: 4}}\n"
                                      << "t.yaml:2:28: row: 4 is outside 0-3";
        QTest::newRow("cursor column 20") << s + "  - expect: {cursor: {column: 20}}\n"
                                          << "t.yaml:2:31: column: 20 is outside 0-19";
        QTest::newRow("cursor, shown as a number")
            << s + "  - expect: {cursor: {shown: 1}}\n"
            << "t.yaml:2:30: shown: expected on or off, found '1'";
    }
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
        QTest::newRow("a day in minutes") << QByteArray("1440m") << 86400000;
    }
    void durations()
    {
        QFETCH(QByteArray, duration);
        QFETCH(int, milliseconds);
        const ParsedScenario parsed = parseScenario(
            "t.yaml", "timeout: " + duration + "\nsteps:\n  - wait: " + duration +
                          "\n  - expect: {lamp: {online: on}, within: " + duration + "}\n");
        QVERIFY2(parsed.errors.isEmpty(), qPrintable(parsed.errors.join('\n')));
        QCOMPARE(parsed.scenario->timeout.count(), milliseconds);
        QCOMPARE(parsed.scenario->steps[0].wait.count(), milliseconds);
        QCOMPARE(parsed.scenario->steps[1].expect.within.count(), milliseconds);
    }

    void everyMistakeOfAFileIsReported()
    {
        const ParsedScenario parsed = parseScenario("t.yaml", "timeout: soon\n"
                                                              "steps:\n"
                                                              "  - type: a\n"
                                                              "  - key: Return\n"
                                                              "  - wait: 1s\n"
                                                              "  - expect: {lamp: {out9: on}}\n");
        QCOMPARE(parsed.errors.size(), 3);
        QVERIFY(parsed.errors[0].startsWith("t.yaml:1:10: timeout: bad duration 'soon'"));
        QVERIFY(parsed.errors[1].startsWith("t.yaml:4:10: unknown key 'Return'"));
        QVERIFY(parsed.errors[2].startsWith("t.yaml:6:21: unknown lamp 'out9'"));
    }

    void appNamedRelativeToTheScenario()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("apps") && QDir(dir.path()).mkpath("scenarios"));
        QFile app(dir.filePath("apps/mine.lua"));
        QVERIFY(app.open(QIODevice::WriteOnly));
        const ParsedScenario parsed =
            parseScenario(dir.filePath("scenarios/s.yaml"), "app: ../apps/mine.lua\nsteps: []\n");
        QVERIFY2(parsed.errors.isEmpty(), qPrintable(parsed.errors.join('\n')));
        QCOMPARE(parsed.scenario->app, QFileInfo(app).absoluteFilePath());
        QVERIFY(parseScenario("a.yaml", "steps: []\n").scenario->app.isEmpty());
    }

    void unreadableFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("missing.yaml");
        const ParsedScenario parsed = loadScenario(path);
        QCOMPARE(parsed.errors, QStringList{path + ": cannot read: No such file or directory"});
    }
};

QTEST_GUILESS_MAIN(ScenarioFileTest)
#include "tst_scenariofile.moc"
