// Plays scenario texts against the stand-in library with ticks and a clock the test drives.
#ifndef RUNNERFIXTURE_H
#define RUNNERFIXTURE_H

#include "player.h"
#include "scenario.h"
#include "standin.h"

#include <QStringList>
#include <QTest>

// A scenario from its text; fails the test (and returns an empty one) if it does not parse.
inline Scenario scenarioFrom(const QByteArray &text)
{
    ParsedScenario parsed = parseScenario(QStringLiteral("t.yaml"), text);
    if (!parsed.errors.isEmpty() || !parsed.scenario) {
        QTest::qFail(qPrintable(QStringLiteral("does not parse: ") + parsed.errors.join(u'\n')),
                     __FILE__, __LINE__);
        return Scenario();
    }
    return *parsed.scenario;
}

struct Run {
    qint64 now = 1000000;
    Player player;

    explicit Run(qint64 millisecondsPerTick = 10) : step(millisecondsPerTick)
    {
        player.setClock([this] { return now; });
    }

    // Plays to the end, at most maxTicks ticks; the clock advances before each tick.
    Player::Outcome play(const Scenario &scenario, int maxTicks = 100000)
    {
        player.play(scenario);
        player.timer().stop();
        for (int i = 0; i < maxTicks && player.running(); ++i) {
            now += step;
            player.tick();
        }
        return player.outcome();
    }

    qint64 step;
};

// The calls the stand-in saw, but for snapshots and version queries: "INIT 0", "KEY 13",
// "PINS 5", "SEND 0 OUT 2 ON".
inline QStringList callLog(bool withSnapshots = false)
{
    QStringList log;
    for (const standin::Call &call : standin::calls()) {
        switch (call.kind) {
        case standin::Call::Init:
            log << QStringLiteral("INIT %1").arg(call.number);
            break;
        case standin::Call::Data:
            if (withSnapshots)
                log << QStringLiteral("DATA");
            break;
        case standin::Call::Key:
            for (unsigned char c : call.text)
                log << QStringLiteral("KEY %1").arg(c);
            if (call.text.size() != 1)
                log << QStringLiteral("KEY TEXT OF %1 BYTES").arg(call.text.size());
            break;
        case standin::Call::Pins:
            log << QStringLiteral("PINS %1").arg(call.number);
            break;
        case standin::Call::Send:
            log << QStringLiteral("SEND %1 %2")
                       .arg(call.number)
                       .arg(QString::fromLatin1(call.text.data(), qsizetype(call.text.size())));
            break;
        case standin::Call::Version:
            break;
        }
    }
    return log;
}

#endif // RUNNERFIXTURE_H
