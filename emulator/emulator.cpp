// Program entry: the command line, then one window, the terminal's front panel.
#include "attacheddebugger.h"
#include "controllink.h"
#include "coverageoutput.h"
#include "dapoption.h"
#include "emul1.h"
#include "inputfile.h"
#include "librarydebugger.h"
#include "libraryversion.h"
#include "logbudget.h"
#include "options.h"
#include "player.h"
#include "portlinks.h"
#include "quitsignals.h"
#include "safefile.h"
#include "scenario.h"
#include "scenariorecorder.h"
#include "suite.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QStyleFactory>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace
{

// The window's terminal, as the control link drives it: requests act as the operator would,
// while the window goes on showing everything.
class PanelTarget : public ControlTarget
{
public:
    PanelTarget(TForm1 &form, bool quitAllowed, ScenarioRecorder *recorder)
        : m_form(form), m_quitAllowed(quitAllowed), m_recorder(recorder)
    {
    }

    const TerminalState &state() const override { return m_form.state(); }
    TerminalActions &actions() override { return m_form.actions(); }
    qint64 elapsed() const override { return m_form.elapsed(); }
    void inputsChanged() override { m_form.showInputs(); }
    QByteArray screenshot(int *width, int *height) override
    {
        return m_form.screenshot(width, height);
    }
    QString quitRefusal() const override
    {
        // A socket every user's program finds by default must not close the operator's
        // window: only a test that chose the link itself may.
        return m_quitAllowed ? QString()
                             : QStringLiteral("the window quits on request only when started "
                                              "with --control");
    }
    void quit() override { QApplication::exit(0); }
    // What a client does is recorded as the steps it is, as the operator's actions are.
    void clientActed(const ClientAction &action) override
    {
        if (!m_recorder)
            return;
        switch (action.kind) {
        case ClientAction::Key:
            for (const char code : action.codes)
                m_recorder->keyPressed(static_cast<unsigned char>(code));
            break;
        case ClientAction::Type:
            for (const char code : action.codes)
                m_recorder->typed(static_cast<unsigned char>(code));
            break;
        case ClientAction::Inputs:
            m_recorder->inputsSet(action.value);
            break;
        case ClientAction::Send:
            m_recorder->clientSent(action.value,
                                   std::string_view(action.codes.constData(), action.codes.size()));
            break;
        case ClientAction::Reset:
            m_recorder->restarted();
            break;
        }
    }

private:
    TForm1 &m_form;
    bool m_quitAllowed;
    ScenarioRecorder *m_recorder;
};

} // namespace

int main(int argc, char *argv[])
{
    // Before the application object, which needs a display: --help, --version and a bad
    // option answer without one.
    CommandLine commandLine(
        QStringLiteral("emulator"),
        QStringLiteral("The front panel of an emulated Tavrik data terminal. Host software "
                       "reaches the terminal's ports through the links, test programs drive "
                       "and watch it through the control link."),
        defaultLink());
    commandLine.acceptGuiOptions();
    const QCommandLineOption recordScenario(
        QStringLiteral("record-scenario"),
        QStringLiteral("Write the session as a scenario file that emulator-run plays: the "
                       "actions as steps, the pauses as waits, the terminal's answers as "
                       "expectations. FILE must not exist yet (see --force)."),
        QStringLiteral("FILE"));
    commandLine.parser().addOption(recordScenario);
    const QCommandLineOption force(
        QStringLiteral("force"),
        QStringLiteral("With --record-scenario: replace FILE if it exists (a regular file)."));
    commandLine.parser().addOption(force);
    const QCommandLineOption keyTraces(
        QStringLiteral("record-key-traces"),
        QStringLiteral("With --record-scenario: expect the internal port's key traces (KEY 65) "
                       "too; by default they are left out."));
    commandLine.parser().addOption(keyTraces);
    commandLine.acceptLogLimit(LogBudget::DefaultLimit);
    const QCommandLineOption controlLinkOption = controlOption(
        QStringLiteral("a socket \"control\" in the instance folder beside the port links; "
                       "\"quit\" requests are refused unless the option is given"));
    commandLine.parser().addOption(controlLinkOption);
    commandLine.parser().addOption(controlRemoteOption());
    const QCommandLineOption playOption(
        QStringLiteral("play"),
        QStringLiteral("Play the scenario FILE in the window, in real time, as emulator-run plays "
                       "it: the operator sees every key, send and lamp. Its PASS line goes to "
                       "stdout; at the first expectation that fails it stops playing, prints the "
                       "report on stderr and leaves the terminal running in that state (exit "
                       "status 1 when the window closes)."),
        QStringLiteral("FILE.yaml"));
    commandLine.parser().addOption(playOption);
    const QCommandLineOption dapLinkOption = dapOption(QStringLiteral(
        "A debugger (the Debug Adapter Protocol) attaches to the terminal's application at "
        "LINK: unix:PATH, tcp:PORT or tcp:127.0.0.1:PORT (whose clients give the token of the "
        "file it names); default: a socket \"dap\" in the instance folder. Needs the "
        "library's debugging extension."));
    commandLine.parser().addOption(dapLinkOption);
    commandLine.acceptCoverage(QStringLiteral(
        "when the window closes (also on SIGINT, SIGTERM or the control link's quit)"));
    if (const std::optional<int> status =
            commandLine.parse(withDapValues(CommandLine::arguments(argc, argv)),
                              [] { return programVersionText(QStringLiteral("emulator")); }))
        return *status;
    QString controlError;
    const std::optional<ControlSpec> controlSpec = readControlOption(
        commandLine.parser(), controlLinkOption, ControlSpec::Default, &controlError);
    if (!controlSpec)
        return commandLine.fail(controlError);
    bool debugging = false;
    QString dapError;
    const std::optional<ControlSpec> dapSpec =
        readDapOption(commandLine.parser(), dapLinkOption, &debugging, &dapError);
    if (!dapSpec)
        return commandLine.fail(dapError);
    const EmulDebugger *debugger = nullptr;
    if (dapSpec->kind != ControlSpec::None) {
        debugger = LibraryDebugger::find();
        if (debugger == nullptr)
            return commandLine.fail(QStringLiteral(
                "--dap: the library has no debugging extension (" EMUL_GET_DEBUGGER_NAME ")"));
    }
    // A scenario to play, read and checked before anything starts.
    std::optional<Scenario> played;
    CaseResult playedCase;
    if (commandLine.parser().isSet(playOption)) {
        if (commandLine.parser().values(playOption).size() > 1)
            return commandLine.fail(QStringLiteral("--play given more than once"));
        if (commandLine.parser().isSet(recordScenario))
            return commandLine.fail(
                QStringLiteral("--play and --record-scenario exclude each other"));
        const QString file = commandLine.parser().value(playOption);
        const ParsedScenario parsed = loadScenario(file);
        if (!parsed.scenario) {
            for (const QString &error : parsed.errors)
                std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
            return 2;
        }
        played = *parsed.scenario;
        playedCase = Suite::caseOf(file, parsed);
    }
    // Counting starts before the window starts the terminal.
    std::optional<CoverageOutput> coverage;
    if (!commandLine.coverageFile().isEmpty()) {
        const CoverageExtension extension = findCoverageExtension();
        if (!extension)
            return commandLine.fail(QStringLiteral("--coverage: the library has no coverage "
                                                   "extension (" EMUL_START_COVERAGE_NAME ")"));
        coverage.emplace(extension, commandLine.coverageFile(), "emulator");
        coverage->start();
    }
    // The scenario file is made at once, so that one that cannot be written stops the start.
    std::unique_ptr<ScenarioRecorder> recorder;
    const QString scenarioFile = commandLine.parser().value(recordScenario);
    if (commandLine.parser().values(recordScenario).size() > 1)
        return commandLine.fail(QStringLiteral("--record-scenario given more than once"));
    for (const QCommandLineOption *option : {&force, &keyTraces})
        if (commandLine.parser().isSet(*option) && !commandLine.parser().isSet(recordScenario))
            return commandLine.fail(
                QStringLiteral("--%1 is given without --record-scenario").arg(option->names()[0]));
    if (commandLine.parser().isSet(recordScenario)) {
        if (scenarioFile.isEmpty())
            return commandLine.fail(QStringLiteral("--record-scenario: empty file name"));
        const auto cannot = [&](const QString &why) {
            return commandLine.fail(
                QStringLiteral("--record-scenario: cannot write %1: %2").arg(scenarioFile, why));
        };
        // As for --record: another user could plant a link or swap a file in a folder open
        // to all.
        if (const std::optional<QString> problem =
                sharedFolderProblem(QFileInfo(scenarioFile).absolutePath()))
            return cannot(QStringLiteral("its folder: ") + *problem);
        auto file = std::make_unique<QFile>();
        const bool replace = commandLine.parser().isSet(force);
        if (QString error; !createNewFile(*file, scenarioFile,
                                          replace ? Existing::Replace : Existing::Refuse, &error))
            return cannot(error == QLatin1String("already exists")
                              ? error + QStringLiteral(" (--force replaces it)")
                              : error);
        recorder = std::make_unique<ScenarioRecorder>(std::move(file), MaxScenarioFileBytes);
    }

    QApplication app(argc, argv);
    // The classic, unthemed look of the controls.
    if (QStyle *style = QStyleFactory::create(QStringLiteral("Windows")))
        QApplication::setStyle(style);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/emulator.xpm")));
    // Ties the window to its desktop entry (and so its icon) where the desktop asks.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.tavrik.TerminalEmulator"));

    // SIGINT and SIGTERM end the event loop, so the links are cleaned up as at a normal exit.
    QuitOnSignals quitOnSignals;
    // Host texts reach the library, the window's received lines (once the window exists)
    // and the scenario recording as steps of the host's part.
    PortLinks *hostLinks = nullptr;
    TForm1 *window = nullptr;
    PortLinks links([&](std::int32_t port, const char *text) {
        DataSendToPort(port, text);
        if (window)
            window->hostSent(port, text);
        if (recorder)
            recorder->sent(port, text, hostLinks->describe(port));
    });
    hostLinks = &links;
    if (QString error; !links.open(commandLine.linkOptions(), &error))
        return commandLine.fail(error);

    TForm1 Form1;
    window = &Form1;
    PanelTarget target(Form1, controlSpec->given, recorder.get());
    QStringList portLinks;
    for (int port = 0; port < LinkPortCount; ++port)
        portLinks << links.describe(port);
    ControlLink control(target, QStringLiteral("emulator"), portLinks);
    if (QString error; !control.open(*controlSpec, links, &error))
        return commandLine.fail(error);
    // A control client's expectations and lines requests read the ports' lines.
    Form1.state().setPortLinesKept(!control.describe().isEmpty());
    QObject::connect(&Form1, &TForm1::refreshed, &control, &ControlLink::afterTick);

    // A debugger attaches to the window's terminal.
    std::optional<AttachedDebugger> attached;
    if (debugger != nullptr) {
        AttachedDebugger::Program program;
        program.hold = [&Form1, &links, &control](bool held) {
            Form1.setHeld(held);
            links.setHeld(held);
            control.setHeld(held);
        };
        // The client ends the window as closing it does.
        program.terminate = [&Form1] {
            QMetaObject::invokeMethod(&Form1, &QWidget::close, Qt::QueuedConnection);
        };
        program.state = [&Form1] { return &Form1.state(); };
        program.inputs = [&Form1] { return Form1.actions().inputs(); };
        attached.emplace(*debugger, std::move(program));
        if (QString error; !attached->open(*dapSpec, links, &error))
            return commandLine.fail(error);
    }

    QStringList startLines = links.startLines();
    startLines << control.startLines();
    if (attached)
        startLines << attached->startLines();
    for (const QString &line : startLines)
        std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);

    Form1.setLinks(&links);
    if (recorder) {
        // The session starts with the terminal, which the window has just started.
        ScenarioRecorder::Session session;
        QStringList version = programVersionText(QStringLiteral("emulator")).split(u'\n');
        session.program = version.takeFirst();
        session.library = version.join(u' ').simplified();
        session.app = commandLine.appFile();
        session.keyTraces = commandLine.parser().isSet(keyTraces);
        recorder->setNotice(printNotice);
        recorder->start(session, scenarioFile);
        Form1.setRecorder(recorder.get());
    }
    Form1.setLogLimit(commandLine.logLimit());
    // The scenario's player reads the window's snapshots and acts through its actions.
    Player player;
    int playStatus = 0;
    if (played) {
        Form1.state().setPortLinesKept(true);
        player.followSnapshots(Form1.state(), Form1.actions());
        QObject::connect(&Form1, &TForm1::refreshed, &player, [&player, &Form1] {
            const int inputs = Form1.actions().inputs();
            player.tick();
            if (Form1.actions().inputs() != inputs)
                Form1.showInputs();
        });
        QObject::connect(&player, &Player::finished, &Form1, [&] {
            const FileOutcome outcome = Suite::outcomeOf(player, *played, playedCase);
            FILE *stream = player.outcome() == Player::Outcome::Passed ? stdout : stderr;
            std::fprintf(stream, "%s", outcome.output.toLocal8Bit().constData());
            std::fflush(stream);
            if (player.outcome() != Player::Outcome::Passed)
                playStatus = 1;
        });
        if (attached)
            player.setExpectationFailed([&](std::size_t step, const QString &what) {
                const Step &failed = played->steps[step];
                attached->expectationFailed(played->file, failed.line,
                                            QStringLiteral("%1 (line %2: %3)")
                                                .arg(what)
                                                .arg(failed.line)
                                                .arg(failed.source));
            });
        // Once the window shows the terminal.
        QMetaObject::invokeMethod(
            &player, [&] { player.play(*played); }, Qt::QueuedConnection);
    }
    Form1.show();
    // A bare X server has no window manager to activate the window; the keyboard goes to
    // the terminal only once it is active.
    Form1.activateWindow();
    int status = QApplication::exec();
    player.stop();
    status = std::max(status, playStatus);
    // A normal end: the last answer and the whole panel as it was left.
    if (recorder)
        recorder->finish();
    if (QString why; coverage && !coverage->write(&why)) {
        printNotice(QStringLiteral("--coverage: ") + why);
        status = std::max(status, 1);
    }
    return status;
}
