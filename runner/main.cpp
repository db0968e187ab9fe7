// emulator-run: the terminal without a window. Plays scenario files against it, or serves it
// to host software until stopped.
#include "clockextension.h"
#include "libraryversion.h"
#include "mappingreader.h"
#include "options.h"
#include "player.h"
#include "portlinks.h"
#include "quitsignals.h"
#include "report.h"
#include "scenario.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <ctime>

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

// One of N shares of the scenario files: --shard K/N.
struct Share {
    int index = 1; // K, from 1
    int count = 1; // N
};
constexpr int MaxShares = 10000;

std::optional<Share> parseShare(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,5})/([0-9]{1,5})$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const Share share{m.captured(1).toInt(), m.captured(2).toInt()};
    if (share.index < 1 || share.index > share.count || share.count > MaxShares)
        return std::nullopt;
    return share;
}

// The files sorted by path, every N-th from the K-th: the same files land in the same share
// whatever order they were given in, and the shares differ in size by one file at most.
QStringList shareOf(QStringList files, const Share &share)
{
    std::sort(files.begin(), files.end());
    QStringList mine;
    for (qsizetype i = share.index - 1; i < files.size(); i += share.count)
        mine << files[i];
    return mine;
}

// The links and the recording of a run: what the terminal transmits goes to them, and what
// their hosts send reaches it once per tick.
void connectLinks(Player &player, PortLinks &links)
{
    player.setTransmitted(
        [&links](int port, std::string_view text) { links.transmitted(port, text); });
    player.setSent([&links](int port, std::string_view text) { links.received(port, text); });
    player.setAfterTick([&links] { links.deliverPending(); });
}

int serve(Player &player, PortLinks &links)
{
    for (const QString &line : links.startLines())
        out() << line << "\n";
    out() << "Serving; stop with Ctrl+C or SIGTERM.\n";
    out().flush();
    player.serve();
    // Returns on SIGINT or SIGTERM.
    QCoreApplication::exec();
    player.stop();
    return AllPassed;
}

int play(Player &player, const QStringList &files, const QString &junit, const QString &timeLine)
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

    out() << timeLine << "\n";
    int passed = 0;
    int failed = 0;
    std::size_t next = 0;
    auto record = [&] {
        const Scenario &scenario = scenarios[next];
        CaseResult &result = cases[next];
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
        ++next;
    };
    // Each scenario starts when the one before it has finished, all in the one event loop,
    // which SIGINT and SIGTERM end.
    auto startNext = [&] {
        if (next == scenarios.size())
            QCoreApplication::exit(0);
        else
            player.play(scenarios[next]);
    };
    QObject::connect(&player, &Player::finished, qApp, [&] {
        record();
        QMetaObject::invokeMethod(qApp, startNext, Qt::QueuedConnection);
    });
    QMetaObject::invokeMethod(qApp, startNext, Qt::QueuedConnection);
    QCoreApplication::exec();
    QObject::disconnect(&player, &Player::finished, qApp, nullptr);

    const bool interrupted = next < scenarios.size();
    if (interrupted && player.running()) {
        player.stop();
        record();
    }
    for (std::size_t i = next; i < scenarios.size(); ++i) {
        cases[i].kind = CaseResult::Skipped;
        cases[i].message = QStringLiteral("not run: interrupted");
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
    // Before the application object, as in the window program.
    CommandLine commandLine(
        QStringLiteral("emulator-run"),
        QStringLiteral(
            "The Tavrik terminal without a window: plays scenario files against it, or serves "
            "it to host software (--serve). Ports have no link unless given.\n"
            "Exit status: 0 every scenario passed, 1 an expectation failed or a scenario ran "
            "out of time, 2 a scenario file or an option is invalid."),
        LinkSpec{});
    commandLine.acceptPositionalArguments();
    QCommandLineParser &parser = commandLine.parser();
    const QCommandLineOption junitOption(QStringLiteral("junit"),
                                         QStringLiteral("Also write a JUnit XML report to FILE."),
                                         QStringLiteral("FILE"));
    const QCommandLineOption serveOption(
        QStringLiteral("serve"),
        QStringLiteral("Run the terminal with no scenario until SIGINT or SIGTERM, for host "
                       "software to talk to through the links."));
    const QCommandLineOption virtualTimeOption(
        QStringLiteral("virtual-time"),
        QStringLiteral("Play in virtual time (the default where it can be): every tick advances "
                       "the terminal's clock by 1 ms, as fast as the machine goes; an error "
                       "where it cannot be."));
    const QCommandLineOption realTimeOption(
        QStringLiteral("real-time"),
        QStringLiteral("Play in real time, at the machine's clock (always so with a port link "
                       "and with --serve)."));
    const QCommandLineOption maxRealTimeOption(
        QStringLiteral("max-real-time"),
        QStringLiteral("In virtual time, end a scenario still running after DURATION of real "
                       "time as making no progress (default 600s)."),
        QStringLiteral("DURATION"), QStringLiteral("600s"));
    const QCommandLineOption shardOption(
        QStringLiteral("shard"),
        QStringLiteral("Play only the K-th of N shares of the files (1 <= K <= N <= 10000): the "
                       "files sorted by path, every N-th from the K-th, for a CI matrix of N "
                       "jobs."),
        QStringLiteral("K/N"));
    parser.addOption(junitOption);
    parser.addOption(serveOption);
    parser.addOption(shardOption);
    parser.addOption(virtualTimeOption);
    parser.addOption(realTimeOption);
    parser.addOption(maxRealTimeOption);
    parser.addPositionalArgument(QStringLiteral("scenario"),
                                 QStringLiteral("Scenario files (YAML), played in order."),
                                 QStringLiteral("[SCENARIO.yaml...]"));
    if (const std::optional<int> status = commandLine.parse(CommandLine::arguments(argc, argv), [] {
            return programVersionText(QStringLiteral("emulator-run"));
        }))
        return *status;

    QStringList files = parser.positionalArguments();
    const bool serving = parser.isSet(serveOption);
    if (serving && !files.isEmpty())
        return commandLine.fail(QStringLiteral("--serve runs no scenario files"));
    if (serving && parser.isSet(junitOption))
        return commandLine.fail(
            QStringLiteral("--junit reports scenario files; --serve runs none"));
    if (!serving && files.isEmpty())
        return commandLine.fail(QStringLiteral("give scenario files to play, or --serve"));

    if (parser.isSet(shardOption)) {
        if (serving)
            return commandLine.fail(QStringLiteral("--shard shares scenario files; --serve runs none"));
        const std::optional<Share> share = parseShare(parser.value(shardOption));
        if (!share)
            return commandLine.fail(
                QStringLiteral("--shard: expected K/N with 1 <= K <= N <= %1, found \"%2\"")
                    .arg(MaxShares)
                    .arg(parser.value(shardOption)));
        files = shareOf(files, *share);
    }

    const bool wantsVirtual = parser.isSet(virtualTimeOption);
    if (wantsVirtual && parser.isSet(realTimeOption))
        return commandLine.fail(QStringLiteral("--virtual-time and --real-time exclude each other"));
    const std::optional<Milliseconds> maxRealTime =
        parseDuration(parser.value(maxRealTimeOption));
    if (!maxRealTime || maxRealTime->count() == 0)
        return commandLine.fail(
            QStringLiteral("--max-real-time: expected a duration such as 600s or 1500ms, found "
                           "\"%1\"")
                .arg(parser.value(maxRealTimeOption)));
    // Software outside cannot follow virtual time: links and --serve run in real time.
    const auto &linkSpecs = commandLine.linkOptions().links;
    const bool linked = std::any_of(linkSpecs.begin(), linkSpecs.end(),
                                    [](const LinkSpec &l) { return l.kind != LinkKind::None; });
    const EmulSetClockFunction libraryClock = findClockExtension();
    QString timeLine;
    EmulSetClockFunction virtualClock = nullptr;
    if (serving || linked) {
        if (wantsVirtual)
            return commandLine.fail(
                QStringLiteral("--virtual-time: %1 runs in real time")
                    .arg(serving ? QStringLiteral("--serve") : QStringLiteral("a port link")));
        timeLine = QStringLiteral("Time: real (port links follow the machine's clock)");
    } else if (parser.isSet(realTimeOption)) {
        timeLine = QStringLiteral("Time: real (--real-time)");
    } else if (!libraryClock) {
        if (wantsVirtual)
            return commandLine.fail(QStringLiteral(
                "--virtual-time: the library has no clock extension (" EMUL_SET_CLOCK_NAME ")"));
        err() << "emulator-run: the library has no clock extension (" EMUL_SET_CLOCK_NAME
                 "); playing in real time\n";
        err().flush();
        timeLine = QStringLiteral("Time: real (the library has no clock extension)");
    } else {
        virtualClock = libraryClock;
        // The same wall clock on every machine unless the user chose a time zone.
        if (!qEnvironmentVariableIsSet("TZ")) {
            qputenv("TZ", "UTC0");
            tzset();
        }
        timeLine = QStringLiteral("Time: virtual (1 ms per tick; time zone %1)")
                       .arg(qEnvironmentVariable("TZ") == QLatin1String("UTC0")
                                ? QStringLiteral("UTC")
                                : qEnvironmentVariable("TZ"));
    }

    // A report that could not be written at the end would lose the run's results.
    if (const QString junit = parser.value(junitOption); !junit.isEmpty()) {
        if (QFile file(junit); !file.open(QIODevice::WriteOnly | QIODevice::Append))
            return commandLine.fail(
                QStringLiteral("--junit: cannot write \"%1\": %2").arg(junit, file.errorString()));
    }

    QCoreApplication app(argc, argv);
    // SIGINT and SIGTERM end the event loop: the links are removed as at a normal exit.
    QuitOnSignals quitOnSignals;
    PortLinks links(DataSendToPort);
    if (QString error; !links.open(commandLine.linkOptions(), &error))
        return commandLine.fail(error);
    Player player;
    player.useVirtualTime(virtualClock);
    player.setMaxRealTime(*maxRealTime);
    connectLinks(player, links);
    if (virtualClock)
        links.setRecordingClock([&player] { return player.wallClock(); });
    if (serving)
        return serve(player, links);
    return play(player, files, parser.value(junitOption), timeLine);
}
