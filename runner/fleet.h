// emulator-run --serve --terminals N: a fleet of N terminals, each an `emulator-run --serve` of
// its own (the library holds one terminal per process) under this process, which starts,
// watches and stops them.
//
// Each terminal gets its number (EMUL_TERMINAL_NUMBER), its own links (a port per terminal
// made its port), its control link, and a runtime folder of its own inside the fleet's
// private folder ($XDG_RUNTIME_DIR/tavrik-fleet-XXXXXX/NUMBER), where its instance folder
// holds its pseudo-terminals' stable paths and its control socket. It is started with
// --exit-with-parent, so that no terminal outlives the fleet. The fleet prints one start line
// per terminal, in number order ("Terminal 7: Com1: ...; Control: ..."), then "Serving N
// terminals ...", then "Ready" once every terminal is online; what a terminal prints on
// stderr comes out with its number in front. A terminal that ends on its own is reported and,
// with --restart, started again a second later (given up after it ends five times in a row
// within ten seconds of its start); the others go on. SIGINT or SIGTERM stops them all
// (SIGTERM, then SIGKILL after 10 s), and each terminal's figures and the fleet's are printed:
// lines in and out, application errors, restarts.
#ifndef FLEET_H
#define FLEET_H

#include "runoptions.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <memory>
#include <vector>

class Fleet : public QObject
{
    Q_OBJECT

public:
    // A terminal that ends this soon after its start this many times in a row is not started
    // again.
    static constexpr int QuickEndSeconds = 10;
    static constexpr int QuickEndsGivenUp = 5;
    static constexpr int RestartDelayMilliseconds = 1000;
    static constexpr int StopGraceMilliseconds = 10000;

    // program is emulator-run itself; out and err where the fleet prints.
    Fleet(const RunOptions &options, QString program, QTextStream &out, QTextStream &err);
    ~Fleet() override;
    Fleet(const Fleet &) = delete;
    Fleet &operator=(const Fleet &) = delete;

    // Starts every terminal. False with *error set (one line) when the fleet cannot start at
    // all (its folder, the open-file limit): then nothing was started.
    bool start(QString *error);
    // Runs until the event loop ends (SIGINT, SIGTERM, the parent's end) or every terminal has
    // ended for good, then stops the terminals still running and prints the figures. The exit
    // status: 0, or 1 when every terminal had ended.
    int run();

private:
    struct Terminal;
    QStringList argumentsOf(const Terminal &terminal) const;
    void launch(Terminal &terminal);
    void readOutput(Terminal &terminal);
    void readErrors(Terminal &terminal, bool all);
    void ended(Terminal &terminal, const QString &how);
    void printStartLines();
    void stopAll();
    void printFigures();
    bool anyAlive() const;

    RunOptions m_options;
    QString m_program;
    QTextStream &m_out;
    QTextStream &m_err;
    std::unique_ptr<QTemporaryDir> m_folder;
    std::vector<std::unique_ptr<Terminal>> m_terminals;
    std::size_t m_nextStartLine = 0;
    bool m_servingPrinted = false;
    bool m_readyPrinted = false;
    bool m_stopping = false;
    bool m_allEnded = false;
};

#endif // FLEET_H
