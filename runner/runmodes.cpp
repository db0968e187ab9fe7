#include "runmodes.h"

#include "console.h"
#include "controllink.h"
#include "player.h"
#include "portlinks.h"
#include "suite.h"
#include "workerinput.h"
#include "workerpool.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <cstdio>
#include <string>

namespace
{

// A line per port, in every mode before the terminal starts, so that a host program knows
// where to connect; then the control link's.
void printLinks(const PortLinks &links, const ControlLink &control)
{
    QTextStream &out = standardOutput();
    for (const QString &line : links.startLines())
        out << line << "\n";
    for (const QString &line : control.startLines())
        out << line << "\n";
    out.flush();
}

// The real time a worker may take for a file before it is killed as stuck: the file's own
// bound (its timeout in real time, --max-real-time in virtual time) and a margin for the
// worker's start and a loaded machine.
std::chrono::milliseconds answerWithin(const RunOptions &options, const Scenario &scenario)
{
    constexpr Milliseconds Margin{10000};
    return (options.virtualTime() ? options.maxRealTime : scenario.timeout) + Margin;
}

// How long a worker whose input has ended while it plays a file may take to end it as
// interrupted and answer, before it exits at once.
constexpr std::chrono::milliseconds WorkerEndGrace{2000};

// Up to N files at once in worker processes; results are reported in file order as soon as
// all before them are in.
void playInWorkers(Suite &suite, const RunOptions &options)
{
    const std::vector<Scenario> &scenarios = suite.scenarios();
    std::vector<std::optional<FileOutcome>> done(scenarios.size());
    std::vector<std::chrono::milliseconds> within;
    std::vector<CaseResult> cases;
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        within.push_back(answerWithin(options, scenarios[i]));
        cases.push_back(suite.caseAt(i));
    }
    WorkerPool pool(QCoreApplication::applicationFilePath(),
                    options.workerArguments() + QStringList{QStringLiteral("--worker")},
                    options.jobs, cases, within,
                    [&](std::size_t index, const FileOutcome &outcome) {
                        done[index] = outcome;
                        while (!suite.complete() && done[suite.reported()])
                            suite.report(*done[suite.reported()]);
                        if (suite.complete())
                            QCoreApplication::exit(0);
                    });
    pool.start();
    QCoreApplication::exec();
    // Stopped by a signal: the workers still playing report their scenario as interrupted.
    if (!suite.complete())
        pool.stop();
}

// Each scenario starts when the one before it has finished, all in the one event loop, which
// SIGINT and SIGTERM end.
void playOneByOne(Suite &suite, Player &player)
{
    const std::vector<Scenario> &scenarios = suite.scenarios();
    auto record = [&] {
        const std::size_t next = suite.reported();
        suite.report(Suite::outcomeOf(player, scenarios[next], suite.caseAt(next)));
    };
    auto startNext = [&] {
        if (suite.complete())
            QCoreApplication::exit(0);
        else
            player.play(scenarios[suite.reported()]);
    };
    QObject::connect(&player, &Player::finished, qApp, [&] {
        record();
        QMetaObject::invokeMethod(qApp, startNext, Qt::QueuedConnection);
    });
    QMetaObject::invokeMethod(qApp, startNext, Qt::QueuedConnection);
    QCoreApplication::exec();
    QObject::disconnect(&player, &Player::finished, qApp, nullptr);
    if (!suite.complete() && player.running()) {
        player.stop();
        record();
    }
}

} // namespace

int playScenarios(Player &player, const PortLinks &links, const ControlLink &control,
                  const RunOptions &options)
{
    Suite suite(options.files, options.junit, standardOutput(), standardError());
    // Nothing runs while any file is invalid.
    if (suite.invalid())
        return suite.refuse();

    standardOutput() << timeLine(options) << "\n";
    // In real time the display shows the machine's date and time: a file's clock is not
    // used, which its author should hear of, once.
    if (!options.virtualTime()) {
        QStringList told;
        for (const Scenario &scenario : suite.scenarios()) {
            if (scenario.clockLine == 0 || told.contains(scenario.file))
                continue;
            told << scenario.file;
            standardError() << QStringLiteral("emulator-run: %1:%2: clock: has no effect in real "
                                              "time (the display shows the machine's date and "
                                              "time)\n")
                                   .arg(scenario.file)
                                   .arg(scenario.clockLine);
        }
    }
    standardError().flush();
    printLinks(links, control);
    if (options.jobs > 1 && suite.scenarios().size() > 1)
        playInWorkers(suite, options);
    else
        playOneByOne(suite, player);
    return suite.finish();
}

int serve(Player &player, const PortLinks &links, const ControlLink &control,
          const PortTraffic *traffic)
{
    printLinks(links, control);
    QTextStream &out = standardOutput();
    out << "Serving; stop with Ctrl+C or SIGTERM.\n";
    out.flush();
    // One line when the terminal is first online, for a host test to wait for.
    QObject::connect(&player, &Player::cameOnline, qApp, [] {
        standardOutput() << "Ready\n";
        standardOutput().flush();
    });
    player.serve();
    // Returns on SIGINT or SIGTERM.
    QCoreApplication::exec();
    player.stop();
    if (traffic) {
        standardOutput() << "Figures: " << traffic->linesIn << " " << traffic->linesOut << "\n";
        standardOutput().flush();
    }
    return AllPassed;
}

int work(Player &player, const std::function<void()> &beforeAnswer)
{
    QObject::connect(&player, &Player::finished, qApp, [] { QCoreApplication::exit(0); });
    // The end of the input while a file plays ends it as interrupted, as SIGTERM does.
    WorkerInput input(
        [] {
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        },
        WorkerEndGrace);
    while (const std::optional<std::string> line = input.next()) {
        const std::optional<QString> file = readWorkerRequest(QByteArray::fromStdString(*line));
        if (!file) {
            standardError() << "emulator-run: --worker: a request that names no file\n";
            standardError().flush();
            return Invalid;
        }
        const ParsedScenario parsed = loadScenario(*file);
        FileOutcome outcome{QString(), Suite::caseOf(*file, parsed)};
        bool interrupted = false;
        if (parsed.scenario) {
            player.play(*parsed.scenario);
            // Returns when the scenario has finished, or on SIGINT or SIGTERM.
            QCoreApplication::exec();
            interrupted = player.running();
            player.stop();
            outcome = Suite::outcomeOf(player, *parsed.scenario, outcome.result);
        } else {
            // Changed since the program that started the worker checked it.
            outcome.output = parsed.errors.join(QLatin1Char('\n')) + QLatin1Char('\n');
        }
        if (beforeAnswer)
            beforeAnswer();
        input.answered();
        const QByteArray answer = workerAnswer(outcome);
        std::fwrite(answer.constData(), 1, static_cast<std::size_t>(answer.size()), stdout);
        std::fflush(stdout);
        if (interrupted)
            return SomeFailed;
    }
    return AllPassed;
}
