// Program entry: the command line, then one window, the terminal's front panel.
#include "emul1.h"
#include "inputfile.h"
#include "libraryversion.h"
#include "options.h"
#include "portlinks.h"
#include "quitsignals.h"
#include "safefile.h"
#include "scenariorecorder.h"
#include "transmitlog.h"

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>
#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    // Before the application object, which needs a display: --help, --version and a bad
    // option answer without one.
    CommandLine commandLine(
        QStringLiteral("emulator"),
        QStringLiteral("The front panel of an emulated Tavrik data terminal. Host software "
                       "reaches the terminal's ports through the links."),
        defaultLink());
    commandLine.acceptGuiOptions();
    const QCommandLineOption recordScenario(
        QStringLiteral("record-scenario"),
        QStringLiteral("Write the session as a scenario file that emulator-run plays: the "
                       "actions as steps, the pauses as waits, the terminal's answers as "
                       "expectations (FILE is replaced)."),
        QStringLiteral("FILE"));
    commandLine.parser().addOption(recordScenario);
    commandLine.acceptLogLimit(LogBudget::DefaultLimit);
    if (const std::optional<int> status = commandLine.parse(CommandLine::arguments(argc, argv), [] {
            return programVersionText(QStringLiteral("emulator"));
        }))
        return *status;
    // The scenario file is made at once, so that one that cannot be written stops the start.
    std::unique_ptr<ScenarioRecorder> recorder;
    const QString scenarioFile = commandLine.parser().value(recordScenario);
    if (commandLine.parser().values(recordScenario).size() > 1)
        return commandLine.fail(QStringLiteral("--record-scenario given more than once"));
    if (commandLine.parser().isSet(recordScenario)) {
        if (scenarioFile.isEmpty())
            return commandLine.fail(QStringLiteral("--record-scenario: empty file name"));
        auto file = std::make_unique<QFile>();
        if (QString error; !openRegularFile(*file, scenarioFile, WriteMode::Truncate, &error))
            return commandLine.fail(
                QStringLiteral("--record-scenario: cannot write %1: %2").arg(scenarioFile, error));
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
    // Host texts reach the library, and the scenario recording as steps of the host's part.
    PortLinks *hostLinks = nullptr;
    PortLinks links([&](std::int32_t port, const char *text) {
        DataSendToPort(port, text);
        if (recorder)
            recorder->sent(port, text, hostLinks->describe(port));
    });
    hostLinks = &links;
    if (QString error; !links.open(commandLine.linkOptions(), &error))
        return commandLine.fail(error);
    for (const QString &line : links.startLines())
        std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);

    TForm1 Form1;
    Form1.setLinks(&links);
    if (recorder) {
        // The session starts with the terminal, which the window has just started.
        ScenarioRecorder::Session session;
        QStringList version = programVersionText(QStringLiteral("emulator")).split(u'\n');
        session.program = version.takeFirst();
        session.library = version.join(u' ').simplified();
        session.app = commandLine.appFile();
        recorder->setNotice(printNotice);
        recorder->start(session, scenarioFile);
        Form1.setRecorder(recorder.get());
    }
    Form1.setLogLimit(commandLine.logLimit());
    Form1.show();
    // A bare X server has no window manager to activate the window; the keyboard goes to
    // the terminal only once it is active.
    Form1.activateWindow();
    const int status = QApplication::exec();
    // A normal end: the last answer and the whole panel as it was left.
    if (recorder)
        recorder->finish();
    return status;
}
