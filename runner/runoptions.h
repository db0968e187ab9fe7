// emulator-run's command line read into one value: every option, and every check of options
// against each other, in one place, before anything starts. It needs no application object and
// no library (whether the library has the clock extension is handed in), so a test can read any
// command line in-process.
//
//   RunCommandLine commandLine;
//   const RunCommandLine::Result read =
//       commandLine.read(CommandLine::arguments(argc, argv), findClockExtension() != nullptr);
//   if (!read.options)
//       return read.status; // --help, --version (0) or a usage error (2, printed)
#ifndef RUNOPTIONS_H
#define RUNOPTIONS_H

#include "controllink.h"
#include "dapoption.h"
#include "expectation.h"
#include "options.h"

#include <QCommandLineOption>
#include <QString>
#include <QStringList>
#include <optional>

// One of N shares of the scenario files: --shard K/N.
struct Share {
    int index = 1; // K, from 1
    int count = 1; // N
};
constexpr int MaxShares = 10000;
constexpr int MaxJobs = 256;
// --terminals N: the most terminals one fleet holds (each a process of about 1 MiB).
constexpr int MaxTerminals = 1000;
// The largest terminal number (the library's: EMUL_TERMINAL_NUMBER).
constexpr int MaxTerminalNumber = 999999;

// K/N with 1 <= K <= N <= MaxShares; null otherwise.
std::optional<Share> parseShare(const QString &text);
// The files sorted by path, every N-th from the K-th: the same files land in the same share
// whatever order they were given in, and the shares differ in size by one file at most.
QStringList shareOf(QStringList files, const Share &share);

// What a run of emulator-run does, as its command line asked for it.
struct RunOptions {
    enum class Mode {
        Play,  // the scenario files, one after another or in -j workers
        Serve, // --serve: the terminal for host software until stopped
        Fleet, // --serve --terminals N: N served terminals, each its own process, under one
        Debug, // --dap: a debug adapter on stdin/stdout; the client launches a scenario
        Work,  // --worker: the worker side of -j
        // Modes that only read and print, and start no terminal:
        Check,              // --check: the scenario files' check, nothing played
        CheckApp,           // --check-app FILE: an application's load checks, nothing run
        PrintSchema,        // --print-schema: the JSON Schema of scenario files
        PrintControlSchema, // --print-control-schema: that of the control link
    };
    // The time the run keeps, and why: the first line of a scenario run says it.
    enum class Time {
        Virtual,     // 1 ms per tick, as fast as the machine goes
        RealLinked,  // --serve, a port link or a control link: software outside follows it
        RealChosen,  // --real-time
        RealNoClock, // the library has no clock extension
    };

    Mode mode = Mode::Play;
    QStringList files; // to play or check, after --shard
    QString app;       // --check-app's file
    QString junit;     // empty: no JUnit file
    bool exitWithParent = false;
    // --serve: the start-up (and each restart's) played at once in virtual time; false with
    // --real-start or a library without the clock extension.
    bool fastStart = false;
    // Ticks in which the library has nothing due are left out (the next-due extension), unless
    // --no-idle-skip.
    bool idleSkip = true;
    Time time = Time::Virtual;
    Milliseconds maxRealTime{600000};
    QString maxRealTimeText = QStringLiteral("600s"); // as given, handed on to -j workers
    int jobs = 1;
    ControlSpec control;
    // --serve --dap [LINK]: where a debugger attaches (None: nowhere).
    ControlSpec dap = noDap();
    static ControlSpec noDap()
    {
        ControlSpec spec;
        spec.kind = ControlSpec::None;
        return spec;
    }
    LinkOptions links;
    QString coverage;      // --coverage: the LCOV tracefile; empty: no coverage
    QString coverageParts; // a -j worker's folder for its counts; empty: none
    // --serve --terminals N: the fleet (Mode::Fleet), its terminals numbered from first.
    struct FleetOptions {
        int terminals = 0;
        int first = 1;
        bool restart = false;            // --restart: a terminal that ends is started again
        bool controlPerTerminal = false; // --control tcp:PORT+
        QString app;                     // --app's file, absolute, for every terminal
    } fleet;
    // --fleet-terminal: this --serve is one of a fleet's terminals (its figures at the end).
    bool fleetTerminal = false;

    bool virtualTime() const { return time == Time::Virtual; }
    // The options of a -j worker: the same time, guard and skip as this run, and the folder
    // for its counts when the run counts coverage.
    QStringList workerArguments() const;
};

// The first line of a scenario run: "Time: ..." with the time zone in force when called.
QString timeLine(const RunOptions &options);

class RunCommandLine
{
public:
    struct Result {
        // Null: the program ends at once with status.
        std::optional<RunOptions> options;
        // Without options: 0 after --help or --version, 2 after a usage error.
        int status = 0;
        // A check of this command line that failed, as printed ("emulator-run: " before it);
        // empty when the shared command line refused it (a bad LINK: printed by it).
        QString error;
        // Lines printed on stderr while reading, before anything starts.
        QStringList notices;
    };

    RunCommandLine();

    // Reads the arguments (the program's path first); libraryHasClock and libraryHasCoverage
    // say whether the loaded library has the clock and the coverage extension. Prints what it finds
    // wrong (one line on stderr), and
    // --help and --version on stdout. A --junit file is opened (never through a link, never a
    // FIFO), so that a report that cannot be written fails before the run; --app's file is
    // checked and put in EMUL_APP for the library.
    Result read(const QStringList &given, bool libraryHasClock, bool libraryHasCoverage = false);

    // A usage error found after reading (a link that cannot be opened): printed as one line,
    // returns 2.
    int fail(const QString &message) const { return m_commandLine.fail(message); }

private:
    Result refuse(Result result, const QString &message) const;
    // --terminals, --first, --restart and the ports per terminal: null when they hold.
    std::optional<QString> fleetProblem(RunOptions &options, bool serving);
    // --check, --check-app and the schemas: the modes that only read, each with the few
    // options it takes; null when none was asked for.
    std::optional<Result> readOnlyMode(Result result, RunOptions &options);

    CommandLine m_commandLine;
    QCommandLineOption m_junit;
    QCommandLineOption m_serve;
    QCommandLineOption m_dap;
    QCommandLineOption m_exitWithParent;
    QCommandLineOption m_realStart;
    QCommandLineOption m_noIdleSkip;
    QCommandLineOption m_virtualTime;
    QCommandLineOption m_realTime;
    QCommandLineOption m_maxRealTime;
    QCommandLineOption m_shard;
    QCommandLineOption m_jobs;
    QCommandLineOption m_worker;
    QCommandLineOption m_terminals;
    QCommandLineOption m_first;
    QCommandLineOption m_restart;
    QCommandLineOption m_fleetTerminal;
    QCommandLineOption m_control;
    QCommandLineOption m_check;
    QCommandLineOption m_checkApp;
    QCommandLineOption m_printSchema;
    QCommandLineOption m_printControlSchema;
    QCommandLineOption m_coverageParts;
};

#endif // RUNOPTIONS_H
