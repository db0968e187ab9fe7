// Program entry: the command line, then one window, the terminal's front panel.
#include "emul1.h"
#include "libraryversion.h"
#include "options.h"
#include "portlinks.h"
#include "quitsignals.h"

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>
#include <cstdio>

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
    if (const std::optional<int> status = commandLine.parse(CommandLine::arguments(argc, argv), [] {
            return programVersionText(QStringLiteral("emulator"));
        }))
        return *status;

    QApplication app(argc, argv);
    // The classic, unthemed look of the controls.
    if (QStyle *style = QStyleFactory::create(QStringLiteral("Windows")))
        QApplication::setStyle(style);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/emulator.xpm")));
    // Ties the window to its desktop entry (and so its icon) where the desktop asks.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.tavrik.TerminalEmulator"));

    // SIGINT and SIGTERM end the event loop, so the links are cleaned up as at a normal exit.
    QuitOnSignals quitOnSignals;
    PortLinks links(DataSendToPort);
    if (QString error; !links.open(commandLine.linkOptions(), &error))
        return commandLine.fail(error);
    for (const QString &line : links.startLines())
        std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);

    TForm1 Form1;
    Form1.setLinks(&links);
    Form1.show();
    // A bare X server has no window manager to activate the window; the keyboard goes to
    // the terminal only once it is active.
    Form1.activateWindow();
    return QApplication::exec();
}
