// emulator-run: the terminal without a window. Plays scenario files against it, or serves it
// to host software until stopped.
#include "clockextension.h"
#include "applicationerror.h"
#include "controllink.h"
#include "libraryversion.h"
#include "mappingreader.h"
#include "options.h"
#include "parentwatch.h"
#include "player.h"
#include "portlinks.h"
#include "quitsignals.h"
#include "report.h"
#include "safefile.h"
#include "scenario.h"
#include "workerpool.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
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
constexpr int MaxJobs = 256;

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
// their hosts send reaches it once per tick; the control link looks after each tick.
void connectLinks(Player &player, PortLinks &links, ControlLink &control)
{
    player.setTransmitted(
        [&links](int port, std::string_view text) { links.transmitted(port, text); });
    player.setSent([&links](int port, std::string_view text) { links.received(port, text); });
    player.setAfterTick([&links, &control] {
        links.deliverPending();
        control.afterTick();
    });
    QObject::connect(&player, &Player::applicationFailed, qApp, [](const QByteArray &message) {
        printApplicationError(std::string_view(message.constData(),
                                               static_cast<std::size_t>(message.size())));
    });
}

// The player's terminal, as the control link drives it.
class PlayerTarget : public ControlTarget
{
public:
    PlayerTarget(Player &player, bool serving) : m_player(player), m_serving(serving) {}

    const TerminalState &state() const override { return m_player.state(); }
    TerminalActions &actions() override { return m_player.actions(); }
    qint64 elapsed() const override { return m_player.elapsed(); }
    QString quitRefusal() const override
    {
        return m_serving ? QString()
                         : QStringLiteral("a scenario run ends with its files; only "
                                          "emulator-run --serve quits on request");
    }
    void quit() override { QCoreApplication::exit(0); }

private:
    Player &m_player;
    bool m_serving;
};

// A line per port, in every mode before the terminal starts, so that a host program knows
// where to connect; then the control link's.
void printLinks(const PortLinks &links, const ControlLink &control)
{
    for (const QString &line : links.startLines())
        out() << line << "\n";
    if (const QString line = control.startLine(); !line.isEmpty())
        out() << line << "\n";
    out().flush();
}

int serve(Player &player, const PortLinks &links, const ControlLink &control)
{
    printLinks(links, control);
    out() << "Serving; stop with Ctrl+C or SIGTERM.\n";
    out().flush();
    // One line when the terminal is first online, for a host test to wait for.
    QObject::connect(&player, &Player::cameOnline, qApp, [] {
        out() << "Ready\n";
        out().flush();
    });
    player.serve();
    // Returns on SIGINT or SIGTERM.
    QCoreApplication::exec();
    player.stop();
    return AllPassed;
}

// How the scenarios of a run are spread: -j N worker processes, each started with these
// arguments (the time options) and --worker.
struct Workers {
    int count = 1;
    QStringList arguments;
    // The real time a worker may take for a file before it is killed as stuck: the file's
    // own bound (its timeout in real time, --max-real-time in virtual time) and a margin
    // for the worker's start and a loaded machine.
    bool virtualTime = false;
    Milliseconds maxRealTime{};
    static constexpr Milliseconds Margin{10000};
    Milliseconds answerWithin(const Scenario &scenario) const
    {
        return (virtualTime ? maxRealTime : scenario.timeout) + Margin;
    }
};

// A scenario file's case before it runs: its file and name, or the errors that make it invalid.
CaseResult caseOf(const QString &file, const ParsedScenario &parsed)
{
    CaseResult result;
    result.file = file;
    result.name = parsed.scenario ? parsed.scenario->name : file.section(QLatin1Char('/'), -1);
    if (!parsed.errors.isEmpty()) {
        result.kind = CaseResult::Error;
        result.message = QStringLiteral("invalid scenario file");
        result.text = parsed.errors.join(QLatin1Char('\n'));
    }
    return result;
}

// What a scenario the player has finished gave: its line or report, and its case.
FileOutcome outcomeOf(const Player &player, const Scenario &scenario, CaseResult result)
{
    result.seconds = static_cast<double>(player.elapsed()) / 1000.0;
    if (player.outcome() == Player::Outcome::Passed)
        return {QStringLiteral("PASS %1: %2 (%3 steps, %4 ticks, %5 s)\n")
                    .arg(scenario.file, escapedText(scenario.name))
                    .arg(scenario.steps.size())
                    .arg(player.ticks())
                    .arg(result.seconds, 0, 'f', 2),
                result};
    result.kind = CaseResult::Failed;
    result.message = player.summary();
    result.text = player.report();
    return {player.report(), result};
}

// The worker side of -j: plays the files its standard input names, one after another, each on
// a freshly started terminal, and answers each on standard output. Ends at the end of its
// input, or after a file that a signal interrupted.
int work(Player &player)
{
    QObject::connect(&player, &Player::finished, qApp, [] { QCoreApplication::exit(0); });
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::optional<QString> file = readWorkerRequest(QByteArray::fromStdString(line));
        if (!file) {
            err() << "emulator-run: --worker: a request that names no file\n";
            err().flush();
            return Invalid;
        }
        const ParsedScenario parsed = loadScenario(*file);
        FileOutcome outcome{QString(), caseOf(*file, parsed)};
        bool interrupted = false;
        if (parsed.scenario) {
            player.play(*parsed.scenario);
            // Returns when the scenario has finished, or on SIGINT or SIGTERM.
            QCoreApplication::exec();
            interrupted = player.running();
            player.stop();
            outcome = outcomeOf(player, *parsed.scenario, outcome.result);
        } else {
            // Changed since the program that started the worker checked it.
            outcome.output = parsed.errors.join(QLatin1Char('\n')) + QLatin1Char('\n');
        }
        const QByteArray answer = workerAnswer(outcome);
        std::fwrite(answer.constData(), 1, static_cast<std::size_t>(answer.size()), stdout);
        std::fflush(stdout);
        if (interrupted)
            return SomeFailed;
    }
    return AllPassed;
}

int play(Player &player, const PortLinks &links, const ControlLink &control,
         const QStringList &files, const QString &junit, const QString &timeLine,
         const Workers &workers)
{
    std::vector<Scenario> scenarios;
    std::vector<CaseResult> cases;
    bool invalid = false;
    for (const QString &file : files) {
        ParsedScenario parsed = loadScenario(file);
        cases.push_back(caseOf(file, parsed));
        if (!parsed.errors.isEmpty()) {
            invalid = true;
            for (const QString &error : parsed.errors)
                err() << error << "\n";
        } else {
            scenarios.push_back(std::move(*parsed.scenario));
        }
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
    printLinks(links, control);
    int passed = 0;
    int failed = 0;
    std::size_t next = 0;
    // A scenario's result, in file order: printed, counted, kept for the JUnit file.
    auto report = [&](const FileOutcome &outcome) {
        cases[next] = outcome.result;
        if (outcome.result.kind == CaseResult::Passed)
            ++passed;
        else
            ++failed;
        out() << outcome.output;
        out().flush();
        ++next;
    };

    if (workers.count > 1 && scenarios.size() > 1) {
        // Up to N files at once in worker processes; results are printed in file order as
        // soon as all before them are in.
        std::vector<std::optional<FileOutcome>> done(scenarios.size());
        std::vector<std::chrono::milliseconds> answerWithin;
        for (const Scenario &scenario : scenarios)
            answerWithin.push_back(workers.answerWithin(scenario));
        WorkerPool pool(QCoreApplication::applicationFilePath(),
                        workers.arguments + QStringList{QStringLiteral("--worker")},
                        workers.count, cases, answerWithin,
                        [&](std::size_t index, const FileOutcome &outcome) {
                            done[index] = outcome;
                            while (next < scenarios.size() && done[next])
                                report(*done[next]);
                            if (next == scenarios.size())
                                QCoreApplication::exit(0);
                        });
        pool.start();
        QCoreApplication::exec();
        // Stopped by a signal: the workers still playing report their scenario as interrupted.
        if (next < scenarios.size())
            pool.stop();
    } else {
        // Each scenario starts when the one before it has finished, all in the one event
        // loop, which SIGINT and SIGTERM end.
        auto record = [&] { report(outcomeOf(player, scenarios[next], cases[next])); };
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
        if (next < scenarios.size() && player.running()) {
            player.stop();
            record();
        }
    }

    const bool interrupted = next < scenarios.size();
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
            "it to host software (--serve). Ports have no link unless given; each port's link "
            "is printed first, in every mode. An application error fails the running scenario "
            "at once and is printed on stderr.\n"
            "Exit status: 0 every scenario passed, 1 an expectation failed, the application "
            "stopped with an error or a scenario ran out of time, 2 a scenario file or an option "
            "is invalid."),
        LinkSpec{});
    commandLine.acceptPositionalArguments();
    QCommandLineParser &parser = commandLine.parser();
    const QCommandLineOption junitOption(QStringLiteral("junit"),
                                         QStringLiteral("Also write a JUnit XML report to FILE."),
                                         QStringLiteral("FILE"));
    const QCommandLineOption serveOption(
        QStringLiteral("serve"),
        QStringLiteral("Run the terminal with no scenario until SIGINT or SIGTERM, for host "
                       "software to talk to through the links; prints \"Ready\" once the "
                       "terminal is first online."));
    const QCommandLineOption exitWithParentOption(
        QStringLiteral("exit-with-parent"),
        QStringLiteral("With --serve: stop, as on SIGTERM, when the process that started "
                       "emulator-run ends."));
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
    const QCommandLineOption jobsOption(
        QStringList{QStringLiteral("j"), QStringLiteral("jobs")},
        QStringLiteral("Play the files in N worker processes at once (1-%1), each with its own "
                       "library, playing one file after another on a freshly started terminal; "
                       "reports and the JUnit file come in file order as if played one by one. "
                       "Not with port links or --record.")
            .arg(MaxJobs),
        QStringLiteral("N"), QStringLiteral("1"));
    // The worker side of -j: plays the files named on its standard input and answers each on
    // standard output, for the program that started it.
    QCommandLineOption workerOption(QStringLiteral("worker"));
    workerOption.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption controlLinkOption = controlOption(
        QStringLiteral("with --serve a socket \"control\" in the instance folder beside the "
                       "port links, otherwise none"));
    parser.addOption(junitOption);
    parser.addOption(serveOption);
    parser.addOption(jobsOption);
    parser.addOption(workerOption);
    parser.addOption(shardOption);
    parser.addOption(exitWithParentOption);
    parser.addOption(virtualTimeOption);
    parser.addOption(realTimeOption);
    parser.addOption(maxRealTimeOption);
    parser.addOption(controlLinkOption);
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
    if (!serving && parser.isSet(exitWithParentOption))
        return commandLine.fail(QStringLiteral("--exit-with-parent is for --serve"));
    if (!serving && files.isEmpty() && !parser.isSet(workerOption))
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

    bool jobsValid = false;
    const int jobs = parser.value(jobsOption).toInt(&jobsValid);
    if (!jobsValid || jobs < 1 || jobs > MaxJobs)
        return commandLine.fail(QStringLiteral("-j: expected a number of processes from 1 to %1, "
                                               "found \"%2\"")
                                    .arg(MaxJobs)
                                    .arg(parser.value(jobsOption)));

    QString controlError;
    const std::optional<ControlSpec> controlOptionValue = readControlOption(
        parser, controlLinkOption, serving ? ControlSpec::Default : ControlSpec::None,
        &controlError);
    if (!controlOptionValue)
        return commandLine.fail(controlError);
    const ControlSpec controlSpec = *controlOptionValue;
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
    const bool linked = controlSpec.kind != ControlSpec::None ||
                        std::any_of(linkSpecs.begin(), linkSpecs.end(),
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

    if (jobs > 1) {
        if (serving)
            return commandLine.fail(QStringLiteral("-j plays scenario files; --serve runs none"));
        if (controlSpec.kind != ControlSpec::None)
            return commandLine.fail(
                QStringLiteral("-j: a control link drives one terminal, which one process holds"));
        if (linked)
            return commandLine.fail(QStringLiteral("-j: a port has one link, which one process holds"));
        if (!commandLine.linkOptions().recordDirectory.isEmpty())
            return commandLine.fail(
                QStringLiteral("-j: one recording needs one process; drop --record or -j"));
    }
    Workers workers;
    workers.count = jobs;
    workers.virtualTime = virtualClock != nullptr;
    workers.maxRealTime = *maxRealTime;
    workers.arguments = {virtualClock ? QStringLiteral("--virtual-time")
                                      : QStringLiteral("--real-time"),
                         QStringLiteral("--max-real-time"), parser.value(maxRealTimeOption)};

    // A report that could not be written at the end would lose the run's results.
    if (const QString junit = parser.value(junitOption); !junit.isEmpty()) {
        // Never through a link someone planted, never blocking on a FIFO.
        QFile file;
        if (QString why; !openRegularFile(file, junit, WriteMode::Append, &why))
            return commandLine.fail(QStringLiteral("--junit: cannot write \"%1\": %2").arg(junit, why));
    }

    QCoreApplication app(argc, argv);
    // SIGINT and SIGTERM end the event loop: the links are removed as at a normal exit.
    QuitOnSignals quitOnSignals;
    ParentWatch parentWatch;
    if (parser.isSet(exitWithParentOption)) {
        if (!parentWatch.start())
            return commandLine.fail(
                QStringLiteral("--exit-with-parent is not available on this system"));
        QObject::connect(&parentWatch, &ParentWatch::parentGone, qApp, [] {
            printNotice(QStringLiteral("the process that started it has ended; stopping"));
            QCoreApplication::quit();
        });
    }
    Player player;
    // What hosts send is kept with the terminal state's received lines too.
    PortLinks links([&player](std::int32_t port, const char *text) {
        DataSendToPort(port, text);
        player.hostSent(port, text);
    });
    if (QString error; !links.open(commandLine.linkOptions(), &error))
        return commandLine.fail(error);
    player.useVirtualTime(virtualClock);
    player.setMaxRealTime(*maxRealTime);
    if (virtualClock)
        links.setRecordingClock([&player] { return player.wallClock(); });
    PlayerTarget target(player, serving);
    QStringList portLinks;
    for (int port = 0; port < LinkPortCount; ++port)
        portLinks << links.describe(port);
    ControlLink control(target, QStringLiteral("emulator-run"), portLinks);
    if (QString error; !control.open(controlSpec, links, &error))
        return commandLine.fail(error);
    connectLinks(player, links, control);
    // A control client's expectations and lines requests read the ports' lines.
    player.keepServedPortLines(!control.describe().isEmpty());
    if (serving)
        return serve(player, links, control);
    if (parser.isSet(workerOption))
        return work(player);
    return play(player, links, control, files, parser.value(junitOption), timeLine, workers);
}
