// emulator-run: the terminal without a window. Plays scenario files against it, or serves it
// to host software until stopped.
#include "player.h"
#include "report.h"
#include "scenario.h"
#include "stopsignals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTextStream>
#include <cstdio>

namespace
{

enum ExitStatus { AllPassed = 0, SomeFailed = 1, Invalid = 2 };

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

int usageError(const QString &what)
{
    err() << "emulator-run: " << what << "\n"
          << "Try 'emulator-run --help'.\n";
    err().flush();
    return Invalid;
}

int serve(Player &player, StopSignals &stopSignals)
{
    for (const char *port : {"Com1", "Com2", "Int"})
        out() << port << ": none\n";
    out() << "Serving; stop with Ctrl+C or SIGTERM.\n";
    out().flush();
    QObject::connect(&stopSignals, &StopSignals::received, &player, &Player::stop);
    QObject::connect(&player, &Player::finished, qApp, &QCoreApplication::quit);
    player.serve();
    QCoreApplication::exec();
    return AllPassed;
}

int play(Player &player, StopSignals &stopSignals, const QStringList &files, const QString &junit)
{
    std::vector<Scenario> scenarios;
    std::vector<CaseResult> cases;
    bool invalid = false;
    for (const QString &file : files) {
        ParsedScenario parsed = loadScenario(file);
        CaseResult result;
        result.file = file;
        result.name = file.section(QLatin1Char('/'), -1);
        if (!parsed.errors.isEmpty()) {
            invalid = true;
            for (const QString &error : parsed.errors)
                err() << error << "\n";
            result.kind = CaseResult::Error;
            result.message = QStringLiteral("invalid scenario file");
            result.text = parsed.errors.join(QLatin1Char('\n'));
        } else {
            result.name = parsed.scenario->name;
            scenarios.push_back(std::move(*parsed.scenario));
        }
        cases.push_back(result);
    }
    err().flush();

    auto writeReport = [&]() {
        QString error;
        if (!junit.isEmpty() && !writeJUnit(junit, cases, &error)) {
            err() << "emulator-run: cannot write " << junit << ": " << error << "\n";
            err().flush();
            return false;
        }
        return true;
    };

    if (invalid) {
        // Nothing runs while any file is invalid.
        for (CaseResult &c : cases)
            if (c.kind == CaseResult::Passed) {
                c.kind = CaseResult::Skipped;
                c.message = QStringLiteral("not run: another scenario file is invalid");
            }
        writeReport();
        return Invalid;
    }

    bool interrupted = false;
    QEventLoop loop;
    QObject::connect(&player, &Player::finished, &loop, &QEventLoop::quit);
    QObject::connect(&stopSignals, &StopSignals::received, &player, [&] {
        interrupted = true;
        player.stop();
    });
    int passed = 0;
    int failed = 0;
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        CaseResult &result = cases[i];
        if (interrupted) {
            result.kind = CaseResult::Skipped;
            result.message = QStringLiteral("not run: interrupted");
            continue;
        }
        const Scenario &scenario = scenarios[i];
        player.play(scenario);
        if (player.running())
            loop.exec();
        result.seconds = static_cast<double>(player.elapsed()) / 1000.0;
        if (player.outcome() == Player::Outcome::Passed) {
            ++passed;
            out() << QStringLiteral("PASS %1: %2 (%3 steps, %4 ticks, %5 s)\n")
                         .arg(scenario.file, scenario.name)
                         .arg(scenario.steps.size())
                         .arg(player.ticks())
                         .arg(result.seconds, 0, 'f', 2);
        } else {
            ++failed;
            result.kind = CaseResult::Failed;
            result.message = player.summary();
            result.text = player.report();
            out() << player.report();
        }
        out().flush();
    }
    out() << QStringLiteral("%1 scenario%2: %3 passed, %4 failed%5\n")
                 .arg(scenarios.size())
                 .arg(scenarios.size() == 1 ? "" : "s")
                 .arg(passed)
                 .arg(failed)
                 .arg(interrupted ? QStringLiteral(", interrupted") : QString());
    out().flush();
    if (!writeReport())
        return SomeFailed;
    return failed || interrupted ? SomeFailed : AllPassed;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("emulator-run"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVRIK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The Tavrik terminal without a window: plays scenario files against it, or serves it "
        "to host software.\n"
        "Exit status: 0 every scenario passed, 1 an expectation failed or a scenario ran out "
        "of time, 2 a scenario file or an option is invalid."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption junitOption(QStringLiteral("junit"),
                                         QStringLiteral("Also write a JUnit XML report to FILE."),
                                         QStringLiteral("FILE"));
    const QCommandLineOption serveOption(
        QStringLiteral("serve"),
        QStringLiteral("Run the terminal with no scenario until SIGINT or SIGTERM."));
    parser.addOption(junitOption);
    parser.addOption(serveOption);
    parser.addPositionalArgument(QStringLiteral("scenario"),
                                 QStringLiteral("Scenario files (YAML), played in order."),
                                 QStringLiteral("[SCENARIO.yaml...]"));
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        out() << parser.helpText();
        return AllPassed;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        out() << QCoreApplication::applicationName() << " "
              << QCoreApplication::applicationVersion() << "\n";
        return AllPassed;
    }

    const QStringList files = parser.positionalArguments();
    const bool serving = parser.isSet(serveOption);
    if (serving && !files.isEmpty())
        return usageError(QStringLiteral("--serve runs no scenario files"));
    if (serving && parser.isSet(junitOption))
        return usageError(QStringLiteral("--junit reports scenario files; --serve runs none"));
    if (!serving && files.isEmpty())
        return usageError(QStringLiteral("give scenario files to play, or --serve"));

    Player player;
    StopSignals stopSignals;
    if (serving)
        return serve(player, stopSignals);
    return play(player, stopSignals, files, parser.value(junitOption));
}
