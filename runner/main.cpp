// emulator-run: the terminal without a window. Plays scenario files against it, or serves it
// to host software until stopped. main wires the parts: the command line read into one value
// (runoptions), the terminal (player), its links and control link, then one of the run modes.
#include "applicationerror.h"
#include "attacheddebugger.h"
#include "console.h"
#include "controllink.h"
#include "coverageoutput.h"
#include "dapmode.h"
#include "extensions.h"
#include "fleet.h"
#include "librarydebugger.h"
#include "loglines.h"
#include "options.h"
#include "parentwatch.h"
#include "player.h"
#include "playertarget.h"
#include "portlinks.h"
#include "quitsignals.h"
#include "readonlymodes.h"
#include "runmodes.h"
#include "runoptions.h"
#include "suite.h"
#include "tavrik/em_dll.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <ctime>
#include <optional>
#include <string>

namespace
{

// The links and the recording of a run: what the terminal transmits goes to them, and what
// their hosts send reaches it once per tick; the control link looks after each tick.
void connectLinks(Player &player, PortLinks &links, ControlLink &control, PortTraffic &traffic)
{
    player.setTransmitted([&links, &traffic](int port, std::string_view text) {
        links.transmitted(port, text);
        forEachLogLine(text, [&traffic](std::string_view, std::size_t) { ++traffic.linesOut; });
    });
    player.setSent([&links, &traffic](int port, std::string_view text) {
        links.received(port, text);
        ++traffic.linesIn;
    });
    player.setLineChange([&links](const Step &step, const QString &cause) {
        return applyLineRequest(links, step.lineChange, cause);
    });
    player.setAfterTick([&player, &links, &control] {
        links.deliverPending();
        control.afterTick();
        // Host texts left for the next snapshot's budget.
        for (int port = 0; port < LinkPortCount; ++port)
            if (links.waitingBytes(port) > 0)
                player.wake();
        // Bytes on a line's way, or its hang-up soon: ticks on time.
        if (const std::optional<qint64> due = links.lineDueIn();
            due && *due <= Player::MaxIdle.count())
            player.wake();
    });
    QObject::connect(&player, &Player::applicationFailed, qApp, [](const QByteArray &message) {
        printApplicationError(applicationErrorText(
            std::string_view(message.constData(), static_cast<std::size_t>(message.size()))));
    });
}

// The same wall clock on every machine in virtual time, unless the user chose a time zone.
void useUtcUnlessZoneChosen()
{
    if (!qEnvironmentVariableIsSet("TZ")) {
        qputenv("TZ", "UTC0");
        tzset();
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Before the application object, as in the window program.
    RunCommandLine commandLine;
    const EmulSetClockFunction libraryClock = findClockExtension();
    const CoverageExtension coverageExtension = findCoverageExtension();
    RunCommandLine::Result read = commandLine.read(
        CommandLine::arguments(argc, argv), libraryClock != nullptr, bool(coverageExtension));
    if (!read.options)
        return read.status;
    RunOptions &options = *read.options;
    // Counting starts before the terminal does; -j workers leave theirs in a folder of the
    // run's own.
    std::optional<CoverageOutput> coverage;
    std::optional<QTemporaryDir> coverageParts;
    if (!options.coverage.isEmpty() || !options.coverageParts.isEmpty()) {
        coverage.emplace(coverageExtension, options.coverage, "emulator_run");
        coverage->start();
    }
    if (!options.coverage.isEmpty() && options.mode == RunOptions::Mode::Play && options.jobs > 1) {
        coverageParts.emplace(QDir::temp().filePath(QStringLiteral("emulator-run-XXXXXX")));
        if (!coverageParts->isValid())
            return commandLine.fail(
                QStringLiteral("--coverage: no folder for the workers' counts: ") +
                coverageParts->errorString());
        options.coverageParts = coverageParts->path();
    }
    const bool serving = options.mode == RunOptions::Mode::Serve;
    const EmulDebugger *debugger = nullptr;
    if (options.mode == RunOptions::Mode::Debug || options.dap.kind != ControlSpec::None) {
        debugger = LibraryDebugger::find();
        if (debugger == nullptr)
            return commandLine.fail(QStringLiteral(
                "--dap: the library has no debugging extension (" EMUL_GET_DEBUGGER_NAME ")"));
    }
    if (options.virtualTime())
        useUtcUnlessZoneChosen();

    QCoreApplication app(argc, argv);
    // Modes that start no terminal end here.
    if (const std::optional<int> status = runReadOnly(options))
        return *status;
    // SIGINT and SIGTERM end the event loop: the links are removed as at a normal exit.
    QuitOnSignals quitOnSignals;
    ParentWatch parentWatch;
    if (options.exitWithParent) {
        if (!parentWatch.start())
            return commandLine.fail(
                QStringLiteral("--exit-with-parent is not available on this system"));
        QObject::connect(&parentWatch, &ParentWatch::parentGone, qApp, [] {
            printNotice(QStringLiteral("the process that started it has ended; stopping"));
            QCoreApplication::quit();
        });
    }
    // A fleet's terminals are processes of their own: this one holds no terminal.
    if (options.mode == RunOptions::Mode::Fleet) {
        Fleet fleet(options, QCoreApplication::applicationFilePath(), standardOutput(),
                    standardError());
        if (QString error; !fleet.start(&error))
            return commandLine.fail(error);
        return fleet.run();
    }
    Player player;
    // What hosts send is kept with the terminal state's received lines too.
    PortTraffic traffic;
    PortLinks links([&player, &traffic](std::int32_t port, const char *text) {
        DataSendToPort(port, text);
        player.hostSent(port, text);
        player.wake();
        ++traffic.linesIn;
    });
    if (QString error; !links.open(options.links, &error))
        return commandLine.fail(error);
    links.setWake([&player] { player.wake(); });
    player.useVirtualTime(options.virtualTime() ? libraryClock : nullptr);
    player.setMaxRealTime(options.maxRealTime);
    player.useFastStart(options.fastStart ? libraryClock : nullptr);
    player.useNextDue(options.idleSkip ? findNextDueExtension() : nullptr);
    if (options.virtualTime())
        links.setRecordingClock([&player] { return player.wallClock(); });
    PlayerTarget target(player, serving);
    QStringList portLinks;
    for (int port = 0; port < LinkPortCount; ++port)
        portLinks << links.describe(port);
    ControlLink control(target, QStringLiteral("emulator-run"), portLinks);
    if (QString error; !control.open(options.control, links, &error))
        return commandLine.fail(error);
    connectLinks(player, links, control, traffic);
    // A debugger attaches to the served terminal.
    std::optional<AttachedDebugger> servedDebugger;
    if (serving && options.dap.kind != ControlSpec::None) {
        AttachedDebugger::Program program;
        program.hold = [&player, &links, &control](bool held) {
            player.setHeld(held);
            links.setHeld(held);
            control.setHeld(held);
            if (!held)
                player.wake();
        };
        // The client ends the served terminal as SIGTERM does.
        program.terminate = [] {
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        };
        program.state = [&player] { return &player.state(); };
        program.inputs = [&player] { return player.actions().inputs(); };
        servedDebugger.emplace(*debugger, std::move(program));
        if (QString error; !servedDebugger->open(options.dap, links, &error))
            return commandLine.fail(error);
        for (const QString &line : servedDebugger->startLines())
            standardOutput() << line << "\n";
        standardOutput().flush();
    }
    // A control client's expectations and lines requests read the ports' lines.
    player.keepServedPortLines(!control.describe().isEmpty());
    int status = AllPassed;
    switch (options.mode) {
    case RunOptions::Mode::Serve:
        status = serve(player, links, control, options.fleetTerminal ? &traffic : nullptr);
        break;
    case RunOptions::Mode::Work:
        status = work(player, [&] {
            // Before each answer, so that the last answer finds the counts complete.
            const QString part =
                QDir(options.coverageParts)
                    .filePath(
                        QStringLiteral("worker-%1.part").arg(QCoreApplication::applicationPid()));
            if (QString why; coverage && !coverage->writePart(part, &why))
                printNotice(QStringLiteral("--coverage: ") + why);
        });
        break;
    case RunOptions::Mode::Debug:
        status = debugScenarios(player, options, *debugger, libraryClock);
        break;
    case RunOptions::Mode::Play:
        status = playScenarios(player, links, control, options);
        break;
    case RunOptions::Mode::Fleet:
        break;
    case RunOptions::Mode::Check:
    case RunOptions::Mode::CheckApp:
    case RunOptions::Mode::PrintSchema:
    case RunOptions::Mode::PrintControlSchema:
        return *runReadOnly(options);
    }
    // The tracefile at every end: the last file played, SIGINT, SIGTERM or a quit request.
    if (coverage && !options.coverage.isEmpty()) {
        QString why;
        if ((coverageParts && !coverage->addParts(coverageParts->path(), &why)) ||
            !coverage->write(&why)) {
            printNotice(QStringLiteral("--coverage: ") + why);
            status = std::max<int>(status, SomeFailed);
        }
    }
    return status;
}
