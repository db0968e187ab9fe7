/*
 * Turns emulator-run's command line into either a filled set of run options or a refusal with a
 * message and an exit status. The constructor registers the options with the parser, and read then
 * takes the arguments through a fixed sequence: parsing, the read-only modes, debugging, serving
 * or playing, a fleet, the time, and last the conflicts that depend on those choices. A step that
 * finds a mistake ends the reading through refuse. Later steps read fields that earlier ones
 * stored in the options, so their order matters. The choices a -j worker needs are written back as
 * arguments by workerArguments, for the worker's own read to take.
 */
#include "runoptions.h"

#include "console.h"
#include "fleetports.h"
#include "libraryversion.h"
#include "mappingreader.h"
#include "safefile.h"
#include "tavrik/em_clock.h"
#include "tavrik/em_coverage.h"

#include <QFile>
#include <QRegularExpression>
#include <algorithm>

// Null for anything but two plain numbers with 1 <= K <= N <= MaxShares. "2/3" gives index 2 and
// count 3; "0/3", "4/3" and "1/0" match the pattern but are refused by the range check.
std::optional<Share> parseShare(const QString &text)
{
    // At most five digits a number, so that toInt below cannot overflow.
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,5})/([0-9]{1,5})$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const Share share{m.captured(1).toInt(), m.captured(2).toInt()};
    // An N of 0 needs no test of its own: K is at least 1 by then and so greater than N.
    if (share.index < 1 || share.index > share.count || share.count > MaxShares)
        return std::nullopt;
    return share;
}

// Needs a share that parseShare accepted: a count of 0 would never end the loop, and an index of 0
// would start it before the list. For one N the shares are disjoint and together hold the whole
// list, as long as each job is given the same files. Duplicates in the list are kept.
QStringList shareOf(QStringList files, const Share &share)
{
    // Sorted first, so that the split does not depend on the order in which each machine's shell
    // or file system listed the files.
    std::sort(files.begin(), files.end());
    QStringList mine;
    // K counts from 1 and the list from 0. With five files and 2/3, i is 1 and then 4: the second
    // and the fifth file. A K past the number of files gives an empty list.
    for (qsizetype i = share.index - 1; i < files.size(); i += share.count)
        mine << files[i];
    return mine;
}

// The arguments carry the choices already made here, so that a worker plays as this process would
// have. The JUnit file, the share and the number of jobs are left out: the files reach a worker on
// its standard input, and the reports are put together by the program that started it.
QStringList RunOptions::workerArguments() const
{
    // The time is named outright, even where it was a default. A library without the clock
    // extension thus gives --real-time, which read accepts in the worker without printing the
    // notice again for each process. The limit is passed as the text that was given, so the worker
    // parses the same duration.
    QStringList arguments{virtualTime() ? QStringLiteral("--virtual-time")
                                        : QStringLiteral("--real-time"),
                          QStringLiteral("--max-real-time"), maxRealTimeText};
    if (!idleSkip)
        arguments << QStringLiteral("--no-idle-skip");
    if (!coverageParts.isEmpty())
        arguments << QStringLiteral("--coverage-parts") << coverageParts;
    return arguments;
}

// The real kinds return from the switch; virtual time leaves it for the line at the end, which
// also shows the time zone.
QString timeLine(const RunOptions &options)
{
    switch (options.time) {
    case RunOptions::Time::RealLinked:
        return QStringLiteral("Time: real (port links follow the machine's clock)");
    case RunOptions::Time::RealChosen:
        return QStringLiteral("Time: real (--real-time)");
    case RunOptions::Time::RealNoClock:
        return QStringLiteral("Time: real (the library has no clock extension)");
    case RunOptions::Time::Virtual:
        break;
    }
    // The TZ value "UTC0" is shown as plain UTC; another value is printed as it stands in the
    // environment.
    return QStringLiteral("Time: virtual (1 ms per tick; time zone %1)")
        .arg(qEnvironmentVariable("TZ") == QLatin1String("UTC0") ? QStringLiteral("UTC")
                                                                 : qEnvironmentVariable("TZ"));
}

namespace
{
// Shared by --check and by playing, so both refuse a share in the same words. The user's text is
// put in last, so a "%1" inside it is not taken for a placeholder.
QString shardError(const QString &given)
{
    return QStringLiteral("--shard: expected K/N with 1 <= K <= N <= %1, found \"%2\"")
        .arg(MaxShares)
        .arg(given);
}
} // namespace

// The options are members because read, readOnlyMode and fleetProblem ask the parser about the
// same objects. Defaults given here, such as "600s" and "1", go through the same parsing and range
// checks as typed values, so a changed default must still pass them.
RunCommandLine::RunCommandLine()
    : m_commandLine(
          QStringLiteral("emulator-run"),
          QStringLiteral(
              "The Tavrik terminal without a window: plays scenario files against it, or serves "
              "it to host software (--serve). Ports have no link unless given; each port's link "
              "is printed first, in every mode. An application error fails the running "
              "scenario at once and is printed on stderr.\n"
              "Exit status: 0 every scenario passed, 1 an expectation failed, the application "
              "stopped with an error or a scenario ran out of time, 2 a scenario file or an "
              "option is invalid."),
          LinkSpec{}),
      m_junit(QStringLiteral("junit"), QStringLiteral("Also write a JUnit XML report to FILE."),
              QStringLiteral("FILE")),
      m_serve(QStringLiteral("serve"),
              QStringLiteral("Run the terminal with no scenario until SIGINT or SIGTERM, for host "
                             "software to talk to through the links; prints \"Ready\" once the "
                             "terminal is first online.")),
      m_dap(dapOption(QStringLiteral(
          "Be a debug adapter (the Debug Adapter Protocol). Without --serve: on standard input "
          "and output, as an editor starts one; the client's launch names the scenario to play "
          "(and optionally app, stopOnEntry, realTime) and the run stops at its breakpoints. "
          "With --serve: a debugger attaches to the served terminal at LINK (unix:PATH, "
          "tcp:PORT or tcp:127.0.0.1:PORT, whose clients give the token of the file it "
          "names; default: a socket \"dap\" in the instance folder). Needs the library's "
          "debugging extension."))),
      m_exitWithParent(QStringLiteral("exit-with-parent"),
                       QStringLiteral("With --serve: stop, as on SIGTERM, when the process that "
                                      "started emulator-run ends.")),
      m_realStart(QStringLiteral("real-start"),
                  QStringLiteral("With --serve: the terminal's start-up, and each restart's, in "
                                 "real time as at the panel (\"Ready\" about a second after the "
                                 "start). Without it the start-up is played at once in virtual "
                                 "time and the terminal then runs in real time.")),
      m_noIdleSkip(QStringLiteral("no-idle-skip"),
                   QStringLiteral("Call the library every tick (1 ms) even while it has nothing "
                                  "due, as with a library without the next-due extension. By "
                                  "default virtual time jumps over such ticks and --serve "
                                  "sleeps through them; results are the same either way.")),
      m_virtualTime(
          QStringLiteral("virtual-time"),
          QStringLiteral("Play in virtual time (the default where it can be): every tick "
                         "advances the terminal's clock by 1 ms, as fast as the machine goes; an "
                         "error where it cannot be.")),
      m_realTime(QStringLiteral("real-time"),
                 QStringLiteral("Play in real time, at the machine's clock (always so with a "
                                "port link and with --serve).")),
      m_maxRealTime(QStringLiteral("max-real-time"),
                    QStringLiteral("In virtual time, end a scenario still running after "
                                   "DURATION of real time as making no progress (default "
                                   "600s)."),
                    QStringLiteral("DURATION"), QStringLiteral("600s")),
      m_shard(QStringLiteral("shard"),
              QStringLiteral("Play only the K-th of N shares of the files (1 <= K <= N <= "
                             "10000): the files sorted by path, every N-th from the K-th, for a "
                             "CI matrix of N jobs."),
              QStringLiteral("K/N")),
      m_jobs(QStringList{QStringLiteral("j"), QStringLiteral("jobs")},
             QStringLiteral("Play the files in N worker processes at once (1-%1), each with its "
                            "own library, playing one file after another on a freshly started "
                            "terminal; reports and the JUnit file come in file order as if "
                            "played one by one. Not with port links or --record.")
                 .arg(MaxJobs),
             QStringLiteral("N"), QStringLiteral("1")),
      // The worker side of -j: plays the files named on its standard input and answers each
      // on standard output, for the program that started it.
      m_worker(QStringLiteral("worker")),
      m_terminals(QStringLiteral("terminals"),
                  QStringLiteral("With --serve: N terminals (1-%1), each in a process of its own "
                                 "under this one, which starts, watches and stops them: one "
                                 "start line per terminal with its number, links and control "
                                 "link, then \"Ready\" when all are online; each terminal's "
                                 "figures at the end. tcp:PORT+ gives terminal n the port "
                                 "PORT+n.")
                      .arg(MaxTerminals),
                  QStringLiteral("N")),
      m_first(QStringLiteral("first"),
              QStringLiteral("With --terminals: number the terminals from K (0-%1; default 1), "
                             "for fleets on several machines.")
                  .arg(MaxTerminalNumber),
              QStringLiteral("K"), QStringLiteral("1")),
      m_restart(QStringLiteral("restart"),
                QStringLiteral("With --terminals: start a terminal that ends on its own again, "
                               "a second later (the others go on either way).")),
      // One of a fleet's terminals: prints its figures when it ends, for the fleet.
      m_fleetTerminal(QStringLiteral("fleet-terminal")),
      m_control(controlOption(
          QStringLiteral("with --serve a socket \"control\" in the instance folder beside the "
                         "port links, otherwise none"))),
      m_check(QStringLiteral("check"),
              QStringLiteral("Check the scenario files as before playing them, and play none: "
                             "every mistake as FILE:LINE:COLUMN on stderr, exit status 0 when "
                             "all are valid, 2 otherwise.")),
      m_checkApp(QStringLiteral("check-app"),
                 QStringLiteral("Check a Lua application as the library does when it loads it "
                                "(the file's kind and size, its text and syntax), and run none "
                                "of it: exit status 0 when it would start, 2 otherwise (the "
                                "library's message on stderr)."),
                 QStringLiteral("FILE")),
      m_printSchema(QStringLiteral("print-schema"),
                    QStringLiteral("Print the JSON Schema (draft 7) of scenario files, for "
                                   "editors, and exit.")),
      m_printControlSchema(QStringLiteral("print-control-schema"),
                           QStringLiteral("Print the JSON Schema (draft 7) of the control "
                                          "link's requests, replies and events, and exit.")),
      // A -j worker's: where it leaves its counts for the program that started it.
      m_coverageParts(QStringLiteral("coverage-parts"), QString(), QStringLiteral("DIR"))
{
    // Hidden options are parsed like the others but left out of the help; they are for the
    // processes emulator-run starts itself.
    m_worker.setFlags(QCommandLineOption::HiddenFromHelp);
    m_coverageParts.setFlags(QCommandLineOption::HiddenFromHelp);
    m_commandLine.acceptCoverage(
        QStringLiteral("when the run ends, for all its scenario files and -j workers (with "
                       "--serve: when it stops, on SIGINT, SIGTERM or the control link's quit)"));
    m_fleetTerminal.setFlags(QCommandLineOption::HiddenFromHelp);
    m_commandLine.acceptPortsPerTerminal();
    m_commandLine.acceptPositionalArguments();
    // The parser belongs to m_commandLine, so these options join the ones it brings itself. All
    // have to be added before read parses, and the help lists them in the order they are added.
    QCommandLineParser &parser = m_commandLine.parser();
    parser.addOption(m_junit);
    parser.addOption(m_serve);
    parser.addOption(m_dap);
    parser.addOption(m_jobs);
    parser.addOption(m_worker);
    parser.addOption(m_terminals);
    parser.addOption(m_first);
    parser.addOption(m_restart);
    parser.addOption(m_fleetTerminal);
    parser.addOption(m_shard);
    parser.addOption(m_exitWithParent);
    parser.addOption(m_realStart);
    parser.addOption(m_noIdleSkip);
    parser.addOption(m_virtualTime);
    parser.addOption(m_realTime);
    parser.addOption(m_maxRealTime);
    parser.addOption(m_control);
    parser.addOption(m_check);
    parser.addOption(m_checkApp);
    parser.addOption(m_printSchema);
    parser.addOption(m_printControlSchema);
    parser.addOption(controlRemoteOption());
    parser.addOption(m_coverageParts);
    parser.addPositionalArgument(QStringLiteral("scenario"),
                                 QStringLiteral("Scenario files (YAML), played in order."),
                                 QStringLiteral("[SCENARIO.yaml...]"));
}

// Printed at once, before a later check may refuse the command line.
// A whole number in decimal digits from least to most; null for anything else.
static std::optional<int> parseNumber(const QString &text, int least, int most)
{
    // Seven digits are at most 9999999, so neither toInt nor the later sum of first and count can
    // overflow an int. Leading zeros count towards the seven.
    if (text.isEmpty() || text.size() > 7)
        return std::nullopt;
    // Tested character by character because toInt alone would also take a sign, as in "+5".
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    const int number = text.toInt();
    if (number < least || number > most)
        return std::nullopt;
    return number;
}

// Returns the message to refuse with, or null when all is well. With --terminals it also fills
// options.fleet and changes the mode to Fleet; without it, it only makes sure that nothing meant
// for a fleet was given. It reads options.links, options.control and fleet.controlPerTerminal, so
// read must have set these before the call.
std::optional<QString> RunCommandLine::fleetProblem(RunOptions &options, bool serving)
{
    const QCommandLineParser &parser = m_commandLine.parser();
    RunOptions::FleetOptions &fleet = options.fleet;
    if (!parser.isSet(m_terminals)) {
        // Asked with isSet and not by value, since --first has a default and its value is never
        // empty.
        if (parser.isSet(m_first))
            return QStringLiteral("--first numbers the terminals of --terminals");
        if (parser.isSet(m_restart))
            return QStringLiteral("--restart is for --terminals");
        // tcp:PORT+ on a port link is understood by the link options themselves, so it can arrive
        // here without a fleet to number.
        for (int port = 0; port < LinkPortCount; ++port)
            if (options.links.links[port].perTerminal)
                return QStringLiteral("--%1: a port per terminal (%2) is for --serve --terminals")
                    .arg(portKey(port), linkText(options.links.links[port]));
        if (fleet.controlPerTerminal)
            return QStringLiteral("--control: a port per terminal (tcp:PORT+) is for --serve "
                                  "--terminals");
        // The flag only takes effect on a served terminal; in the other modes it is dropped.
        options.fleetTerminal = parser.isSet(m_fleetTerminal) && serving;
        return std::nullopt;
    }
    if (!serving)
        return QStringLiteral("--terminals is for --serve");
    // The parser's value gives the last of several, so a repeated option would otherwise quietly
    // win over the first.
    for (const QCommandLineOption *option : {&m_terminals, &m_first})
        if (parser.values(*option).size() > 1)
            return QStringLiteral("--%1 given more than once").arg(option->names().constFirst());
    const std::optional<int> count = parseNumber(parser.value(m_terminals), 1, MaxTerminals);
    if (!count)
        return QStringLiteral("--terminals: expected a number of terminals from 1 to %1, found "
                              "\"%2\"")
            .arg(MaxTerminals)
            .arg(parser.value(m_terminals));
    const std::optional<int> first = parseNumber(parser.value(m_first), 0, MaxTerminalNumber);
    if (!first)
        return QStringLiteral("--first: expected a number from 0 to %1, found \"%2\"")
            .arg(MaxTerminalNumber)
            .arg(parser.value(m_first));
    // Terminals are numbered without gaps, so the last is first + count - 1: --first 5 with
    // --terminals 3 gives 5, 6 and 7. The "- 1" lets a fleet end exactly on MaxTerminalNumber.
    if (*first + *count - 1 > MaxTerminalNumber)
        return QStringLiteral("--first %1: the last of %2 terminals would be number %3, past %4")
            .arg(*first)
            .arg(*count)
            .arg(*first + *count - 1)
            .arg(MaxTerminalNumber);
    // read takes the "+" off a value that contains "tcp:" anywhere, so whether it really was a TCP
    // link with a port is settled here, from the parsed control link.
    if (fleet.controlPerTerminal &&
        (options.control.kind != ControlSpec::Tcp || options.control.port == 0))
        return QStringLiteral("--control: a port per terminal is tcp:PORT+ with a PORT from 1");
    if (parser.isSet(m_fleetTerminal))
        return QStringLiteral("--fleet-terminal is one terminal of a fleet, not a fleet");
    // The ports depend on the terminals' numbers, so this check has to wait until both first and
    // count are known to be in range.
    const FleetPorts ports{options.links, options.control, fleet.controlPerTerminal};
    if (const std::optional<QString> problem = fleetPortProblem(ports, *first, *count))
        return problem;
    // Written only after the last check, so a refused fleet leaves no half-filled numbers behind.
    fleet.terminals = *count;
    fleet.first = *first;
    fleet.restart = parser.isSet(m_restart);
    fleet.app = m_commandLine.appFile();
    // Replaces the Serve mode that read chose. The check of --coverage further down in read
    // depends on this change.
    options.mode = RunOptions::Mode::Fleet;
    return std::nullopt;
}

// Keeps the line in the result as well as on stderr. refuse works on a copy of that result, so
// notices given before a refusal are still in it.
static void notice(RunCommandLine::Result *result, const QString &line)
{
    standardError() << line << "\n";
    standardError().flush();
    result->notices << line;
}

// Takes the result by value, so the caller's stays as it was and its notices are carried into the
// refusal. Callers return what this gives at once; nothing after a refusal may go on filling
// options.
RunCommandLine::Result RunCommandLine::refuse(Result result, const QString &message) const
{
    // Empty options together with an error mean that there is nothing to run.
    result.options.reset();
    result.status = m_commandLine.fail(message);
    result.error = message;
    return result;
}

// Null when none of these modes was asked for, and read goes on. Otherwise the answer is final, a
// refusal or complete options, and read returns it unchanged. In the second case the caller's
// options have been moved from and must not be used again.
std::optional<RunCommandLine::Result> RunCommandLine::readOnlyMode(Result result,
                                                                   RunOptions &options)
{
    const QCommandLineParser &parser = m_commandLine.parser();
    struct ReadOnly {
        const QCommandLineOption &option;
        RunOptions::Mode mode;
        QStringList others; // the other options it takes
        bool files;         // whether it takes scenario files
    };
    // One row per mode. The names in others are without dashes, as the parser's optionNames gives
    // them; a new option that a mode should accept has to be added to its row, or the loop below
    // refuses it.
    const ReadOnly modes[] = {
        {m_check, RunOptions::Mode::Check, {QStringLiteral("shard"), QStringLiteral("app")}, true},
        {m_checkApp, RunOptions::Mode::CheckApp, {}, false},
        {m_printSchema, RunOptions::Mode::PrintSchema, {}, false},
        {m_printControlSchema, RunOptions::Mode::PrintControlSchema, {}, false},
    };
    // With two modes given the later row wins, and the loop below then refuses the other: --check
    // with --print-schema ends as "--print-schema takes no --check".
    const ReadOnly *chosen = nullptr;
    for (const ReadOnly &mode : modes)
        if (parser.isSet(mode.option))
            chosen = &mode;
    if (!chosen)
        return std::nullopt;
    const QString name = QStringLiteral("--") + chosen->option.names().constFirst();
    // Whatever else was given would be silently ignored: each is refused.
    for (const QString &given : parser.optionNames()) {
        // All of the chosen option's names are compared, because optionNames gives the spelling
        // that was typed. The same mode given twice passes.
        if (chosen->option.names().contains(given) || chosen->others.contains(given))
            continue;
        // optionNames leaves the dashes off; a name of one letter, such as j, is shown with one
        // dash and a longer one with two.
        const QString shown =
            given.size() == 1 ? QStringLiteral("-") + given : QStringLiteral("--") + given;
        return refuse(result, QStringLiteral("%1 takes no %2").arg(name, shown));
    }
    if (chosen->files && options.files.isEmpty())
        return refuse(result, QStringLiteral("%1: give scenario files to check").arg(name));
    if (!chosen->files && !options.files.isEmpty())
        return refuse(result, QStringLiteral("%1 takes no scenario files").arg(name));
    if (chosen->mode == RunOptions::Mode::CheckApp) {
        // The file to check goes into the same field as an application to run, and the value may
        // be empty, as in "--check-app=".
        options.app = parser.value(m_checkApp);
        if (options.app.isEmpty())
            return refuse(result, QStringLiteral("--check-app: empty file name"));
    }
    // Only --check gets here with a share, as the loop above refused it for the other modes.
    if (parser.isSet(m_shard)) {
        const std::optional<Share> share = parseShare(parser.value(m_shard));
        if (!share)
            return refuse(result, shardError(parser.value(m_shard)));
        // The test for missing files came before this, so an empty share is no mistake: one file
        // with 2/2 leaves nothing to check.
        options.files = shareOf(options.files, *share);
    }
    options.mode = chosen->mode;
    options.control.kind = ControlSpec::None;
    // Moved out, as nothing after this needs the caller's copy. Fields that read sets later, such
    // as the jobs and the time, keep their defaults in these modes.
    result.options = std::move(options);
    return result;
}

// The result holds options when there is something to run, a status alone when the parser already
// ended the matter, and a status with an error when a check refused. What the library can do comes
// in as two flags, which decide between virtual and real time and whether coverage may be asked
// for.
RunCommandLine::Result RunCommandLine::read(const QStringList &given, bool libraryHasClock,
                                            bool libraryHasCoverage)
{
    Result result;
    // --control tcp:PORT+ (a port per terminal of a fleet): the control link's own option takes
    // one port, so the "+" comes off here and is checked with the fleet.
    QStringList arguments = given;
    // Kept aside until the options exist and the control link has been read; fleetProblem then
    // checks it.
    bool controlPerTerminal = false;
    // Starts at 1 to pass over the program's name and stops at "--", after which everything is a
    // file name, even one that reads "--control".
    for (qsizetype i = 1; i < arguments.size() && arguments[i] != QLatin1String("--"); ++i) {
        QString *value = nullptr;
        // The index moves on to the value, so the value itself is not looked at as an option in
        // the next round.
        if (arguments[i] == QLatin1String("--control") && i + 1 < arguments.size())
            value = &arguments[++i];
        else if (arguments[i].startsWith(QLatin1String("--control=")))
            value = &arguments[i];
        // In the form "--control=tcp:5000+" the pointer is to the whole argument, hence contains
        // and not startsWith. The "+" is cut in place in the copied list, so the parser sees
        // tcp:5000.
        if (value && value->contains(QLatin1String("tcp:")) && value->endsWith(u'+')) {
            value->chop(1);
            controlPerTerminal = true;
        }
    }
    // --dap's LINK is optional: the parser takes it as a value that may be empty.
    if (const std::optional<int> status = m_commandLine.parse(withDapValues(arguments), [] {
            return programVersionText(QStringLiteral("emulator-run"));
        })) {
        // The parser has already settled the run; with no options in the result, nothing is
        // started.
        result.status = *status;
        return result;
    }
    const QCommandLineParser &parser = m_commandLine.parser();
    RunOptions options;
    options.links = m_commandLine.linkOptions();
    options.files = parser.positionalArguments();
    options.junit = parser.value(m_junit);
    options.exitWithParent = parser.isSet(m_exitWithParent);
    options.idleSkip = !parser.isSet(m_noIdleSkip);

    // Before every other check, so that these modes refuse foreign options in their own words and
    // need neither a link nor a clock in the library.
    if (const std::optional<Result> readOnly = readOnlyMode(result, options))
        return *readOnly;

    const bool serving = parser.isSet(m_serve);
    bool debugging = false;
    QString dapError;
    // Null only for a value that cannot be read; whether --dap was given at all comes back in
    // debugging.
    const std::optional<ControlSpec> dap = readDapOption(parser, m_dap, &debugging, &dapError);
    if (!dap)
        return refuse(result, dapError);
    // A kind other than Default means that a LINK was written, and without --serve there is no
    // socket to put there.
    if (debugging && !serving && dap->kind != ControlSpec::Default)
        return refuse(result, QStringLiteral("--dap LINK is for --serve: without it the adapter "
                                             "is on standard input and output"));
    if (serving)
        options.dap = *dap;
    // Debugging without --serve is finished inside this block. It returns before the jobs, the
    // control link and the general choice of time are read, so whatever it needs of those is set
    // here.
    if (debugging && !serving) {
        // The client's launch chooses the scenario, the application and the time.
        for (const QString &given : parser.optionNames()) {
            // The names this mode accepts. "dap" has to be among them, since optionNames lists it
            // too.
            static const QStringList taken{QStringLiteral("dap"), QStringLiteral("max-real-time"),
                                           QStringLiteral("no-idle-skip"), QStringLiteral("app")};
            if (taken.contains(given))
                continue;
            const QString shown =
                given.size() == 1 ? QStringLiteral("-") + given : QStringLiteral("--") + given;
            return refuse(result, QStringLiteral("--dap takes no %1: the client's launch "
                                                 "request says what to play and how")
                                      .arg(shown));
        }
        if (!options.files.isEmpty())
            return refuse(result, QStringLiteral("--dap takes no scenario files: the client's "
                                                 "launch request names the scenario"));
        options.maxRealTimeText = parser.value(m_maxRealTime);
        const std::optional<Milliseconds> limit = parseDuration(options.maxRealTimeText);
        // "0s" is refused along with text that is no duration: a limit of zero would leave a
        // scenario no time to run.
        if (!limit || limit->count() == 0)
            return refuse(result, QStringLiteral("--max-real-time: expected a duration such as "
                                                 "600s or 1500ms, found \"%1\"")
                                      .arg(options.maxRealTimeText));
        options.maxRealTime = *limit;
        options.mode = RunOptions::Mode::Debug;
        options.control.kind = ControlSpec::None;
        // Chosen without a notice when the clock extension is missing, unlike for playing below.
        options.time = libraryHasClock ? RunOptions::Time::Virtual : RunOptions::Time::RealNoClock;
        result.options = std::move(options);
        return result;
    }
    // --serve wins over --worker. Fleet is not chosen here: a fleet starts out as Serve, and
    // fleetProblem changes it.
    options.mode = serving                  ? RunOptions::Mode::Serve
                   : parser.isSet(m_worker) ? RunOptions::Mode::Work
                                            : RunOptions::Mode::Play;
    if (serving && !options.files.isEmpty())
        return refuse(result, QStringLiteral("--serve runs no scenario files"));
    if (serving && parser.isSet(m_junit))
        return refuse(result, QStringLiteral("--junit reports scenario files; --serve runs none"));
    if (!serving && options.exitWithParent)
        return refuse(result, QStringLiteral("--exit-with-parent is for --serve"));
    if (!serving && parser.isSet(m_realStart))
        return refuse(result, QStringLiteral("--real-start is for --serve"));
    if (!serving && parser.isSet(m_terminals))
        return refuse(result, QStringLiteral("--terminals is for --serve"));
    // Only Play needs files on the command line, as a worker is told its files on standard input.
    // Tested before the share is taken, so a CI job whose share is empty is not refused: three
    // files with 4/4 leave none.
    if (options.mode == RunOptions::Mode::Play && options.files.isEmpty())
        return refuse(result, QStringLiteral("give scenario files to play, or --serve"));

    if (parser.isSet(m_shard)) {
        if (serving)
            return refuse(result,
                          QStringLiteral("--shard shares scenario files; --serve runs none"));
        const std::optional<Share> share = parseShare(parser.value(m_shard));
        if (!share)
            return refuse(result, shardError(parser.value(m_shard)));
        options.files = shareOf(options.files, *share);
    }

    bool jobsValid = false;
    // Without -j the option's default "1" is read. toInt clears the flag for text that is no
    // number and for one too large for an int, so both end in the same refusal as 0.
    options.jobs = parser.value(m_jobs).toInt(&jobsValid);
    if (!jobsValid || options.jobs < 1 || options.jobs > MaxJobs)
        return refuse(result, QStringLiteral("-j: expected a number of processes from 1 to %1, "
                                             "found \"%2\"")
                                  .arg(MaxJobs)
                                  .arg(parser.value(m_jobs)));

    QString controlError;
    // The last argument but one is what holds when --control is absent: a link for a served
    // terminal, none otherwise. It has to be read before the fleet's check and before the choice
    // of time, which both look at its kind.
    const std::optional<ControlSpec> control = readControlOption(
        parser, m_control, serving ? ControlSpec::Default : ControlSpec::None, &controlError);
    if (!control)
        return refuse(result, controlError);
    options.control = *control;
    options.fleet.controlPerTerminal = controlPerTerminal;
    // Besides checking, this may change the mode to Fleet, which the coverage check below relies
    // on.
    if (const std::optional<QString> problem = fleetProblem(options, serving))
        return refuse(result, *problem);

    // Remembered because a default may fall back to real time, but virtual time asked for by name
    // must be refused where it cannot be had.
    const bool wantsVirtual = parser.isSet(m_virtualTime);
    if (wantsVirtual && parser.isSet(m_realTime))
        return refuse(result, QStringLiteral("--virtual-time and --real-time exclude each other"));
    // The text is kept beside the parsed value for workerArguments to hand on.
    options.maxRealTimeText = parser.value(m_maxRealTime);
    const std::optional<Milliseconds> maxRealTime = parseDuration(options.maxRealTimeText);
    if (!maxRealTime || maxRealTime->count() == 0)
        return refuse(result, QStringLiteral("--max-real-time: expected a duration such as 600s "
                                             "or 1500ms, found \"%1\"")
                                  .arg(options.maxRealTimeText));
    options.maxRealTime = *maxRealTime;

    // Software outside cannot follow virtual time: links and --serve run in real time.
    const auto &linkSpecs = options.links.links;
    // A control link counts as a link here, so a scenario played with --control runs in real time
    // even when no port has a link.
    const bool linked = options.control.kind != ControlSpec::None ||
                        std::any_of(linkSpecs.begin(), linkSpecs.end(),
                                    [](const LinkSpec &l) { return l.kind != LinkKind::None; });
    // --serve is in real time even with no link at all. --real-time given here as well changes
    // nothing and is accepted.
    if (serving || linked) {
        if (wantsVirtual)
            return refuse(result, QStringLiteral("--virtual-time: %1 runs in real time")
                                      .arg(serving ? QStringLiteral("--serve")
                                                   : QStringLiteral("a port link")));
        options.time = RunOptions::Time::RealLinked;
        // The quick start-up plays in virtual time and so needs the clock extension. Scenarios
        // played over a link do not get it, as it is for --serve alone.
        options.fastStart = serving && !parser.isSet(m_realStart) && libraryHasClock;
        // Only when the quick start was wanted: with --real-start the missing extension makes no
        // difference, and nothing is said.
        if (serving && !parser.isSet(m_realStart) && !libraryHasClock)
            notice(&result, QStringLiteral("emulator-run: the library has no clock extension "
                                           "(" EMUL_SET_CLOCK_NAME "); starting in real time"));
    } else if (parser.isSet(m_realTime)) {
        // Tested before the library's clock, so real time chosen by name brings no notice about a
        // missing extension.
        options.time = RunOptions::Time::RealChosen;
    } else if (!libraryHasClock) {
        if (wantsVirtual)
            return refuse(result, QStringLiteral("--virtual-time: the library has no clock "
                                                 "extension (" EMUL_SET_CLOCK_NAME ")"));
        // Playing goes on without the extension, since nobody asked for virtual time by name; the
        // notice tells why the run takes as long as the scenarios do.
        notice(&result, QStringLiteral("emulator-run: the library has no clock extension "
                                       "(" EMUL_SET_CLOCK_NAME "); playing in real time"));
        options.time = RunOptions::Time::RealNoClock;
    } else {
        options.time = RunOptions::Time::Virtual;
    }

    // These checks come after the time because they use linked, which is worked out there. -j 1 is
    // the same as no -j and passes with any link.
    if (options.jobs > 1) {
        if (serving)
            return refuse(result, QStringLiteral("-j plays scenario files; --serve runs none"));
        // Has to come before the test of linked, which is also true for a control link and would
        // blame a port.
        if (options.control.kind != ControlSpec::None)
            return refuse(result, QStringLiteral("-j: a control link drives one terminal, which "
                                                 "one process holds"));
        if (linked)
            return refuse(result,
                          QStringLiteral("-j: a port has one link, which one process holds"));
        // Recording is not part of linked, so it needs a test of its own.
        if (!options.links.recordDirectory.isEmpty())
            return refuse(result,
                          QStringLiteral("-j: one recording needs one process; drop --record "
                                         "or -j"));
    }

    options.coverage = m_commandLine.coverageFile();
    options.coverageParts = parser.value(m_coverageParts);
    // The directory is what workerArguments passes on, so outside a worker the option has no
    // meaning.
    if (!options.coverageParts.isEmpty() && options.mode != RunOptions::Mode::Work)
        return refuse(result, QStringLiteral("--coverage-parts is for -j workers"));
    if (!options.coverage.isEmpty() && options.mode == RunOptions::Mode::Fleet)
        return refuse(result, QStringLiteral("--coverage: not with --terminals (each terminal "
                                             "is a process of its own; cover one --serve)"));
    // Covers both options, so a worker whose library lacks the extension refuses as well, though
    // the message names --coverage.
    if ((!options.coverage.isEmpty() || !options.coverageParts.isEmpty()) && !libraryHasCoverage)
        return refuse(result, QStringLiteral("--coverage: the library has no coverage extension "
                                             "(" EMUL_START_COVERAGE_NAME ")"));

    // A report that could not be written at the end would lose the run's results.
    if (!options.junit.isEmpty()) {
        // Never through a link someone planted, never blocking on a FIFO.
        QFile file;
        // A trial made before the first scenario plays: it asks for append mode and writes
        // nothing, and the file is closed when the block ends. Its reason for failing goes into
        // the refusal.
        if (QString why; !openRegularFile(file, options.junit, WriteMode::Append, &why))
            return refuse(
                result, QStringLiteral("--junit: cannot write \"%1\": %2").arg(options.junit, why));
    }

    // Reached only when every check has passed. Notices given on the way stay in the result beside
    // the options.
    result.options = std::move(options);
    return result;
}
