// The scenario recorder's writer: a session fed to it with a clock of the test's own (the
// snapshots through a terminal state over the stand-in library), and the file it wrote read
// back by the runner's file check.
#include "codepage.h"
#include "datafiles.h"
#include "loglines.h"
#include "scenario.h"
#include "scenariorecorder.h"
#include "standin.h"
#include "terminalstate.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace
{

// One recorded session: a display and status the test sets, a clock it moves.
class Session
{
public:
    explicit Session(qint64 maxBytes = 1024 * 1024, const QString &app = {}, bool keyTraces = false)
    {
        standin::reset();
        path = dir.filePath(QStringLiteral("session.yaml"));
        auto file = std::make_unique<QFile>(path);
        // Unbuffered, so that what the recorder writes is in the file at once: text() reads it
        // through a second QFile while the recorder still has its own open.
        if (!file->open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            qFatal("cannot open %s", qPrintable(path));
        recorder = std::make_unique<ScenarioRecorder>(std::move(file), maxBytes);
        recorder->setClock([this] { return now; });
        recorder->setNotice([this](const QString &notice) { notices << notice; });
        ScenarioRecorder::Session session;
        session.start = QDateTime(QDate(2026, 3, 2), QTime(7, 59, 50));
        session.program = QStringLiteral("emulator 9.9");
        // The carriage return is there for header(), which checks that it is written as \x0d and
        // does not break the comment line.
        session.library = QStringLiteral("library 1.0 Test\rlibrary");
        session.app = app;
        session.keyTraces = keyTraces;
        recorder->start(session, path);
    }

    // Changes the prepared display line alone; the recorder learns of it at the next refresh().
    // The line is zeroed first so that a shorter text leaves no rest of the longer one before it,
    // and a text is cut to one byte less than the buffer, which keeps a NUL at its end.
    void show(int line, const QString &text)
    {
        const QByteArray bytes = encodeCp1250(text);
        std::memset(lines[line], 0, EMUL_LINE_SIZE);
        std::memcpy(lines[line], bytes.constData(),
                    std::min<std::size_t>(bytes.size(), EMUL_LINE_SIZE - 1));
    }
    // A snapshot now.
    void refresh()
    {
        for (int i = 0; i < DisplayLineCount; ++i)
            standin::setLine(i, std::string(lines[i], EMUL_LINE_SIZE));
        standin::setCursor(column, row);
        standin::setStatus(status);
        state.take();
        recorder->refreshed(state);
    }
    // A snapshot now in which port transmitted text.
    void transmit(int port, std::string_view text)
    {
        standin::setPort(port, std::string(text), standin::PortMode::Once);
        refresh();
    }
    // Snapshots every millisecond until the clock reaches time.
    void runUntil(qint64 time)
    {
        // The clock moves before the snapshot, so a change made by show() after runUntil(79) is
        // first seen at 80. A time that is not ahead of the clock takes no snapshot and leaves the
        // clock alone.
        while (now < time) {
            ++now;
            refresh();
        }
    }
    QString text() const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The file read back by the runner's check; fails the test when it is invalid.
    Scenario parsed() const
    {
        const ParsedScenario result = parseScenario(path, text().toUtf8());
        if (!result.errors.isEmpty())
            qWarning("%s\n%s", qPrintable(result.errors.join(u'\n')), qPrintable(text()));
        return result.scenario.value_or(Scenario());
    }
    // Each step's comment: the time it gives (for a wait, the time it waits until).
    QList<qint64> stepTimes() const
    {
        // Matches a step's first line up to its end, such as "- wait: 1.99s  # until 2s": the
        // second group is the number, the third the unit. The optional tail takes a remark after
        // the time, as in "# 0ms: from a control client". The leading .* is greedy, so a "  # "
        // inside a quoted text is passed over in favour of the comment behind it.
        static const QRegularExpression comment(
            QStringLiteral("^- .*  # (until )?(-?[0-9.]+)(ms|s)(:.*)?$"));
        QList<qint64> times;
        for (const QString &line : text().split(u'\n')) {
            if (!line.startsWith(QStringLiteral("- ")))
                continue;
            const QRegularExpressionMatch m = comment.match(line);
            if (!m.hasMatch()) {
                qWarning("no time in %s", qPrintable(line));
                // A step without a readable time still gets an entry, so that the list stays in
                // step with steps(). The value lies far below zero, which makes the order check in
                // commentTimesIncrease() fail at that step.
                times << -1000000;
                continue;
            }
            const double value = m.captured(2).toDouble();
            // Rounded, not cut: a decimal fraction such as 1.99 has no exact double, and its
            // product with 1000 could come out just under 1990.
            times << qRound64(m.captured(3) == QLatin1String("s") ? value * 1000 : value);
        }
        return times;
    }
    // The steps' lines as written, without the comments.
    QStringList steps() const
    {
        QStringList list;
        for (QString line : text().split(u'\n'))
            if (line.startsWith(QStringLiteral("- "))) {
                // The last "  # " is where the comment starts, even when the step's text holds the
                // same characters. mid(2) then drops the "- ". The closing expectation spreads
                // over indented lines that do not start with "- ", so it appears here as a bare
                // "expect:"; tests that call finish() therefore mostly compare the steps before
                // it.
                const qsizetype comment = line.lastIndexOf(QStringLiteral("  # "));
                list << line.left(comment).mid(2);
            }
        return list;
    }

    QTemporaryDir dir;
    QString path;
    // Milliseconds since the start of the session, read by the recorder through its clock
    // callback. Tests may set it directly to let time pass without snapshots, as longestSession()
    // does to jump over hours.
    qint64 now = 0;
    // Bytes in code page 1250, kept from one snapshot to the next: a line stays as it is until
    // show() replaces it.
    DisplayLines lines = {};
    int32_t column = 0;
    int32_t row = 0;
    int32_t status = 0;
    QStringList notices;
    TerminalState state;
    // Declared last so that it is destroyed first: its callbacks use now and notices, and its file
    // lies in dir, which removes itself on destruction.
    std::unique_ptr<ScenarioRecorder> recorder;
};

// Joins the bytes of type and key steps in order, so that a test can compare what was pressed
// without caring how the recorder divided it. The steps type "ab" and key Enter give "ab\r".
QByteArray typedKeys(const Scenario &scenario)
{
    QByteArray keys;
    for (const Step &step : scenario.steps)
        if (step.kind == Step::Type || step.kind == Step::Key)
            keys += step.keys;
    return keys;
}

} // namespace

// Most tests here drive a Session: they press keys, change the display or transmit, and let the
// clock run, then compare the written step lines and read the file back with the runner's parser.
// Where finish() is not called, about two seconds of quiet are run instead, which makes the
// recorder write what it holds back without adding the closing expectation of the whole panel.
class ScenarioRecorderTest : public QObject
{
    Q_OBJECT

private slots:
    void header()
    {
        QTemporaryDir apps;
        // The application file is created, though empty, so that the path in the header names
        // something that exists when the scenario is read back.
        const QString app = QDir(apps.path()).filePath(QStringLiteral("app.lua"));
        QFile file(app);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        Session session(1024 * 1024, app);
        session.recorder->keyPressed(200);
        session.recorder->finish();
        const QString text = session.text();
        // The first line names the schema for editors, where the program finds it.
        const QString modeline = QStringLiteral("# yaml-language-server: $schema=");
        QCOMPARE(text.section(QLatin1Char('\n'), 0, 0),
                 modeline + dataFilePath(QLatin1String(ScenarioSchemaFile)));
        QVERIFY(text.section(QLatin1Char('\n'), 1)
                    .startsWith(QStringLiteral("# A session at the panel, recorded by emulator "
                                               "9.9 from 2026-03-02 07:59:50")));
        // The library's texts stay on their comment line.
        QVERIFY(text.contains(QStringLiteral("# Library: library 1.0 Test\\x0dlibrary\n")));
        const Scenario scenario = session.parsed();
        QCOMPARE(scenario.name, QStringLiteral("session of 2026-03-02 07:59:50"));
        QCOMPARE(scenario.clock, QDateTime(QDate(2026, 3, 2), QTime(7, 59, 50)));
        QCOMPARE(scenario.app, QFileInfo(app).absoluteFilePath());
        // A full day, 86400000 ms. The session itself may last almost as long, so a shorter limit
        // could end a replay before its last step.
        QCOMPARE(scenario.timeout.count(), 24 * 3600 * 1000);
        QVERIFY(text.contains(QStringLiteral("\napp: \"")));
    }

    // Characters join into one type step while less than 1000 ms lies between neighbours; the gaps
    // are not added up, so 999 twice still merges although the whole takes 1998 ms. A gap of
    // exactly 1000 ms splits.
    void typedCharactersMerge_data()
    {
        QTest::addColumn<QList<int>>("gaps"); // before the 2nd, 3rd... character
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("together") << QList<int>{50, 50} << QStringList{"type: \"abc\""};
        QTest::newRow("just under the pause")
            << QList<int>{999, 999} << QStringList{"type: \"abc\""};
        QTest::newRow("at the pause")
            << QList<int>{1000, 10} << QStringList{"type: \"a\"", "wait: 1s", "type: \"bc\""};
        // The keys come at 0, 10 and 1510 ms. A replay types "ab" at once at 0, so the wait must
        // cover 1510 ms and not just the 1500 ms since the "b"; otherwise the "c" would come 10 ms
        // early.
        QTest::newRow("over the pause")
            << QList<int>{10, 1500} << QStringList{"type: \"ab\"", "wait: 1.51s", "type: \"c\""};
    }
    void typedCharactersMerge()
    {
        QFETCH(QList<int>, gaps);
        QFETCH(QStringList, steps);
        Session session;
        const char text[] = "abc";
        session.recorder->typed(text[0]);
        for (int i = 0; i < gaps.size(); ++i) {
            session.runUntil(session.now + gaps[i]);
            session.recorder->typed(text[i + 1]);
        }
        // Two quiet seconds make the recorder write the last run of characters on its own.
        // finish() would add the closing expectation to the steps compared below.
        session.runUntil(session.now + 2000);
        QCOMPARE(session.steps(), steps);
        QCOMPARE(typedKeys(session.parsed()), QByteArray("abc"));
    }

    // Every byte a key can hand the terminal is written so that it reads back the same.
    void everyTypedByteReadsBack()
    {
        Session session;
        QByteArray all;
        // Zero is left out, as a NUL ends a text. With 5 ms between them no pause splits the run,
        // but Enter, Backspace and Escape become key steps of their own, so the bytes are compared
        // across step kinds by typedKeys().
        for (int code = 1; code < 256; ++code) {
            session.now += 5;
            session.recorder->typed(static_cast<unsigned char>(code));
            all += static_cast<char>(code);
        }
        session.recorder->finish();
        QCOMPARE(typedKeys(session.parsed()), all);
    }

    void keysByName_data()
    {
        QTest::addColumn<bool>("typed");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("step");
        QTest::newRow("Enter") << true << 13 << "key: Enter";
        QTest::newRow("Backspace") << true << 8 << "key: Backspace";
        QTest::newRow("Escape") << true << 27 << "key: Escape";
        QTest::newRow("F1") << false << 200 << "key: F1";
        QTest::newRow("F4") << false << 203 << "key: F4";
        QTest::newRow("F8") << false << 222 << "key: F8";
        QTest::newRow("F9") << false << 220 << "key: F9";
        QTest::newRow("Up") << false << 210 << "key: Up";
        QTest::newRow("Right") << false << 213 << "key: Right";
        // A code that has no name is written as its number, which a key step reads back as the
        // same byte.
        QTest::newRow("a code without a name") << false << 7 << "key: 7";
        // Byte 211 is Ó in code page 1250 and also the code of the Down key. Which of them is
        // meant depends on the call: typed() gives the letter, while keyPressed() with the same
        // code would give the key's name.
        QTest::newRow("a typed letter sending a key's code")
            << true << 211 << QString::fromUtf8("type: \"Ó\"");
    }
    void keysByName()
    {
        QFETCH(bool, typed);
        QFETCH(int, code);
        QFETCH(QString, step);
        Session session;
        if (typed)
            session.recorder->typed(static_cast<unsigned char>(code));
        else
            session.recorder->keyPressed(static_cast<unsigned char>(code));
        session.recorder->finish();
        // finish() adds the closing expectation after the key, so the first step is compared
        // rather than the whole list.
        QCOMPARE(session.steps().value(0), step);
        QCOMPARE(typedKeys(session.parsed()), QByteArray(1, static_cast<char>(code)));
    }

    void inputs_data()
    {
        QTest::addColumn<int>("mask");
        QTest::addColumn<QString>("step");
        QTest::newRow("none") << 0 << "inputs: []";
        QTest::newRow("one") << 2 << "inputs: [2]";
        // Bit 0 stands for input 1, so the mask 5 (binary 101) is inputs 1 and 3. The list in the
        // file counts from 1, and reading it back must give the same mask.
        QTest::newRow("two") << 5 << "inputs: [1, 3]";
        QTest::newRow("all") << 15 << "inputs: [1, 2, 3, 4]";
    }
    void inputs()
    {
        QFETCH(int, mask);
        QFETCH(QString, step);
        Session session;
        session.recorder->inputsSet(mask);
        session.recorder->finish();
        QCOMPARE(session.steps().value(0), step);
        const Scenario scenario = session.parsed();
        QCOMPARE(scenario.steps.at(0).kind, Step::Inputs);
        QCOMPARE(scenario.steps.at(0).inputs, mask);
    }

    // Texts that YAML or the file would otherwise read differently.
    void oddTexts_data()
    {
        QTest::addColumn<QByteArray>("text"); // code page 1250
        QTest::newRow("plain") << QByteArray("OUT 2 ON");
        // An empty text is still a send step, but as a transmission or a display line it shows
        // nothing, so no expectation is due for it. The checks in oddTexts() allow for that.
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("quotes") << QByteArray("say \"hi\" and 'bye'");
        QTest::newRow("colon and hash") << QByteArray("key: value # not a comment");
        QTest::newRow("backslash") << QByteArray("C:\\temp\\x41");
        QTest::newRow("YAML indicators") << QByteArray("- [a, {b: c}] & * ! % @ ` | > ?");
        // Without quotes YAML would read this as no value at all instead of the four letters, and
        // the tilde in the next row likewise.
        QTest::newRow("looks like other types") << QByteArray("null");
        QTest::newRow("tilde") << QByteArray("~");
        QTest::newRow("blanks around") << QByteArray("  padded  ");
        QTest::newRow("control bytes") << QByteArray("a\tb\x01\x1b[2Jc\x7f");
        QTest::newRow("code page 1250 letters")
            << encodeCp1250(QString::fromUtf8("Žluťoučký kůň ÚŘAD Łódź"));
        // Code page 1250 assigns no character to these bytes. They must still come back as the
        // same bytes, so they may not be lost or merged into one replacement on the way through
        // the file.
        QTest::newRow("undefined bytes") << QByteArray("\x81\x83\x88\x90\x98");
        QTest::newRow("C1 range letters") << QByteArray("\x8a\x9a\x85\x96");
        QByteArray every;
        for (int code = 1; code < 256; ++code)
            every += static_cast<char>(code);
        QTest::newRow("every byte") << every;
    }
    void oddTexts()
    {
        QFETCH(QByteArray, text);
        Session session;
        const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
        // The same text goes in twice: without a source it is the operator's, from the port's
        // field, and with one it comes from a host. The source holds " # 1" and brackets of its
        // own, to see that they pass unchanged into the step's comment.
        session.recorder->sent(1, view);
        session.recorder->sent(0, view, QStringLiteral("/dev/pts/9 (linked as /x/com1 # 1)"));
        session.runUntil(10);
        // The display line and the port text become visible in the same snapshot at 10 ms, so they
        // belong to one answer. The display gets just the first 20 characters, as a line holds far
        // less than a port can transmit.
        session.show(2, decodeCp1250(view).left(20));
        session.transmit(2, view);
        session.runUntil(5000);
        session.recorder->finish();
        const Scenario scenario = session.parsed();
        QCOMPARE(scenario.steps.at(0).kind, Step::Send);
        QCOMPARE(scenario.steps.at(0).port, 1);
        QCOMPARE(scenario.steps.at(0).text, text);
        QCOMPARE(scenario.steps.at(1).text, text);
        QCOMPARE(scenario.steps.at(1).port, 0);
        // DEL and the C1 controls stand escaped: other YAML readers refuse them raw.
        const QString file = session.text();
        for (qsizetype i = 0; i < file.size(); ++i) {
            const char16_t c = file.at(i).unicode();
            const QString where =
                QStringLiteral("raw U+%1 at %2").arg(int(c), 4, 16, QLatin1Char('0')).arg(i);
            QVERIFY2(c < 0x7F || c > 0x9F, qPrintable(where));
        }
        // The host's part is marked with its link; the operator's with the field.
        const QStringList lines = file.split(u'\n');
        // value(0) gives an empty string when no line was found, so a missing step fails the check
        // instead of reading past the list.
        QVERIFY(lines.filter(QStringLiteral("send: {port: com2"))
                    .value(0)
                    .endsWith(QStringLiteral("# 0ms: the Com2 field's OK")));
        QVERIFY(lines.filter(QStringLiteral("send: {port: com1"))
                    .value(0)
                    .endsWith(QStringLiteral(
                        "# 0ms: from the host on /dev/pts/9 (linked as /x/com1 # 1)")));
        // What came back is expected as it was: each port line in order, the display line.
        // (An empty port text in a snapshot is a port that sent nothing.)
        QStringList transmitted;
        if (!view.empty())
            forEachLogLine(view, [&](std::string_view line, std::size_t) {
                transmitted << decodeCp1250(line);
            });
        // Builds the expected display text from the buffer as the terminal would show it, since
        // control bytes and trailing blanks do not appear there as they were sent. If nothing is
        // left to show, no display part is needed, so displayMatched starts out true.
        const QString shown = shownDisplayLine(boundedText(session.lines[2], EMUL_LINE_SIZE));
        QStringList matched;
        bool displayMatched = shown.isEmpty();
        for (const Step &step : scenario.steps) {
            // The closing expectation has a name and describes the whole panel. It is passed over,
            // because its display part would satisfy the check even if the answer itself had never
            // been written.
            if (step.kind != Step::Expect || !step.expect.name.isEmpty())
                continue;
            for (const PortPart &part : step.expect.ports) {
                QCOMPARE(part.port, 2);
                // The number of lines matched so far is the index of the line due next, so the
                // parts have to come in the order of transmission. The comparison after the loop
                // then catches lines that have no expectation.
                QVERIFY2(part.matcher.test(transmitted.value(matched.size())),
                         qPrintable(part.matcher.describe()));
                matched << transmitted.value(matched.size());
            }
            for (const DisplayPart &part : step.expect.display) {
                QCOMPARE(part.line, 2);
                QVERIFY(part.matcher.test(shown));
                displayMatched = true;
            }
        }
        QCOMPARE(matched, transmitted);
        QVERIFY(displayMatched);
    }

    // Each transmitted line is expected in order, in expectations of their own before the
    // one with the display, as the replay's port lines are matched one after another.
    void portLines()
    {
        Session session;
        session.recorder->keyPressed(13);
        session.runUntil(5);
        // Two snapshots at 5 ms: Com1 transmits two lines in one text, then the internal port one
        // line. At 8 ms Com1 sends a third, and the display follows at 9 ms.
        session.transmit(0, "one\r\ntwo");
        session.transmit(2, "OUT 1 ON");
        session.runUntil(8);
        session.transmit(0, "three");
        session.show(3, QStringLiteral("done"));
        session.runUntil(3000);
        // One expectation holds a single line for a port, so the three Com1 lines need three. The
        // first two stand alone; the last takes the internal port's line and the display with it.
        // The answer ended at about 9 ms, which a quarter more and rounding bring to 100 ms, so
        // each gets 1.1s.
        QCOMPARE(
            session.steps(),
            (QStringList{"key: Enter", "expect: {port: {com1: {equals: \"one\"}}, within: 1.1s}",
                         "expect: {port: {com1: {equals: \"two\"}}, within: 1.1s}",
                         "expect: {port: {com1: {equals: \"three\"}, int: {equals: \"OUT 1 "
                         "ON\"}}, display: [{line: 3, equals: \"done\"}], within: 1.1s}"}));
        session.parsed();
    }

    void manyPortLinesKeepTheLast()
    {
        Session session;
        session.recorder->keyPressed(13);
        // One line is sent each millisecond, five more than an answer may hold. The lines "0" to
        // "4" are the ones dropped, so the first one expected is "5", and a comment in the file
        // tells how many are missing.
        for (int i = 0; i < ScenarioRecorder::MaxLinesPerAnswer + 5; ++i) {
            session.runUntil(session.now + 1);
            session.transmit(1, QByteArray::number(i).toStdString());
        }
        session.runUntil(session.now + 2000);
        const QStringList steps = session.steps();
        QCOMPARE(steps.size(), 1 + ScenarioRecorder::MaxLinesPerAnswer);
        // The line "5" came at 6 ms, which alone would give 1.1s by the rule within() tests. It
        // gets 1.2s because the time is taken from the whole answer, which went on for more than
        // 80 ms.
        QCOMPARE(steps.at(1),
                 QStringLiteral("expect: {port: {com2: {equals: \"5\"}}, within: 1.2s}"));
        QVERIFY(session.text().contains(QStringLiteral("5 earlier com2 lines not expected")));
        QCOMPARE(session.parsed().steps.size(), steps.size());
    }

    // Pauses under 100 ms leave no step, as they are too short to matter in a replay. Longer ones
    // are rounded to the nearest 10 ms, halves up: 101 gives 100ms, 1234 gives 1.23s and 1235
    // gives 1.24s.
    void pauseBecomesWait_data()
    {
        QTest::addColumn<int>("pause");
        QTest::addColumn<QString>("wait"); // empty: none
        QTest::newRow("just under the threshold") << 99 << "";
        QTest::newRow("at the threshold") << 100 << "wait: 100ms";
        QTest::newRow("just over the threshold") << 101 << "wait: 100ms";
        QTest::newRow("rounded down") << 1234 << "wait: 1.23s";
        QTest::newRow("rounded up") << 1235 << "wait: 1.24s";
        QTest::newRow("whole seconds") << 60000 << "wait: 60s";
    }
    void pauseBecomesWait()
    {
        QFETCH(int, pause);
        QFETCH(QString, wait);
        Session session;
        session.recorder->keyPressed(200);
        session.runUntil(pause);
        session.recorder->keyPressed(201);
        session.recorder->finish();
        QStringList expected{"key: F1"};
        if (!wait.isEmpty())
            expected << wait;
        expected << "key: F2";
        // Compares the steps up to F2 and leaves out what finish() wrote behind them. With a pause
        // of 99 ms, F2 must follow F1 directly.
        QCOMPARE(session.steps().mid(0, expected.size()), expected);
        session.parsed();
    }

    // The answer's time, a quarter more, rounded up to 100 ms, and a second.
    void within_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("within");
        QTest::newRow("at once") << 1 << 1100;
        QTest::newRow("80 ms") << 80 << 1100;
        // 80 ms and a quarter is exactly 100, so the row above stays at 100 + 1000. 81 ms gives
        // 101.25, which rounds up to 200 and makes 1200. In the same way 3000 ms gives 3750, then
        // 3800, then 4800.
        QTest::newRow("81 ms") << 81 << 1200;
        QTest::newRow("800 ms") << 800 << 2000;
        QTest::newRow("3 s") << 3000 << 4800;
    }
    void within()
    {
        QFETCH(int, answer);
        QFETCH(int, within);
        Session session;
        session.recorder->keyPressed(201);
        // Stops one millisecond early, because a change is first seen in the snapshot after
        // show(). For an answer of 1 ms the clock does not move here and the text is seen at 1.
        session.runUntil(answer - 1);
        session.show(0, QStringLiteral("TARED"));
        session.runUntil(answer + 5000);
        session.recorder->keyPressed(200);
        session.recorder->finish();
        const Scenario scenario = session.parsed();
        QCOMPARE(scenario.steps.at(1).kind, Step::Expect);
        QCOMPARE(scenario.steps.at(1).expect.within.count(), within);
        // The pause after the answer is the wait, so the next key comes when it came.
        QCOMPARE(scenario.steps.at(2).kind, Step::Wait);
        // The answer was seen at the time given by the row and the next key came 5000 ms after it.
        // A replay starts this wait when the expectation holds, so the answer's own time must not
        // be counted in it again.
        QCOMPARE(scenario.steps.at(2).wait.count(), 5000);
    }

    // Characters typed at once in a replay: the wait after their answer makes up the time
    // the typing took, so the next key comes at its time since the start.
    void replayKeepsTimeAfterMergedTyping()
    {
        Session session;
        session.recorder->typed('1');
        session.runUntil(500);
        session.recorder->typed('2');
        session.runUntil(510);
        session.show(3, QStringLiteral("12"));
        session.runUntil(2000);
        session.recorder->keyPressed(13);
        session.recorder->finish();
        // The keys came at 0 and 500 ms, the display at 511 and Enter at 2000. A replay types "12"
        // at 0, and its answer follows 11 ms later as it did after the "2". From there 1989 ms
        // remain until Enter, rounded to 1.99s.
        QCOMPARE(session.steps().mid(0, 4),
                 (QStringList{"type: \"12\"",
                              "expect: {display: [{line: 3, equals: \"12\"}], "
                              "within: 1.1s}",
                              "wait: 1.99s", "key: Enter"}));
    }

    // Keys that came within one refresh: what they did is expected after the last of them, as
    // no snapshot showed the terminal between them.
    void keysWithinOneRefreshShareTheirAnswer()
    {
        Session session;
        // The characters show where the cursor is (row 0).
        session.recorder->typed('a');
        session.runUntil(1);
        session.show(0, QStringLiteral("a"));
        session.runUntil(2);
        session.recorder->typed('b');
        session.recorder->typed(13);
        session.show(0, QStringLiteral("ab"));
        session.show(3, QStringLiteral("sent"));
        session.runUntil(2000);
        QCOMPARE(session.steps(),
                 (QStringList{"type: \"ab\"", "key: Enter",
                              "expect: {display: [{line: 0, equals: \"ab\"}, {line: 3, "
                              "equals: \"sent\"}], within: 1.1s}"}));
    }

    // A display that comes back to what it showed before: the replay's expectation holds the
    // first time it is so, and the wait is measured from then.
    void answerHoldsTheFirstTime()
    {
        Session session;
        session.recorder->keyPressed(13);
        session.runUntil(10);
        session.show(0, QStringLiteral("A"));
        session.runUntil(500);
        session.show(0, QStringLiteral("B"));
        session.runUntil(700);
        session.show(0, QStringLiteral("A"));
        session.runUntil(3000);
        session.recorder->keyPressed(13);
        // "A" is first seen at 11 ms and returns at 701. Measured from 11 the limit is 1.1s and
        // the wait 2989 ms, rounded to 2.99s. Measured from 701 the wait would be about 2.3s, and
        // a replay, which goes on at the first "A", would press the second key too early.
        QCOMPARE(session.steps().mid(1, 2),
                 (QStringList{"expect: {display: [{line: 0, equals: \"A\"}], within: 1.1s}",
                              "wait: 2.99s"}));
    }

    // Lines holding a date or a time are expected by pattern; a change of the time alone
    // is no answer.
    void datesAndTimes_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("later");   // the same line at another time: matched
        QTest::addColumn<QString>("changed"); // a different text: not matched
        QTest::addColumn<QString>("matcher"); // as written
        QTest::newRow("clock line") << "2026-12-15  13:15:11"
                                    << "2027-01-01  00:00:00"
                                    << "Firmware 1.0"
                                    << R"(matches: "^\\d+-\\d+-\\d+  \\d+:\\d+:\\d+$")";
        // "1.5" is two numbers with a dot and so no date: it stays literal, with its dot escaped.
        // The time becomes digits of any length, which lets 9:01:02 match as well. In the file
        // each backslash is doubled, as the pattern stands in a double-quoted YAML string.
        QTest::newRow("time among text") << "No 1.5 at 13:15:11 x"
                                         << "No 1.5 at 9:01:02 x"
                                         << "No 2.5 at 13:15:11 x"
                                         << R"(matches: "^No 1\\.5 at \\d+:\\d+:\\d+ x$")";
        QTest::newRow("hours and minutes") << "Shift (A) 6:05 [ok]"
                                           << "Shift (A) 14:59 [ok]"
                                           << "Shift (B) 6:05 [ok]"
                                           << R"(matches: "^Shift \\(A\\) \\d+:\\d+ \\[ok\\]$")";
        // Three numbers joined by dots are a date. The pattern is anchored at both ends, so the
        // same kind of date with " x" behind it does not match.
        QTest::newRow("dotted date") << "15.12.2026"
                                     << "1.1.2027"
                                     << "15.12.2026 x"
                                     << R"(matches: "^\\d+\\.\\d+\\.\\d+$")";
        // An empty "later" marks a line without a date or time: it is expected by equality, and
        // the test skips the checks of a later time.
        QTest::newRow("no date") << "Net    12.5 kg"
                                 << ""
                                 << "Net    12.6 kg"
                                 << R"(equals: "Net    12.5 kg")";
        QTest::newRow("a version is no date") << "Firmware 1.0"
                                              << ""
                                              << "Firmware 1.1"
                                              << R"(equals: "Firmware 1.0")";
        // Literal text is escaped for the pattern, which includes the colon after "Čas", while the
        // letters beyond ASCII stay as they are. The colon within the time belongs to the pattern
        // and has no backslash.
        QTest::newRow("non-ASCII beside a time")
            << QString::fromUtf8("Čas: 12:30 ž") << QString::fromUtf8("Čas: 01:00 ž")
            << QString::fromUtf8("Cas: 12:30 ž")
            << QString::fromUtf8(R"(matches: "^Čas\\: \\d+:\\d+ ž$")");
    }
    void datesAndTimes()
    {
        QFETCH(QString, line);
        QFETCH(QString, later);
        QFETCH(QString, changed);
        QFETCH(QString, matcher);
        Session session;
        session.recorder->keyPressed(13);
        session.runUntil(3);
        session.show(1, line);
        // The line appears both on the display and on Com1, so that port and display expectations
        // are seen to use the same matcher. The Com1 text is the code page 1250 form, as the
        // library hands over bytes.
        session.transmit(0, encodeCp1250(line).toStdString());
        session.runUntil(2000);
        const QStringList steps = session.steps();
        QCOMPARE(steps.value(1),
                 QStringLiteral("expect: {port: {com1: {%1}}, display: [{line: 1, %1}], "
                                "within: 1.1s}")
                     .arg(matcher));
        const Scenario scenario = session.parsed();
        const Expectation &expect = scenario.steps.at(1).expect;
        for (const TextMatcher &m : {expect.ports.at(0).matcher, expect.display.at(0).matcher}) {
            QVERIFY(m.test(line));
            if (!later.isEmpty())
                QVERIFY(m.test(later));
            QVERIFY(!m.test(changed));
        }
        // The time moving on alone: nothing written until the next action.
        if (!later.isEmpty()) {
            session.show(1, later);
            session.runUntil(5000);
            QCOMPARE(session.steps().size(), steps.size());
        }
    }

    // What the terminal was given (typed by the operator, sent by a host or a field) is
    // expected literally, dates and times in it too; only those it made up are patterns.
    void givenTimesAreLiteral_data()
    {
        QTest::addColumn<QByteArray>("typed"); // \b: Backspace
        QTest::addColumn<int>("sentOn");       // -1: nothing sent
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("shown");   // on the display and on Com1 in answer
        QTest::addColumn<QString>("mangled"); // what a changed application shows: no match
        QTest::addColumn<QString>("matcher"); // as written
        QTest::newRow("typed") << QByteArray("hello 12:30") << -1 << QString() << "hello 12:30"
                               << "hello 12:31"
                               << R"(equals: "hello 12:30")";
        // Backspace takes off the 5, so the text given is "at 12:30". A recorder that merely
        // joined the bytes would not find 12:30 in "at 12:35\b0" and would take the time shown for
        // one made up by the terminal.
        QTest::newRow("typed with a correction")
            << QByteArray("at 12:35\b0") << -1 << QString() << "at 12:30"
            << "at 12:35"
            << R"(equals: "at 12:30")";
        QTest::newRow("a date typed")
            << QByteArray("15.12.2026") << -1 << QString() << "Date 15.12.2026"
            << "Date 16.12.2026"
            << R"(equals: "Date 15.12.2026")";
        // The host's command holds more than what is shown: the time counts as given because it
        // occurs in the text sent, though the display shows just the end of it.
        QTest::newRow("sent by a host") << QByteArray() << 0 << "TEXT 2 0 meet at 9:05"
                                        << "meet at 9:05"
                                        << "meet at 9:06"
                                        << R"(equals: "meet at 9:05")";
        QTest::newRow("from the Com2 field") << QByteArray() << 1 << "2026-12-15 13:15:11"
                                             << "2026-12-15 13:15:11"
                                             << "2026-12-15 13:15:12"
                                             << R"(equals: "2026-12-15 13:15:11")";
        // The two kinds meet in one line: 12:30 was typed and stays literal, while 13:15:11 was
        // not and becomes a pattern. That is why "12:31 at 13:15:11" must fail.
        QTest::newRow("made up beside a given one")
            << QByteArray("12:30") << -1 << QString() << "12:30 at 13:15:11"
            << "12:31 at 13:15:11"
            << R"(matches: "^12\\:30 at \\d+:\\d+:\\d+$")";
        // The typed 13:15 is just a part of the time shown, so the whole of 13:15:11 is treated as
        // made up. Keeping the first half literal would tie the replay to the minute of the
        // recording.
        QTest::newRow("a typed time in a longer made-up one")
            << QByteArray("13:15") << -1 << QString() << "13:15:11"
            << "x 13:15:11"
            << R"(matches: "^\\d+:\\d+:\\d+$")";
    }
    void givenTimesAreLiteral()
    {
        QFETCH(QByteArray, typed);
        QFETCH(int, sentOn);
        QFETCH(QString, sent);
        QFETCH(QString, shown);
        QFETCH(QString, mangled);
        QFETCH(QString, matcher);
        Session session;
        for (const char c : typed) {
            session.runUntil(session.now + 100);
            // Sent as an unsigned byte, 100 ms apart. That is well under the pause that ends a
            // run, so the typing stays together, apart from a Backspace, which is a key step.
            session.recorder->typed(static_cast<unsigned char>(c));
        }
        if (sentOn >= 0)
            session.recorder->sent(sentOn, encodeCp1250(sent).toStdString(),
                                   sentOn == 0 ? QStringLiteral("/dev/pts/3") : QString());
        // Lets everything given so far be written before Enter. The text shown after it is then an
        // answer of its own and the last step of the list, whatever steps the row made before.
        session.runUntil(session.now + 2000);
        session.recorder->keyPressed(13);
        session.runUntil(session.now + 5);
        session.show(3, shown);
        session.transmit(0, encodeCp1250(shown).toStdString());
        session.runUntil(session.now + 2000);
        QCOMPARE(session.steps().constLast(),
                 QStringLiteral("expect: {port: {com1: {%1}}, display: [{line: 3, %1}], "
                                "within: 1.1s}")
                     .arg(matcher));
        const Scenario scenario = session.parsed();
        const Expectation &expect = scenario.steps.back().expect;
        for (const TextMatcher &m : {expect.ports.at(0).matcher, expect.display.at(0).matcher}) {
            QVERIFY(m.test(shown));
            QVERIFY2(!m.test(mangled), qPrintable(m.describe()));
        }
    }

    // Each comment is the step's time since the start, never before the step above it; a
    // wait's is the time it waits until, the next action's.
    void commentTimesIncrease_data()
    {
        QTest::addColumn<bool>("typing"); // merged typing before the pause; else an answer
        QTest::addColumn<int>("pause");   // until the next key, from the start
        QTest::newRow("a wait rounded up past the start") << false << 9696;
        QTest::newRow("a wait just over the threshold") << false << 101;
        QTest::newRow("a wait after merged typing") << true << 12300;
        QTest::newRow("merged typing, then a short pause") << true << 3300;
    }
    void commentTimesIncrease()
    {
        QFETCH(bool, typing);
        QFETCH(int, pause);
        Session session;
        session.runUntil(1);
        session.show(3, QStringLiteral("Starting..."));
        if (typing) {
            // The seven characters start at 2594 ms and leave the clock at 3154 (2594 + 7 * 80).
            // Their echo is first seen at 3155 and "Weighed" at 3192, so the answer begins after
            // the last key, while a replay types the whole run at the first key's time.
            session.runUntil(2594);
            for (const char c : QByteArray("12.5 kg")) {
                session.recorder->typed(static_cast<unsigned char>(c));
                session.runUntil(session.now + 80);
            }
            session.runUntil(3100);
            session.show(0, QStringLiteral("12.5 kg"));
            session.runUntil(3191);
            session.show(3, QStringLiteral("Weighed"));
        }
        session.runUntil(pause);
        session.recorder->keyPressed(200);
        session.runUntil(pause + 3000);
        session.recorder->keyPressed(201);
        session.recorder->finish();
        const QStringList steps = session.steps();
        const QList<qint64> times = session.stepTimes();
        QCOMPARE(times.size(), steps.size());
        // The first step is compared with 0 and the others with the step above, so a negative time
        // fails too. Merged typing and rounded waits are where a time worked out from the replay
        // could fall behind the one before it.
        for (int i = 0; i < times.size(); ++i) {
            QVERIFY2(
                times[i] >= (i ? times[i - 1] : 0),
                qPrintable(
                    QStringLiteral("step %1 at %2\n%3").arg(i).arg(times[i]).arg(session.text())));
            // A wait is marked with the time of the step after it, taken from the clock and not
            // from the rounded length of the wait. If no step followed, value() would give 0 and
            // the check would fail.
            if (steps[i].startsWith(QStringLiteral("wait:")))
                QCOMPARE(times[i], times.value(i + 1));
        }
        // However the waits were rounded, F1 must carry the exact millisecond at which it was
        // pressed.
        QCOMPARE(times[steps.indexOf(QStringLiteral("key: F1"))], qint64(pause));
    }

    // The internal port's key traces are expected only when asked for; its other lines,
    // and lines like them on other ports, always are.
    void keyTraces_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("trace");
        QTest::newRow("a key taken") << 2 << QByteArray("KEY 65") << true;
        QTest::newRow("a key ignored") << 2 << QByteArray("KEY 5 IGNORED") << true;
        QTest::newRow("an unreadable key") << 2 << QByteArray("KEY ? IGNORED") << true;
        // Four digits are no key code, so this line is kept like other output. The next row has
        // more text behind a complete trace, which shows that the whole line has to fit, not just
        // its start.
        QTest::newRow("no key code") << 2 << QByteArray("KEY 1234") << false;
        QTest::newRow("more after it") << 2 << QByteArray("KEY 65 IGNORED 2") << false;
        QTest::newRow("another trace") << 2 << QByteArray("ONLINE ON") << false;
        QTest::newRow("on Com1") << 0 << QByteArray("KEY 65") << false;
    }
    void keyTraces()
    {
        QFETCH(int, port);
        QFETCH(QByteArray, line);
        QFETCH(bool, trace);
        for (const bool asked : {false, true}) {
            Session session(1024 * 1024, {}, asked);
            session.recorder->keyPressed(200);
            session.runUntil(5);
            session.transmit(port, line.toStdString());
            session.runUntil(2000);
            const QString expected =
                QStringLiteral("expect: {port: {%1: {equals: \"%2\"}}, within: 1.1s}")
                    .arg(portKey(port), QString::fromLatin1(line));
            // The expectation is missing in one case: the line is a key trace and traces were not
            // asked for. Whenever they were not asked for, the file also names the option that
            // would include them, whether a trace came or not.
            QCOMPARE(session.steps(),
                     (trace && !asked ? QStringList{"key: F1"} : QStringList{"key: F1", expected}));
            QCOMPARE(session.text().contains(QStringLiteral("--record-key-traces")), !asked);
        }
    }

    // Eleven characters typed, each traced: one type step and one expectation of their echo.
    void typedLineWithoutItsTraces()
    {
        Session session;
        session.row = 3;
        // Shows the cursor on row 3 before the typing starts, so that the line typed later counts
        // as the echo on the cursor's row. This first change is also what gives the file its first
        // expectation.
        session.refresh();
        QString shown;
        for (const char c : QByteArray("hello world")) {
            // A character comes every 152 ms, far below the pause that ends a run. Each trace
            // arrives in a snapshot before the echo, so a trace that counted as output would cut
            // the text into single letters.
            session.runUntil(session.now + 150);
            session.recorder->typed(static_cast<unsigned char>(c));
            session.transmit(2, "KEY " + std::to_string(int(c)));
            session.runUntil(session.now + 2);
            session.show(3, shown += QLatin1Char(c));
            session.column = int(shown.size());
        }
        session.runUntil(session.now + 2000);
        const QStringList steps = session.steps();
        QCOMPARE(steps.filter(QStringLiteral("type:")), QStringList{"type: \"hello world\""});
        QCOMPARE(steps.filter(QStringLiteral("expect:")).size(), 2); // the cursor first, then this
        QVERIFY(steps.constLast().startsWith(
            QStringLiteral("expect: {display: [{line: 3, equals: \"hello world\"}]")));
    }

    // The last expectation, of the whole panel, has one part a line.
    void finalExpectationOnePartPerLine()
    {
        Session session;
        session.show(0, QStringLiteral("Tavrik T4"));
        session.show(1, QStringLiteral("2026-03-02  07:59:51"));
        session.show(3, QStringLiteral("a \"quote\""));
        session.status = OnlineBit | (Output1Bit << 1) | CursorShownBit;
        session.row = 3;
        session.column = 9;
        session.runUntil(1500);
        session.recorder->finish();
        const QString text = session.text();
        // Takes the file from the start of its last step to its end, with the indented lines that
        // belong to the step. The final newline gives the empty string at the end of the expected
        // list.
        const QString end = text.mid(text.lastIndexOf(QStringLiteral("\n- ")) + 1);
        QCOMPARE(
            end.split(u'\n'),
            (QStringList{"- expect:  # 1.5s", "    name: the end of the session",
                         "    display:", "      - {line: 0, equals: \"Tavrik T4\"}",
                         R"(      - {line: 1, matches: "^\\d+-\\d+-\\d+  \\d+:\\d+:\\d+$"})",
                         "      - {line: 2, equals: \"\"}",
                         "      - {line: 3, equals: \"a \\\"quote\\\"\"}",
                         "    lamp:", "      online: on", "      out1: off", "      out2: on",
                         "      out3: off", "      out4: off", "      relay1: off",
                         "      relay2: off", "    cursor: {row: 3, column: 9, shown: true}", ""}));
        // The scenario kept: a reference into one freed at the end of the statement dangles.
        const Scenario scenario = session.parsed();
        const Expectation &expect = scenario.steps.back().expect;
        QCOMPARE(expect.display.size(), 4u);
        QVERIFY(expect.display.at(3).matcher.test(QStringLiteral("a \"quote\"")));
        QCOMPARE(expect.lamps.size(), static_cast<std::size_t>(LampCount));
    }

    // A run of typed characters ends when anything but their own echo comes between two of
    // them (the terminal going online, a timer's output, another line of the display), so
    // that a replay types each run when the session did.
    void typingEndsAtAnythingButItsEcho_data()
    {
        QTest::addColumn<int>("what");
        QTest::addColumn<bool>("merged");
        QTest::newRow("nothing") << 0 << true;
        QTest::newRow("the echo on the cursor's row") << 1 << true;
        QTest::newRow("the key's trace") << 2 << true;
        QTest::newRow("the key's trace, ignored") << 3 << true;
        QTest::newRow("the clock moving on") << 4 << true;
        QTest::newRow("the terminal going online") << 5 << false;
        QTest::newRow("a lamp") << 6 << false;
        QTest::newRow("a timer's line on Com1") << 7 << false;
        QTest::newRow("another trace on the internal port") << 8 << false;
        QTest::newRow("another display line") << 9 << false;
        QTest::newRow("the cursor to another row") << 10 << false;
    }
    void typingEndsAtAnythingButItsEcho()
    {
        QFETCH(int, what);
        QFETCH(bool, merged);
        // Before the typing the clock line and a cursor on row 3 are shown. "a" is typed at 500 ms
        // and "b" at 700; 200 ms is no pause, so whether they merge depends on what the switch
        // puts between them.
        Session session;
        session.show(1, QStringLiteral("2026-03-02  07:59:50"));
        session.row = 3;
        session.runUntil(500);
        session.recorder->typed('a');
        session.runUntil(600);
        switch (what) {
        case 1:
            session.show(3, QStringLiteral("a"));
            break;
        case 2:
            session.transmit(2, "KEY 97");
            break;
        case 3:
            session.transmit(2, "KEY 97 IGNORED");
            break;
        case 4:
            // One second later than the text set at the start. As for an answer, a change in the
            // time alone does not count, or a clock on the display would end a run every second.
            session.show(1, QStringLiteral("2026-03-02  07:59:51"));
            break;
        case 5:
            session.status |= OnlineBit;
            session.transmit(2, "ONLINE ON");
            session.show(0, QStringLiteral("Tavrik T4"));
            break;
        case 6:
            session.status |= Output1Bit;
            break;
        case 7:
            session.transmit(0, "RELAY 2 OFF");
            break;
        case 8:
            // The same port as the key's trace but not a KEY line, so it counts as output even
            // though key traces are left out.
            session.transmit(2, "RELAY 2 OFF");
            break;
        case 9:
            session.show(2, QStringLiteral("Ready"));
            break;
        case 10:
            session.row = 2;
            break;
        }
        session.runUntil(700);
        session.recorder->typed('b');
        session.runUntil(3000);
        session.recorder->finish();
        const QStringList typed = session.steps().filter(QStringLiteral("type:"));
        const QStringList expected =
            merged ? QStringList{"type: \"ab\""} : QStringList{"type: \"a\"", "type: \"b\""};
        QCOMPARE(typed, expected);
        const Scenario scenario = session.parsed();
        QCOMPARE(typedKeys(scenario), QByteArray("ab"));
        if (!merged) {
            // What came between is expected between the two runs, so the second waits for it.
            const QStringList steps = session.steps();
            // The step above the second run. It is either the expectation itself or a wait with
            // the expectation above it, depending on whether enough time was left before "b". If
            // "b" were not found the index would be negative and value() would give an empty
            // string.
            const qsizetype between = steps.indexOf(QStringLiteral("type: \"b\"")) - 1;
            QVERIFY2(steps.value(between).startsWith(QStringLiteral("expect: {")) ||
                         (steps.value(between).startsWith(QStringLiteral("wait:")) &&
                          steps.value(between - 1).startsWith(QStringLiteral("expect: {"))),
                     qPrintable(session.text()));
        }
    }

    // A control client's actions are the steps they are; a restart, which no step does,
    // stops the recording with a note, after what was answered before it.
    void clientActions()
    {
        Session session;
        session.recorder->clientSent(0, "OUT 2 ON");
        session.runUntil(5);
        session.transmit(0, "OK");
        session.runUntil(300);
        // Comes 295 ms after the "OK", before the quiet time is over, so the answer still waiting
        // has to be written before the closing note. The key and finish() after it must add
        // nothing, which is why there is no closing expectation either.
        session.recorder->restarted();
        session.recorder->keyPressed(200);
        session.recorder->finish();
        QCOMPARE(session.steps(),
                 (QStringList{"send: {port: com1, text: \"OUT 2 ON\"}",
                              "expect: {port: {com1: {equals: \"OK\"}}, within: 1.1s}"}));
        const QString text = session.text();
        QVERIFY(text.contains(QStringLiteral("  # 0ms: from a control client\n")));
        QVERIFY(text.endsWith(
            QStringLiteral("# The recording stopped here at 300ms: a control client "
                           "restarted the terminal, which no scenario step does.\n")));
        QCOMPARE(session.notices.size(), 1);
        QCOMPARE(session.parsed().steps.size(), 2u);
    }

    // While the answers go on without a quiet second, they are written at least every second,
    // so that a session ended by a crash keeps them.
    void answersWrittenEverySecond()
    {
        Session session;
        session.recorder->keyPressed(200);
        int count = 0;
        // The display changes every 50 ms, so there is never a quiet second to wait for. finish()
        // is not called, as a crash would not call it either: what the file holds afterwards is
        // all that is left of the session.
        while (session.now < 3500) {
            session.runUntil(session.now + 50);
            session.show(0, QStringLiteral("count %1").arg(++count));
        }
        const QStringList steps = session.steps();
        const QList<qint64> times = session.stepTimes();
        QList<qint64> expects;
        for (int i = 0; i < steps.size(); ++i)
            if (steps[i].startsWith(QStringLiteral("expect:")))
                expects << times[i];
        QVERIFY2(expects.size() >= 3, qPrintable(session.text()));
        // The extra 50 ms allow for the distance between two changes: the time may run out just
        // after one, and the answer is then written with the next. The check after the loop covers
        // the end, where less than that may be lost.
        for (int i = 1; i < expects.size(); ++i)
            QVERIFY(expects[i] - expects[i - 1] <= ScenarioRecorder::QuietTime + 50);
        QVERIFY(session.now - expects.constLast() <= ScenarioRecorder::QuietTime + 50);
        QCOMPARE(session.parsed().steps.size(), static_cast<std::size_t>(steps.size()));
    }

    // A port line too long for a pattern is expected by its longest text between times.
    void longLineWithATime()
    {
        Session session;
        session.recorder->keyPressed(13);
        // The 1500 dots are the longest piece without a time. As a pattern each would need a
        // backslash, so the line is far too long for one, and the matcher falls back to finding
        // that piece anywhere in the line, which leaves both times unchecked.
        const QString line =
            QStringLiteral("12:00 ") + QString(1500, u'.') + QStringLiteral(" 13:00 end");
        session.transmit(0, line.toStdString());
        session.runUntil(2000);
        const Scenario scenario = session.parsed();
        const TextMatcher &m = scenario.steps.at(1).expect.ports.at(0).matcher;
        QVERIFY(m.describe().startsWith(QStringLiteral("contains \"...")));
        QVERIFY(m.test(line));
    }

    // Cut after any whole step (a kill between two writes), the file is a valid scenario
    // with the steps up to there.
    void everyStepLeavesAValidFile()
    {
        Session session;
        session.runUntil(20);
        session.show(0, QStringLiteral("Tavrik T4 Terminal"));
        session.status = OnlineBit | CursorShownBit;
        session.runUntil(1100);
        session.recorder->typed('h');
        session.recorder->typed('i');
        session.runUntil(1200);
        session.show(3, QStringLiteral("hi"));
        session.column = 2;
        session.row = 3;
        session.runUntil(2500);
        session.recorder->keyPressed(13);
        session.transmit(0, "hi");
        session.runUntil(4000);
        session.recorder->inputsSet(3);
        session.recorder->sent(0, "VERSION?", QStringLiteral("/dev/pts/1"));
        session.transmit(0, "OK VERSION 1.0");
        session.runUntil(6000);
        session.recorder->finish();
        const QString text = session.text();
        // "\nsteps:\n" has 8 characters, so this is where the first step begins. The search below
        // starts here and so finds the second step first; the position after its newline is the
        // end of the first step. The end of the file closes the last one.
        const qsizetype stepsAt = text.indexOf(QStringLiteral("\nsteps:\n")) + 8;
        // Each step starts a line with "- " (the last one goes on over indented lines).
        QList<qsizetype> ends;
        for (qsizetype at = text.indexOf(QStringLiteral("\n- "), stepsAt); at >= 0;
             at = text.indexOf(QStringLiteral("\n- "), at + 1))
            ends << at + 1;
        ends << text.size();
        int whole = 0;
        for (const qsizetype end : ends) {
            ++whole;
            const ParsedScenario cut = parseScenario(session.path, text.left(end).toUtf8());
            // Checked before the scenario is used, since a file with errors need not have one. The
            // number of steps must equal the number of cuts so far, so that a cut file neither
            // loses its last whole step nor gains a partial one.
            QVERIFY2(cut.errors.isEmpty(), qPrintable(cut.errors.join(u'\n')));
            QCOMPARE(cut.scenario->steps.size(), static_cast<std::size_t>(whole));
        }
        // Guards the test itself: with a recorder that wrote few steps, the loop above would pass
        // while trying hardly any cuts.
        QVERIFY(whole >= 10);
        const Scenario recorded = session.parsed();
        QCOMPARE(static_cast<std::size_t>(whole), recorded.steps.size());
        // The last step is the whole panel at the end.
        const Expectation &end = recorded.steps.back().expect;
        QCOMPARE(end.name, QStringLiteral("the end of the session"));
        QCOMPARE(end.display.size(), 4u);
        QCOMPARE(end.lamps.size(), static_cast<std::size_t>(LampCount));
        QCOMPARE(*end.cursor->row, 3);
        QCOMPARE(*end.cursor->column, 2);
        QVERIFY(*end.cursor->shown);
    }

    // A write that fails (a full disk) stops the recording with a notice, once.
    void failedWrite()
    {
        // /dev/full can be opened, but each write to it fails with ENOSPC. Without a buffer the
        // error reaches the recorder at the write itself. The header is written by start(), so
        // recording has ended before the first key, and the two calls after that must not bring a
        // second notice.
        auto file = std::make_unique<QFile>(QStringLiteral("/dev/full"));
        if (!file->open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            QSKIP("no /dev/full here");
        ScenarioRecorder recorder(std::move(file), 1024 * 1024);
        QStringList notices;
        recorder.setNotice([&](const QString &notice) { notices << notice; });
        recorder.start({}, QStringLiteral("/dev/full"));
        QVERIFY(!recorder.recording());
        recorder.keyPressed(200);
        recorder.finish();
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.at(0).startsWith(
                     QStringLiteral("the scenario recording stopped: cannot write: %1")
                         .arg(QString::fromLocal8Bit(std::strerror(ENOSPC)))),
                 qPrintable(notices.at(0)));
    }

#ifdef Q_OS_LINUX
    // A write the system takes only in part (the disk fills up in the middle of a step): the
    // file is cut back to its last whole step and plays, and the notice gives the system's
    // reason. Played in a child process whose file size limit runs out as a disk would.
    void fileFullInTheMiddleOfAStep()
    {
        Session session;
        session.recorder->keyPressed(200);
        session.runUntil(300);
        session.recorder->keyPressed(201);
        const QString whole = session.text();
        // The child has its own copy of the memory, so a notice stored there would never reach
        // this process. It is written into the pipe instead.
        int notice[2];
        QVERIFY(pipe(notice) == 0);
        // The child inherits the open file together with its position, so what its copy of the
        // recorder writes lands in the same file, which the parent reads afterwards.
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The signal's default action would kill the child when it passes the limit. Ignored,
            // the write fails with EFBIG instead, and the recorder can deal with it.
            std::signal(SIGXFSZ, SIG_IGN);
            // The limit leaves 40 bytes after what is already written. The step "- wait: 300ms  #
            // until 600ms" takes 29 of them with its newline, so it fits, while the 300 characters
            // sent next do not. The limit is set in the child, so the tests that follow are not
            // bound by it.
            const rlimit limit{static_cast<rlim_t>(whole.toUtf8().size() + 40), RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &limit);
            session.recorder->setNotice([&](const QString &text) {
                const QByteArray bytes = text.toUtf8();
                [[maybe_unused]] const auto n = write(notice[1], bytes.constData(), bytes.size());
            });
            session.runUntil(600);
            session.recorder->sent(0, std::string(300, 'x'));
            // Leaves without running destructors: those of the child's Session would remove the
            // directory that the parent is still going to read. The exit code is 0 when the
            // recorder has stopped, as it should.
            _exit(session.recorder->recording() ? 1 : 0);
        }
        ::close(notice[1]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QByteArray told;
        char buffer[1024];
        // read() returns 0 once no write end of the pipe is open any more: the child's went with
        // its exit, and the parent closed its own above. The notice is short enough for the pipe
        // to hold, so the child could exit before anyone read it.
        for (ssize_t n; (n = read(notice[0], buffer, sizeof buffer)) > 0;)
            told.append(buffer, n);
        ::close(notice[0]);
        QCOMPARE(QString::fromUtf8(told),
                 QStringLiteral("the scenario recording stopped: cannot write: %1 (the file "
                                "ends with its last whole step)")
                     .arg(QString::fromLocal8Bit(std::strerror(EFBIG))));
        // The wait before the text reached the file whole; the text did not.
        const QString text = session.text();
        QVERIFY2(text.startsWith(whole) && text.endsWith(QStringLiteral("  # until 600ms\n")),
                 qPrintable(text));
        // F1, the wait up to 300 ms, F2 and the wait up to 600 ms. The send that broke off is gone
        // without leaving a part that the parser would refuse.
        QCOMPARE(session.parsed().steps.size(), 4u);
    }
#endif

    // A scenario plays for at most a day: the session is recorded up to 23 hours.
    void longestSession_data()
    {
        QTest::addColumn<qint64>("at");
        QTest::addColumn<bool>("recorded");
        QTest::newRow("just under") << ScenarioRecorder::LongestSession - 1 << true;
        // The limit itself is already too late: the last millisecond that can be recorded is the
        // one before it.
        QTest::newRow("at it") << ScenarioRecorder::LongestSession << false;
        QTest::newRow("over it") << ScenarioRecorder::LongestSession + 1 << false;
    }
    void longestSession()
    {
        QFETCH(qint64, at);
        QFETCH(bool, recorded);
        Session session;
        session.recorder->keyPressed(200);
        // Sets the clock directly, as running there by snapshots would take more than 80 million
        // of them. The recorder then meets the new time in the key press and has to check the
        // limit there.
        session.now = at;
        session.recorder->keyPressed(201);
        QCOMPARE(session.recorder->recording(), recorded);
        QCOMPARE(session.steps().contains(QStringLiteral("key: F2")), recorded);
        QCOMPARE(session.text().contains(QStringLiteral("# The recording stopped here at")),
                 !recorded);
        QCOMPARE(session.notices.size(), recorded ? 0 : 1);
        const Scenario scenario = session.parsed();
        QVERIFY(!scenario.steps.empty());
    }

    // The file stops short of the runner's size limit, with a note, still valid.
    void sizeLimit()
    {
        // ClosingRoom is the part of the limit kept free for what ends the file. The 4000 bytes
        // besides it hold fewer than eight texts of 500 characters with their steps, so recording
        // stops long before the 40 sends are through.
        const qint64 limit = ScenarioRecorder::ClosingRoom + 4000;
        Session session(limit);
        const QByteArray text(500, 'x');
        for (int i = 0; i < 40; ++i) {
            session.now += 200;
            session.recorder->sent(0, text.toStdString());
        }
        QVERIFY(!session.recorder->recording());
        // The closing note counts as well: the file must stay within the limit after it has been
        // written, or the runner would refuse the whole recording.
        QVERIFY(QFileInfo(session.path).size() <= limit);
        QVERIFY(session.text().contains(QStringLiteral("# The recording stopped here at")));
        QCOMPARE(session.notices.size(), 1);
        QVERIFY(session.parsed().steps.size() > 3);
    }
};

QTEST_GUILESS_MAIN(ScenarioRecorderTest)
#include "tst_scenariorecorder.moc"
