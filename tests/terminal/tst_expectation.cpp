// ExpectationCheck: one expectation checked against the terminal state as the stand-in
// library shows it, part by part, with each part as a report shows it; port lines from the
// positions given on, each tested once, within the work time of a call.
#include "expectation.h"
#include "standin.h"
#include "terminalstate.h"

#include <QTest>

namespace
{
TextMatcher matcher(TextMatcher::Kind kind, const QString &text)
{
    QString error;
    const std::optional<TextMatcher> made = TextMatcher::make(kind, text, &error);
    if (!made)
        qFatal("bad pattern %s: %s", qPrintable(text), qPrintable(error));
    return *made;
}

Expectation displayExpectation(int line, TextMatcher::Kind kind, const QString &text)
{
    Expectation expect;
    expect.display.push_back({line, matcher(kind, text)});
    return expect;
}

Expectation portExpectation(int port, TextMatcher::Kind kind, const QString &text)
{
    Expectation expect;
    expect.ports.push_back({port, matcher(kind, text)});
    return expect;
}

struct Outcome {
    bool holds = false;
    std::vector<PartOutcome> parts;
};

Outcome check(ExpectationCheck &check, const TerminalState &state,
              QDeadlineTimer work = QDeadlineTimer(ExpectationCheck::DefaultWork))
{
    Outcome outcome;
    outcome.holds = check.evaluate(state, &outcome.parts, work);
    return outcome;
}
} // namespace

Q_DECLARE_METATYPE(TextMatcher::Kind)

class ExpectationCheckTest : public QObject
{
    Q_OBJECT

private:
    TerminalState state;

    // One snapshot in which the port transmitted each text, one a tick.
    void transmit(int port, const QStringList &texts)
    {
        for (const QString &text : texts) {
            standin::setPort(port, text.toStdString(), standin::PortMode::Once);
            state.take();
        }
    }

private slots:
    void init()
    {
        standin::reset();
        state.clear();
    }

    void displayParts_data()
    {
        QTest::addColumn<int>("line");
        QTest::addColumn<TextMatcher::Kind>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("holds");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("seen");
        const auto eq = TextMatcher::Equals;
        const auto has = TextMatcher::Contains;
        const auto re = TextMatcher::Matches;
        QTest::newRow("a line equal")
            << 1 << eq << "READY" << true << "display line 1 equals \"READY\""
            << "\"READY\"";
        QTest::newRow("a line's trailing blanks are no part of it")
            << 0 << eq << "Weight" << true << "display line 0 equals \"Weight\""
            << "\"Weight\"";
        QTest::newRow("a line not equal")
            << 1 << eq << "READ" << false << "display line 1 equals \"READ\""
            << "\"READY\"";
        QTest::newRow("a line containing")
            << 2 << has << "12" << true << "display line 2 contains \"12\""
            << "\"  12.5 kg\"";
        QTest::newRow("a line matching, anchored")
            << 1 << re << "^RE" << true << "display line 1 matches \"^RE\""
            << "\"READY\"";
        QTest::newRow("a line not matching, anchored")
            << 1 << re << "^EA" << false << "display line 1 matches \"^EA\""
            << "\"READY\"";
        QTest::newRow("control bytes show as blanks")
            << 3 << eq << "a b" << true << "display line 3 equals \"a b\""
            << "\"a b\"";
        QTest::newRow("any line: the first that holds")
            << -1 << has << "g" << true << "a display line contains \"g\""
            << "line 0";
        QTest::newRow("any line: none holds")
            << -1 << eq << "kg" << false << "a display line equals \"kg\""
            << "no line does";
    }
    void displayParts()
    {
        QFETCH(int, line);
        QFETCH(TextMatcher::Kind, kind);
        QFETCH(QString, text);
        QFETCH(bool, holds);
        QFETCH(QString, expected);
        QFETCH(QString, seen);
        standin::setLine(0, "Weight   ");
        standin::setLine(1, "READY");
        standin::setLine(2, "  12.5 kg");
        standin::setLine(3, "a\x01"
                            "b");
        state.take();
        ExpectationCheck checked(displayExpectation(line, kind, text), {});
        const Outcome outcome = check(checked, state);
        QCOMPARE(outcome.holds, holds);
        QCOMPARE(outcome.parts.size(), std::size_t(1));
        QCOMPARE(outcome.parts[0].holds, holds);
        QCOMPARE(outcome.parts[0].expected, expected);
        QCOMPARE(outcome.parts[0].seen, seen);
    }

    // Lamps and the cursor, and an expectation that holds only when every part does at once.
    void everyPartHoldsAtOneTick()
    {
        Expectation expect;
        expect.lamps.push_back({0, true});  // online
        expect.lamps.push_back({2, false}); // out2
        expect.cursor = CursorPart{1, 5, true};
        standin::setStatus(OnlineBit | (Output1Bit << 1) | CursorShownBit);
        standin::setCursor(5, 1);
        state.take();
        ExpectationCheck checked(expect, {});
        Outcome outcome = check(checked, state);
        QVERIFY(!outcome.holds);
        QCOMPARE(outcome.parts.size(), std::size_t(3));
        QCOMPARE(outcome.parts[0].expected, QString("lamp online on"));
        QVERIFY(outcome.parts[0].holds);
        QCOMPARE(outcome.parts[1].expected, QString("lamp out2 off"));
        QCOMPARE(outcome.parts[1].seen, QString("on"));
        QVERIFY(!outcome.parts[1].holds);
        QCOMPARE(outcome.parts[2].expected, QString("cursor row 1, column 5, shown"));
        QVERIFY(outcome.parts[2].holds);

        // Output 2 off, and the cursor hidden on the same tick: now the cursor fails.
        standin::setStatus(OnlineBit);
        state.take();
        outcome = check(checked, state);
        QVERIFY(!outcome.holds);
        QVERIFY(outcome.parts[1].holds);
        QVERIFY(!outcome.parts[2].holds);
        QCOMPARE(outcome.parts[2].seen, QString("row 1, column 5, hidden"));

        standin::setStatus(OnlineBit | CursorShownBit);
        state.take();
        QVERIFY(check(checked, state).holds);
        // Without a report, the same answer.
        QVERIFY(checked.evaluate(state));
    }

    // A part of the cursor left out is not checked; one outside the display is reported so.
    void cursorPartsLeftOut()
    {
        standin::setCursor(25, 7);
        state.take();
        Expectation expect;
        expect.cursor = CursorPart{std::nullopt, 25, std::nullopt};
        ExpectationCheck checked(expect, {});
        Outcome outcome = check(checked, state);
        QVERIFY(outcome.holds);
        QCOMPARE(outcome.parts[0].expected, QString("cursor column 25"));
        QCOMPARE(outcome.parts[0].seen, QString("row 7, column 25, hidden (outside the display)"));
    }

    // Port parts look at the lines from the positions given on; after a match the positions
    // move past the matched line, so that the next check does not match it again.
    void portLinesFromThePositionsOn()
    {
        transmit(0, {"a", "OK 1", "b", "OK 2"});
        PortPositions from{0, 7, 3};
        ExpectationCheck first(portExpectation(0, TextMatcher::Contains, "OK"), from);
        Outcome outcome = check(first, state);
        QVERIFY(outcome.holds);
        QCOMPARE(outcome.parts[0].expected, QString("a new com1 line contains \"OK\""));
        QCOMPARE(outcome.parts[0].seen, QString("\"OK 1\""));
        QCOMPARE(first.positionsAfterMatch(), (PortPositions{2, 7, 3}));

        ExpectationCheck second(portExpectation(0, TextMatcher::Contains, "OK"),
                                first.positionsAfterMatch());
        QVERIFY(check(second, state).holds);
        QCOMPARE(second.positionsAfterMatch(), (PortPositions{4, 7, 3}));

        ExpectationCheck third(portExpectation(0, TextMatcher::Contains, "OK"),
                               second.positionsAfterMatch());
        outcome = check(third, state);
        QVERIFY(!outcome.holds);
        QCOMPARE(outcome.parts[0].seen, QString("no new line"));
        // Not matched: the positions stay.
        QCOMPARE(third.positionsAfterMatch(), (PortPositions{4, 7, 3}));
        transmit(0, {"c"});
        outcome = check(third, state);
        QCOMPARE(outcome.parts[0].seen, QString("1 new line, none does; the last: \"c\""));
        transmit(0, {"OK 3"});
        QVERIFY(check(third, state).holds);
        QCOMPARE(third.positionsAfterMatch(), (PortPositions{6, 7, 3}));

        // A line before the position is not looked at.
        ExpectationCheck late(portExpectation(0, TextMatcher::Equals, "OK 1"), {2, 0, 0});
        outcome = check(late, state);
        QVERIFY(!outcome.holds);
        QCOMPARE(outcome.parts[0].seen,
                 QString("4 new lines, none does; the last: \"OK 2\", \"c\", \"OK 3\""));
    }

    // A call whose work time is up tests one line of each port part, and says how many it
    // left for later calls; later calls go on where it stopped.
    void portLinesWithinTheWorkTime()
    {
        transmit(0, {"a", "b", "c", "OK", "d"});
        transmit(1, {"x", "y"});
        Expectation expect = portExpectation(0, TextMatcher::Equals, "OK");
        expect.ports.push_back({1, matcher(TextMatcher::Equals, "y")});
        ExpectationCheck checked(expect, {});
        const QDeadlineTimer spent(0);
        Outcome outcome = check(checked, state, spent);
        QVERIFY(!outcome.holds);
        QCOMPARE(outcome.parts[0].seen,
                 QString("5 new lines, none of those checked does (4 not checked in time); the "
                         "last: \"c\", \"OK\", \"d\""));
        QCOMPARE(outcome.parts[1].seen,
                 QString("2 new lines, none of those checked does (1 not checked in time); the "
                         "last: \"x\", \"y\""));
        outcome = check(checked, state, spent);
        QVERIFY(!outcome.parts[0].holds);
        QVERIFY(outcome.parts[1].holds);
        QCOMPARE(outcome.parts[1].seen, QString("\"y\""));
        QVERIFY(!check(checked, state, spent).holds);
        outcome = check(checked, state, spent);
        QVERIFY(outcome.holds);
        QCOMPARE(outcome.parts[0].seen, QString("\"OK\""));
        QCOMPARE(checked.positionsAfterMatch(), (PortPositions{4, 2, 0}));
        // With time to work, everything in one call.
        ExpectationCheck atOnce(expect, {});
        QVERIFY(check(atOnce, state).holds);
    }
};

QTEST_GUILESS_MAIN(ExpectationCheckTest)
#include "tst_expectation.moc"
