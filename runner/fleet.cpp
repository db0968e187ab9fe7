/*
 * Runs several terminals as child processes of this program, watches over them and adds up their
 * figures. start() prepares every terminal and then launches them all; from there the event loop
 * drives the work, with readOutput() and readErrors() picking lines from the children's streams
 * and ended() choosing between a restart and giving up. run() waits for the loop to end, stops the
 * children and prints the totals, so it must follow a successful start(). m_stopping separates the
 * two phases: once it is set, an ended child is expected and nothing is started again.
 */
#include "fleet.h"

#include "fleetports.h"
#include "openfilelimit.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcessEnvironment>

namespace
{

// A line a terminal prints longer than this is cut there: only its start lines and figures
// matter, and its stderr is passed on.
constexpr qint64 MaxLine = 64 * 1024;
// Descriptors the fleet's parent holds per terminal (two pipes, the process's own) and for
// itself.
constexpr std::int64_t FilesPerTerminal = 4;
constexpr std::int64_t FilesOfItsOwn = 64;

// The count picks the word: "1 restart", but "0 restarts" and "2 restarts".
QString plural(qint64 count, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

} // namespace

// Held through a unique_ptr in m_terminals, so its address stays the same while the vector grows;
// the signal handlers keep plain pointers to it.
struct Fleet::Terminal {
    int number = 0;
    // The current process only. Handlers compare against it to ignore signals from an earlier one.
    std::unique_ptr<QProcess> process;
    // Its processes that ended, deleted with the fleet: a process is never deleted inside
    // one of its own signals.
    std::vector<std::unique_ptr<QProcess>> ended;
    QString runtimeFolder; // its XDG_RUNTIME_DIR; empty: the fleet's own
    // What the process printed before its "Serving" line; joined into startLine when that line
    // comes.
    QStringList startLines;
    QString startLine; // "Com1: ...; Control: ..." once it serves
    // Whether the current process is online; cleared by each launch and each end.
    bool ready = false;
    // Never cleared, so a terminal that was online once still counts for the fleet's own Ready
    // after it has been restarted.
    bool everReady = false;
    bool restarting = false;
    bool givenUp = false;
    // Quick ends in a row; one longer life sets it back to 0.
    int quickEnds = 0;
    // Measures from the latest launch, to tell a quick end from a late one.
    QElapsedTimer life;
    // The figures are summed over all the processes this terminal has had, so launch() does not
    // reset them.
    qint64 linesIn = 0;
    qint64 linesOut = 0;
    qint64 applicationErrors = 0;
    int restarts = 0;
    // While it runs the terminal counts as alive, although it has no process.
    QTimer restart;
};

Fleet::Fleet(const RunOptions &options, QString program, QTextStream &out, QTextStream &err)
    : m_options(options), m_program(std::move(program)), m_out(out), m_err(err)
{
}

Fleet::~Fleet()
{
    for (const std::unique_ptr<Terminal> &terminal : m_terminals)
        if (terminal->process) {
            // Disconnected first, so that the kill does not call ended() on a fleet that is being
            // destroyed.
            terminal->process->disconnect(this);
            terminal->process->kill();
            // Waits a second at most for the process to be gone before its QProcess is deleted.
            terminal->process->waitForFinished(1000);
        }
}

bool Fleet::start(QString *error)
{
    const int count = m_options.fleet.terminals;
    // Ten terminals need 10 * 4 + 64 = 104 files.
    const std::int64_t wanted = count * FilesPerTerminal + FilesOfItsOwn;
    // Checked before anything is made, so a fleet that is too large fails as a whole and not
    // halfway through its launches.
    if (const std::int64_t limit = raiseOpenFileLimit(wanted); limit < wanted) {
        *error = QStringLiteral("--terminals %1: a fleet this size needs about %2 open files, "
                                "and this process may have only %3 (ulimit -n)")
                     .arg(count)
                     .arg(wanted)
                     .arg(limit);
        return false;
    }
    // Each terminal's instance folder in a runtime folder of its own, inside one private
    // folder of the fleet's (made with mkdtemp: never through a planted link).
    if (const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR"); !runtime.isEmpty()) {
        m_folder =
            std::make_unique<QTemporaryDir>(runtime + QStringLiteral("/tavrik-fleet-XXXXXX"));
        if (!m_folder->isValid()) {
            *error = QStringLiteral("--terminals: cannot make the fleet's folder in %1: %2")
                         .arg(runtime, m_folder->errorString());
            return false;
        }
    }
    for (int i = 0; i < count; ++i) {
        auto terminal = std::make_unique<Terminal>();
        // With first 5 and three terminals the numbers are 5, 6 and 7.
        terminal->number = m_options.fleet.first + i;
        if (m_folder) {
            const QString name = QString::number(terminal->number);
            if (!QDir(m_folder->path())
                     .mkdir(name, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
                *error =
                    QStringLiteral("--terminals: cannot make %1/%2").arg(m_folder->path(), name);
                return false;
            }
            terminal->runtimeFolder = m_folder->path() + u'/' + name;
        }
        terminal->restart.setSingleShot(true);
        terminal->restart.setInterval(RestartDelayMilliseconds);
        Terminal *t = terminal.get();
        connect(&terminal->restart, &QTimer::timeout, this, [this, t] {
            // Guards against a timeout that is delivered after stopping has begun.
            if (!m_stopping)
                launch(*t);
        });
        m_terminals.push_back(std::move(terminal));
    }
    // A loop of its own: no process starts until every folder has been made, so a failure above
    // leaves none running.
    for (const std::unique_ptr<Terminal> &terminal : m_terminals)
        launch(*terminal);
    return true;
}

QStringList Fleet::argumentsOf(const Terminal &terminal) const
{
    const FleetPorts ports{m_options.links, m_options.control, m_options.fleet.controlPerTerminal};
    // Works out this terminal's own links from the fleet's common options and its number.
    const LinkOptions links = terminalLinks(ports, terminal.number);
    QStringList arguments{QStringLiteral("--serve"), QStringLiteral("--fleet-terminal")};
#if defined(Q_OS_UNIX)
    // No terminal outlives the fleet, however the fleet ends.
    arguments << QStringLiteral("--exit-with-parent");
#endif
    for (int port = 0; port < LinkPortCount; ++port)
        arguments << QStringLiteral("--") + portKey(port) << linkText(links.links[port]);
    // An empty text means this terminal has no control link, and the option is left out.
    if (const QString control = controlLinkText(terminalControl(ports, terminal.number));
        !control.isEmpty())
        arguments << QStringLiteral("--control") << control;
    if (m_options.control.remote)
        arguments << QStringLiteral("--control-remote");
    if (!links.recordDirectory.isEmpty())
        arguments << QStringLiteral("--record") << links.recordDirectory;
    if (!m_options.fleet.app.isEmpty())
        arguments << QStringLiteral("--app") << m_options.fleet.app;
    // Without a fast start (--real-start, or a library without the clock extension, which the
    // fleet has said once already).
    if (!m_options.fastStart)
        arguments << QStringLiteral("--real-start");
    if (!m_options.idleSkip)
        arguments << QStringLiteral("--no-idle-skip");
    return arguments;
}

void Fleet::launch(Terminal &terminal)
{
    // A restart may come while the old process object is still needed, so it is set aside rather
    // than deleted.
    if (terminal.process)
        terminal.ended.push_back(std::move(terminal.process));
    // The new process prints its start lines afresh, and readOutput() takes an empty startLine as
    // the sign to collect them.
    terminal.startLines.clear();
    terminal.startLine.clear();
    terminal.ready = false;
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("EMUL_TERMINAL_NUMBER"), QString::number(terminal.number));
    if (!terminal.runtimeFolder.isEmpty())
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), terminal.runtimeFolder);
    process->setProcessEnvironment(environment);
    process->setProgram(m_program);
    process->setArguments(argumentsOf(terminal));
    // The children must not compete for the input of the fleet's own console.
    process->setStandardInputFile(QProcess::nullDevice());
    Terminal *t = &terminal;
    QProcess *p = process.get();
    connect(p, &QProcess::readyReadStandardOutput, this, [this, t] { readOutput(*t); });
    connect(p, &QProcess::readyReadStandardError, this, [this, t] { readErrors(*t, false); });
    connect(p, &QProcess::finished, this, [this, t, p](int code, QProcess::ExitStatus status) {
        // The terminal may have moved on to another process by now, and this end is not that
        // one's.
        if (t->process.get() != p)
            return;
        // The figures come at the very end of a process's output, so what is left in both streams
        // is read before the end is dealt with.
        readOutput(*t);
        readErrors(*t, true);
        ended(*t, status == QProcess::NormalExit ? QStringLiteral("exit status %1").arg(code)
                                                 : QStringLiteral("ended by signal %1").arg(code));
    });
    connect(p, &QProcess::errorOccurred, this, [this, t, p](QProcess::ProcessError error) {
        // A process that failed to start emits no finished(), so its end is reported from here.
        // Other errors are left alone, as a crash also emits finished() and would be counted
        // twice.
        if (error == QProcess::FailedToStart && t->process.get() == p)
            ended(*t, QStringLiteral("could not be started: %1").arg(p->errorString()));
    });
    // Stored, and its clock started, before start(): a failure may be signalled from within that
    // call, and the handlers look at both.
    terminal.process = std::move(process);
    terminal.life.start();
    terminal.process->start();
}

void Fleet::readOutput(Terminal &terminal)
{
    QProcess &process = *terminal.process;
    process.setReadChannel(QProcess::StandardOutput);
    // An unfinished line waits for its rest, unless it has outgrown MaxLine; then it is taken in
    // pieces.
    while (process.canReadLine() || process.bytesAvailable() > MaxLine) {
        QString line = QString::fromUtf8(process.readLine(MaxLine)).trimmed();
        // Until "Serving" comes, lines are start lines; after it only "Ready" and "Figures: " mean
        // anything and the rest is dropped.
        if (!terminal.ready && terminal.startLine.isEmpty()) {
            if (line.startsWith(QLatin1String("Serving"))) {
                terminal.startLine = terminal.startLines.join(QStringLiteral("; "));
                // printStartLines() goes past each terminal once, so a restarted one announces
                // itself here.
                if (terminal.everReady || terminal.restarts > 0) {
                    m_out << "Terminal " << terminal.number << " restarted: " << terminal.startLine
                          << "\n";
                    m_out.flush();
                }
                printStartLines();
            } else if (terminal.startLines.size() < 16) {
                terminal.startLines << line;
            }
        } else if (line == QLatin1String("Ready")) {
            terminal.ready = true;
            terminal.everReady = true;
            printStartLines();
        } else if (line.startsWith(QLatin1String("Figures: "))) {
            // "Figures: 12 9" leaves "12 9" after nine characters: 12 lines in and 9 out are
            // added. A part that is not a number adds 0.
            const QStringList numbers = line.mid(9).split(u' ');
            if (numbers.size() == 2) {
                terminal.linesIn += numbers[0].toLongLong();
                terminal.linesOut += numbers[1].toLongLong();
            }
        }
    }
}

void Fleet::readErrors(Terminal &terminal, bool all)
{
    QProcess &process = *terminal.process;
    process.setReadChannel(QProcess::StandardError);
    // With all set, after the process has ended, a last piece without a line end is taken as well,
    // since no more will come.
    while (process.canReadLine() || process.bytesAvailable() > MaxLine ||
           (all && process.bytesAvailable() > 0)) {
        const QString line = QString::fromUtf8(process.readLine(MaxLine)).trimmed();
        // The count rests on this exact prefix, so it must match what the child prints.
        if (line.startsWith(QLatin1String("emulator-run: application error: ")))
            ++terminal.applicationErrors;
        m_err << "terminal " << terminal.number << ": " << line << "\n";
    }
    m_err.flush();
}

void Fleet::ended(Terminal &terminal, const QString &how)
{
    terminal.ready = false;
    // An end during stopping is neither reported as a failure nor answered with a restart.
    if (m_stopping) {
        if (!anyAlive())
            QCoreApplication::exit(0);
        return;
    }
    const bool quick = terminal.life.elapsed() < QuickEndSeconds * 1000;
    // Ends that are quick, quick, late, quick give 1, 2, 0, 1.
    terminal.quickEnds = quick ? terminal.quickEnds + 1 : 0;
    QString what =
        QStringLiteral("emulator-run: terminal %1 ended: %2").arg(terminal.number).arg(how);
    if (!m_options.fleet.restart) {
        what += QStringLiteral("; the others go on");
        terminal.givenUp = true;
    } else if (terminal.quickEnds >= QuickEndsGivenUp) {
        what += QStringLiteral("; it ended %1 times in a row within %2 s of its start, so it is "
                               "not started again")
                    .arg(QuickEndsGivenUp)
                    .arg(QuickEndSeconds);
        terminal.givenUp = true;
    } else {
        what += QStringLiteral("; starting it again in %1 s").arg(RestartDelayMilliseconds / 1000);
        ++terminal.restarts;
        // Started before anyAlive() is asked below, so a fleet whose last terminal is about to
        // return does not exit.
        terminal.restart.start();
    }
    m_err << what << "\n";
    m_err.flush();
    if (!anyAlive()) {
        m_err << "emulator-run: every terminal has ended\n";
        m_err.flush();
        // Tells run() that the loop ended for want of terminals and not on request.
        m_allEnded = true;
        QCoreApplication::exit(1);
    }
}

bool Fleet::anyAlive() const
{
    // A terminal waiting for its restart is alive too.
    for (const std::unique_ptr<Terminal> &terminal : m_terminals)
        if (terminal->restart.isActive() ||
            (terminal->process && terminal->process->state() != QProcess::NotRunning))
            return true;
    return false;
}

// The first start lines in number order, each as soon as those before it are out; then the
// serving line, and Ready once every terminal is online.
void Fleet::printStartLines()
{
    // If the second terminal serves before the first, its line waits here until the first one's is
    // out.
    while (m_nextStartLine < m_terminals.size() &&
           !m_terminals[m_nextStartLine]->startLine.isEmpty()) {
        const Terminal &terminal = *m_terminals[m_nextStartLine++];
        m_out << "Terminal " << terminal.number << ": " << terminal.startLine << "\n";
    }
    // Each terminal has had its line by now; the flag keeps later calls from printing this again.
    if (m_nextStartLine == m_terminals.size() && !m_servingPrinted) {
        m_servingPrinted = true;
        const int first = m_options.fleet.first;
        // First 5 with three terminals gives "5-7"; a single terminal gives just its number.
        const int last = first + m_options.fleet.terminals - 1;
        m_out << "Serving " << plural(m_options.fleet.terminals, "terminal", "terminals") << " ("
              << (first == last ? QString::number(first)
                                : QStringLiteral("%1-%2").arg(first).arg(last))
              << "); stop with Ctrl+C or SIGTERM.\n";
    }
    if (m_servingPrinted && !m_readyPrinted) {
        bool all = true;
        // everReady and not ready, so a terminal that is restarting just now does not hold the
        // line back.
        for (const std::unique_ptr<Terminal> &terminal : m_terminals)
            all = all && terminal->everReady;
        if (all) {
            m_readyPrinted = true;
            m_out << "Ready\n";
        }
    }
    m_out.flush();
}

int Fleet::run()
{
    QCoreApplication::exec();
    // The loop's own result is not needed. stopAll() cannot alter this status, because ended()
    // returns early once m_stopping is set.
    const int status = m_allEnded ? 1 : 0;
    stopAll();
    printFigures();
    return status;
}

void Fleet::stopAll()
{
    // Set before the first terminate(), so that the ends it causes are not taken for failures.
    m_stopping = true;
    for (const std::unique_ptr<Terminal> &terminal : m_terminals) {
        // A pending restart would otherwise keep anyAlive() true and bring the terminal back.
        terminal->restart.stop();
        if (terminal->process && terminal->process->state() != QProcess::NotRunning)
            terminal->process->terminate();
    }
    // Each ends on SIGTERM, removing its links and printing its figures; one that has not
    // ended in the grace time is killed.
    const QDeadlineTimer grace(StopGraceMilliseconds);
    // The main loop has returned, but the last output and the ends of the processes still arrive
    // as signals, so a loop of its own delivers them.
    QEventLoop loop;
    QTimer look;
    connect(&look, &QTimer::timeout, &loop, [this, &loop, &grace] {
        if (!anyAlive())
            loop.quit();
        else if (grace.hasExpired())
            for (const std::unique_ptr<Terminal> &terminal : m_terminals)
                if (terminal->process && terminal->process->state() != QProcess::NotRunning)
                    terminal->process->kill();
    });
    // Looks every 20 ms. After the grace time each look kills what still runs, and the loop goes
    // on until those ends have been seen.
    look.start(20);
    if (anyAlive())
        loop.exec();
}

void Fleet::printFigures()
{
    // Called after stopAll(), because each process reports its figures only as it ends.
    qint64 in = 0, out = 0, errors = 0, restarts = 0;
    for (const std::unique_ptr<Terminal> &terminal : m_terminals) {
        m_out << "Terminal " << terminal->number << ": "
              << plural(terminal->linesIn, "line in", "lines in") << ", "
              << plural(terminal->linesOut, "line out", "lines out") << ", "
              << plural(terminal->applicationErrors, "application error", "application errors")
              << ", " << plural(terminal->restarts, "restart", "restarts") << "\n";
        in += terminal->linesIn;
        out += terminal->linesOut;
        errors += terminal->applicationErrors;
        restarts += terminal->restarts;
    }
    // The totals of all terminals, printed last and in the same order as the single lines.
    m_out << plural(static_cast<qint64>(m_terminals.size()), "terminal", "terminals") << ": "
          << plural(in, "line in", "lines in") << ", " << plural(out, "line out", "lines out")
          << ", " << plural(errors, "application error", "application errors") << ", "
          << plural(restarts, "restart", "restarts") << "\n";
    m_out.flush();
}
