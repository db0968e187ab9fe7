#include "runoptions.h"

#include "console.h"
#include "libraryversion.h"
#include "mappingreader.h"
#include "safefile.h"
#include "tavrik/em_clock.h"
#include "tavrik/em_coverage.h"

#include <QFile>
#include <QRegularExpression>
#include <algorithm>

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

QStringList shareOf(QStringList files, const Share &share)
{
    std::sort(files.begin(), files.end());
    QStringList mine;
    for (qsizetype i = share.index - 1; i < files.size(); i += share.count)
        mine << files[i];
    return mine;
}

QStringList RunOptions::workerArguments() const
{
    QStringList arguments{virtualTime() ? QStringLiteral("--virtual-time")
                                        : QStringLiteral("--real-time"),
                          QStringLiteral("--max-real-time"), maxRealTimeText};
    if (!idleSkip)
        arguments << QStringLiteral("--no-idle-skip");
    if (!coverageParts.isEmpty())
        arguments << QStringLiteral("--coverage-parts") << coverageParts;
    return arguments;
}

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
    return QStringLiteral("Time: virtual (1 ms per tick; time zone %1)")
        .arg(qEnvironmentVariable("TZ") == QLatin1String("UTC0") ? QStringLiteral("UTC")
                                                                 : qEnvironmentVariable("TZ"));
}

namespace
{
QString shardError(const QString &given)
{
    return QStringLiteral("--shard: expected K/N with 1 <= K <= N <= %1, found \"%2\"")
        .arg(MaxShares)
        .arg(given);
}
} // namespace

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
    m_worker.setFlags(QCommandLineOption::HiddenFromHelp);
    m_coverageParts.setFlags(QCommandLineOption::HiddenFromHelp);
    m_commandLine.acceptCoverage(
        QStringLiteral("when the run ends, for all its scenario files and -j workers (with "
                       "--serve: when it stops, on SIGINT, SIGTERM or the control link's quit)"));
    m_commandLine.acceptPositionalArguments();
    QCommandLineParser &parser = m_commandLine.parser();
    parser.addOption(m_junit);
    parser.addOption(m_serve);
    parser.addOption(m_jobs);
    parser.addOption(m_worker);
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
static void notice(RunCommandLine::Result *result, const QString &line)
{
    standardError() << line << "\n";
    standardError().flush();
    result->notices << line;
}

RunCommandLine::Result RunCommandLine::refuse(Result result, const QString &message) const
{
    result.options.reset();
    result.status = m_commandLine.fail(message);
    result.error = message;
    return result;
}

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
    const ReadOnly modes[] = {
        {m_check, RunOptions::Mode::Check, {QStringLiteral("shard"), QStringLiteral("app")}, true},
        {m_checkApp, RunOptions::Mode::CheckApp, {}, false},
        {m_printSchema, RunOptions::Mode::PrintSchema, {}, false},
        {m_printControlSchema, RunOptions::Mode::PrintControlSchema, {}, false},
    };
    const ReadOnly *chosen = nullptr;
    for (const ReadOnly &mode : modes)
        if (parser.isSet(mode.option))
            chosen = &mode;
    if (!chosen)
        return std::nullopt;
    const QString name = QStringLiteral("--") + chosen->option.names().constFirst();
    // Whatever else was given would be silently ignored: each is refused.
    for (const QString &given : parser.optionNames()) {
        if (chosen->option.names().contains(given) || chosen->others.contains(given))
            continue;
        const QString shown =
            given.size() == 1 ? QStringLiteral("-") + given : QStringLiteral("--") + given;
        return refuse(result, QStringLiteral("%1 takes no %2").arg(name, shown));
    }
    if (chosen->files && options.files.isEmpty())
        return refuse(result, QStringLiteral("%1: give scenario files to check").arg(name));
    if (!chosen->files && !options.files.isEmpty())
        return refuse(result, QStringLiteral("%1 takes no scenario files").arg(name));
    if (chosen->mode == RunOptions::Mode::CheckApp) {
        options.app = parser.value(m_checkApp);
        if (options.app.isEmpty())
            return refuse(result, QStringLiteral("--check-app: empty file name"));
    }
    if (parser.isSet(m_shard)) {
        const std::optional<Share> share = parseShare(parser.value(m_shard));
        if (!share)
            return refuse(result, shardError(parser.value(m_shard)));
        options.files = shareOf(options.files, *share);
    }
    options.mode = chosen->mode;
    options.control.kind = ControlSpec::None;
    result.options = std::move(options);
    return result;
}

RunCommandLine::Result RunCommandLine::read(const QStringList &arguments, bool libraryHasClock,
                                            bool libraryHasCoverage)
{
    Result result;
    if (const std::optional<int> status = m_commandLine.parse(
            arguments, [] { return programVersionText(QStringLiteral("emulator-run")); })) {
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

    if (const std::optional<Result> readOnly = readOnlyMode(result, options))
        return *readOnly;

    const bool serving = parser.isSet(m_serve);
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
    options.jobs = parser.value(m_jobs).toInt(&jobsValid);
    if (!jobsValid || options.jobs < 1 || options.jobs > MaxJobs)
        return refuse(result, QStringLiteral("-j: expected a number of processes from 1 to %1, "
                                             "found \"%2\"")
                                  .arg(MaxJobs)
                                  .arg(parser.value(m_jobs)));

    QString controlError;
    const std::optional<ControlSpec> control = readControlOption(
        parser, m_control, serving ? ControlSpec::Default : ControlSpec::None, &controlError);
    if (!control)
        return refuse(result, controlError);
    options.control = *control;

    const bool wantsVirtual = parser.isSet(m_virtualTime);
    if (wantsVirtual && parser.isSet(m_realTime))
        return refuse(result, QStringLiteral("--virtual-time and --real-time exclude each other"));
    options.maxRealTimeText = parser.value(m_maxRealTime);
    const std::optional<Milliseconds> maxRealTime = parseDuration(options.maxRealTimeText);
    if (!maxRealTime || maxRealTime->count() == 0)
        return refuse(result, QStringLiteral("--max-real-time: expected a duration such as 600s "
                                             "or 1500ms, found \"%1\"")
                                  .arg(options.maxRealTimeText));
    options.maxRealTime = *maxRealTime;

    // Software outside cannot follow virtual time: links and --serve run in real time.
    const auto &linkSpecs = options.links.links;
    const bool linked = options.control.kind != ControlSpec::None ||
                        std::any_of(linkSpecs.begin(), linkSpecs.end(),
                                    [](const LinkSpec &l) { return l.kind != LinkKind::None; });
    if (serving || linked) {
        if (wantsVirtual)
            return refuse(result, QStringLiteral("--virtual-time: %1 runs in real time")
                                      .arg(serving ? QStringLiteral("--serve")
                                                   : QStringLiteral("a port link")));
        options.time = RunOptions::Time::RealLinked;
        options.fastStart = serving && !parser.isSet(m_realStart) && libraryHasClock;
        if (serving && !parser.isSet(m_realStart) && !libraryHasClock)
            notice(&result, QStringLiteral("emulator-run: the library has no clock extension "
                                           "(" EMUL_SET_CLOCK_NAME "); starting in real time"));
    } else if (parser.isSet(m_realTime)) {
        options.time = RunOptions::Time::RealChosen;
    } else if (!libraryHasClock) {
        if (wantsVirtual)
            return refuse(result, QStringLiteral("--virtual-time: the library has no clock "
                                                 "extension (" EMUL_SET_CLOCK_NAME ")"));
        notice(&result, QStringLiteral("emulator-run: the library has no clock extension "
                                       "(" EMUL_SET_CLOCK_NAME "); playing in real time"));
        options.time = RunOptions::Time::RealNoClock;
    } else {
        options.time = RunOptions::Time::Virtual;
    }

    if (options.jobs > 1) {
        if (serving)
            return refuse(result, QStringLiteral("-j plays scenario files; --serve runs none"));
        if (options.control.kind != ControlSpec::None)
            return refuse(result, QStringLiteral("-j: a control link drives one terminal, which "
                                                 "one process holds"));
        if (linked)
            return refuse(result,
                          QStringLiteral("-j: a port has one link, which one process holds"));
        if (!options.links.recordDirectory.isEmpty())
            return refuse(result,
                          QStringLiteral("-j: one recording needs one process; drop --record "
                                         "or -j"));
    }

    options.coverage = m_commandLine.coverageFile();
    options.coverageParts = parser.value(m_coverageParts);
    if (!options.coverageParts.isEmpty() && options.mode != RunOptions::Mode::Work)
        return refuse(result, QStringLiteral("--coverage-parts is for -j workers"));
    if ((!options.coverage.isEmpty() || !options.coverageParts.isEmpty()) && !libraryHasCoverage)
        return refuse(result, QStringLiteral("--coverage: the library has no coverage extension "
                                             "(" EMUL_START_COVERAGE_NAME ")"));

    // A report that could not be written at the end would lose the run's results.
    if (!options.junit.isEmpty()) {
        // Never through a link someone planted, never blocking on a FIFO.
        QFile file;
        if (QString why; !openRegularFile(file, options.junit, WriteMode::Append, &why))
            return refuse(
                result, QStringLiteral("--junit: cannot write \"%1\": %2").arg(options.junit, why));
    }

    result.options = std::move(options);
    return result;
}
