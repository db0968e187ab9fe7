// emulator-run's command line read in-process: what each accepted command line turns into, and
// the message of each refused one, with every limit at, just under and just over it.
#include "fleetports.h"
#include "runoptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

// Feeds emulator-run's command-line reader argument lists in-process and compares what comes back:
// the options of an accepted line, or the exit status and error text of a refused one. Most tests
// are a table of rows plus a short body that fetches one row, passes it through readLine() and
// checks the result. Whether the library has a clock is passed in as a flag, so both cases run
// without a library. Further tests call the helpers behind the options directly: the ports and
// folders of one terminal in a fleet, the arguments for worker processes and the line that states
// the time in use. The tests share no state and can run in any order; the one that changes the
// environment puts it back.
Q_DECLARE_METATYPE(RunOptions::Mode)
Q_DECLARE_METATYPE(RunOptions::Time)

namespace
{

// The program name goes in front because the reader takes a whole argument list, program first. A
// new RunCommandLine per call keeps one row's options from leaking into the next.
RunCommandLine::Result readLine(const QStringList &arguments, bool libraryHasClock = true)
{
    RunCommandLine commandLine;
    return commandLine.read(QStringList{QStringLiteral("emulator-run")} + arguments,
                            libraryHasClock);
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data is not a test itself:
// it fills the table for the slot of the same name, which then runs once per row.
class RunOptionsTest : public QObject
{
    Q_OBJECT

private slots:
    // A row must stream its values in the order and with the types of the columns below, since Qt
    // Test checks this at run time and not when compiling. The names in quotes are what accepted()
    // fetches by.
    void accepted_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("libraryHasClock");
        // An enumeration can be a column type because of the Q_DECLARE_METATYPE lines at the top
        // of the file.
        QTest::addColumn<RunOptions::Mode>("mode");
        QTest::addColumn<RunOptions::Time>("time");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<int>("jobs");
        // The control kind travels as an int, so it needs no metatype declaration; the rows and
        // accepted() both cast it.
        QTest::addColumn<int>("control");

        using Mode = RunOptions::Mode;
        using Time = RunOptions::Time;
        const QStringList ab{"a.yaml", "b.yaml"};
        // Given in reverse alphabetical order, so that a reader which sorted the files would fail
        // here. Sorting belongs to --shard.
        QTest::newRow("files, in the order given")
            << QStringList{"b.yaml", "a.yaml"} << true << Mode::Play << Time::Virtual
            << QStringList{"b.yaml", "a.yaml"} << 1 << int(ControlSpec::None);
        QTest::newRow("--virtual-time")
            << QStringList{"--virtual-time", "a.yaml"} << true << Mode::Play << Time::Virtual
            << QStringList{"a.yaml"} << 1 << int(ControlSpec::None);
        // Without a clock the run falls back to real time and is still accepted. Asking for
        // --virtual-time outright in the same situation is refused, as a row of refused_data()
        // shows.
        QTest::newRow("no clock extension")
            << ab << false << Mode::Play << Time::RealNoClock << ab << 1 << int(ControlSpec::None);
        QTest::newRow("--real-time")
            << QStringList{"--real-time", "a.yaml", "b.yaml"} << true << Mode::Play
            << Time::RealChosen << ab << 1 << int(ControlSpec::None);
        // The link alone moves the run to real time, with no --real-time given and although the
        // library has a clock.
        QTest::newRow("a port link")
            << QStringList{"--int", "tcp:0", "a.yaml"} << true << Mode::Play << Time::RealLinked
            << QStringList{"a.yaml"} << 1 << int(ControlSpec::None);
        QTest::newRow("a control link")
            << QStringList{"--control", "tcp:0", "a.yaml"} << true << Mode::Play << Time::RealLinked
            << QStringList{"a.yaml"} << 1 << int(ControlSpec::Tcp);
        // With no --control the kind is Default, not None: serving has a control link unless it is
        // turned off, while playing files has none unless one is asked for.
        QTest::newRow("--serve") << QStringList{"--serve"} << true << Mode::Serve
                                 << Time::RealLinked << QStringList{} << 1
                                 << int(ControlSpec::Default);
        // The time stays RealLinked with neither a link nor a clock, so for --serve it follows
        // from the mode and not from what is connected.
        QTest::newRow("--serve without a control link")
            << QStringList{"--serve", "--control", "none", "--exit-with-parent"} << false
            << Mode::Serve << Time::RealLinked << QStringList{} << 1 << int(ControlSpec::None);
        // A worker is accepted without files, where a plain run with none is refused as having
        // nothing to do.
        QTest::newRow("--worker, files on its input")
            << QStringList{"--worker", "--real-time"} << true << Mode::Work << Time::RealChosen
            << QStringList{} << 1 << int(ControlSpec::None);
        // Sorted, the files are a, b, c, d, e. Share 2 of 3 starts at the second and steps by
        // three, which gives b and e. Sorting first makes the shares independent of the order in
        // which the files were given.
        QTest::newRow("--shard 2/3: sorted, every third from the second")
            << QStringList{"--shard", "2/3", "e", "c", "a", "d", "b"} << true << Mode::Play
            << Time::Virtual << QStringList{"b", "e"} << 1 << int(ControlSpec::None);
        // The whole list comes back, but sorted, so 1/1 is not the same as leaving --shard out.
        QTest::newRow("--shard 1/1 sorts")
            << QStringList{"--shard", "1/1", "b.yaml", "a.yaml"} << true << Mode::Play
            << Time::Virtual << ab << 1 << int(ControlSpec::None);
        // One file split 10000 ways leaves the last share empty. That is accepted with no files to
        // play, so a machine with an empty share does not fail.
        QTest::newRow("--shard at its largest N")
            << QStringList{"--shard", "10000/10000", "a.yaml"} << true << Mode::Play
            << Time::Virtual << QStringList{} << 1 << int(ControlSpec::None);
        // One process can hold the port link, so -j 1 passes; the same link with -j 2 is refused
        // in refused_data().
        QTest::newRow("-j 1") << QStringList{"-j", "1", "--com1", "pty", "a.yaml"} << true
                              << Mode::Play << Time::RealLinked << QStringList{"a.yaml"} << 1
                              << int(ControlSpec::None);
        // The count is kept as given, even with a single file: 256 is not lowered to 1 here.
        QTest::newRow("-j at its largest")
            << QStringList{"--jobs", "256", "a.yaml"} << true << Mode::Play << Time::Virtual
            << QStringList{"a.yaml"} << 256 << int(ControlSpec::None);
        // The modes that only read: the time options' checks do not apply.
        QTest::newRow("--check") << QStringList{"--check", "b.yaml", "a.yaml"} << false
                                 << Mode::Check << Time::Virtual << QStringList{"b.yaml", "a.yaml"}
                                 << 1 << int(ControlSpec::None);
        // Sorted, the files are a, b, c; share 2 of 2 takes the second and would go on to a
        // fourth, so b alone is left. The share is also given before the mode, which must not
        // matter.
        QTest::newRow("--check a share")
            << QStringList{"--shard", "2/2", "--check", "c", "b", "a"} << true << Mode::Check
            << Time::Virtual << QStringList{"b"} << 1 << int(ControlSpec::None);
        // The Lua file is the value of the option, so it does not show up among the scenario
        // files.
        QTest::newRow("--check-app")
            << QStringList{"--check-app", "app.lua"} << true << Mode::CheckApp << Time::Virtual
            << QStringList{} << 1 << int(ControlSpec::None);
        QTest::newRow("--print-schema")
            << QStringList{"--print-schema"} << true << Mode::PrintSchema << Time::Virtual
            << QStringList{} << 1 << int(ControlSpec::None);
        QTest::newRow("--print-control-schema")
            << QStringList{"--print-control-schema"} << true << Mode::PrintControlSchema
            << Time::Virtual << QStringList{} << 1 << int(ControlSpec::None);
        // The client's launch says what to play: no control link, virtual time if it can.
        QTest::newRow("--dap") << QStringList{"--dap", "--max-real-time", "30s"} << true
                               << Mode::Debug << Time::Virtual << QStringList{} << 1
                               << int(ControlSpec::None);
        // Debugging also falls back to real time when there is no clock, and is not refused for
        // it.
        QTest::newRow("--dap, no clock extension")
            << QStringList{"--dap", "--no-idle-skip"} << false << Mode::Debug << Time::RealNoClock
            << QStringList{} << 1 << int(ControlSpec::None);
    }

    // Runs one row of accepted_data() and compares each field the table has a column for. QTEST
    // takes the expected value from the column named in its second argument.
    void accepted()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, libraryHasClock);
        const RunCommandLine::Result read = readLine(arguments, libraryHasClock);
        // Must come before the dereference below: a failed QVERIFY2 returns from the test, so an
        // unexpected refusal prints its error text instead of reading an empty result.
        QVERIFY2(read.options, qPrintable(read.error));
        QVERIFY(read.error.isEmpty());
        const RunOptions &options = *read.options;
        QTEST(options.mode, "mode");
        QTEST(options.time, "time");
        QTEST(options.files, "files");
        QTEST(options.jobs, "jobs");
        QTEST(int(options.control.kind), "control");
        // Ties the helper to the field: true for Virtual and false for the three real-time values,
        // whatever the row.
        QCOMPARE(options.virtualTime(), options.time == RunOptions::Time::Virtual);
    }

    // How the terminal starts, and the one notice each way may print.
    void start_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("libraryHasClock");
        QTest::addColumn<bool>("fastStart");
        QTest::addColumn<QStringList>("notices");
        // The start shared by both notices; the rows add the ending that fits the mode,
        // \"starting\" for --serve and \"playing\" for files.
        const QString noClock("emulator-run: the library has no clock extension (EmulSetClock); ");
        // Among these rows this is the one with a fast start: it takes --serve, a clock and no
        // --real-start together.
        QTest::newRow("--serve: played at once")
            << QStringList{"--serve"} << true << true << QStringList{};
        QTest::newRow("--serve --real-start")
            << QStringList{"--serve", "--real-start"} << true << false << QStringList{};
        // The fast start is dropped without refusing the line, and the notice tells the user why
        // the terminal starts slowly.
        QTest::newRow("--serve, no clock extension")
            << QStringList{"--serve"} << false << false
            << QStringList{noClock + "starting in real time"};
        // Real time was asked for, so nothing was lost by having no clock and no notice is due.
        QTest::newRow("--serve --real-start, no clock extension")
            << QStringList{"--serve", "--real-start"} << false << false << QStringList{};
        // Virtual time does not imply a fast start: this run plays in virtual time, yet the flag
        // stays false.
        QTest::newRow("scenario files") << QStringList{"a.yaml"} << true << false << QStringList{};
        QTest::newRow("scenario files, no clock extension")
            << QStringList{"a.yaml"} << false << false
            << QStringList{noClock + "playing in real time"};
        // Silent for the same reason as --real-start above: the user chose what the missing clock
        // would have forced.
        QTest::newRow("scenario files in real time, no clock extension")
            << QStringList{"--real-time", "a.yaml"} << false << false << QStringList{};
    }

    // The notices are compared as a whole list, so an extra notice fails a row just as a missing
    // one does.
    void start()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, libraryHasClock);
        const RunCommandLine::Result read = readLine(arguments, libraryHasClock);
        QVERIFY2(read.options, qPrintable(read.error));
        QTEST(read.options->fastStart, "fastStart");
        QTEST(read.notices, "notices");
    }

    // Each row pins the full text of one refusal, so rewording a message means changing its row.
    // Where a limit is tested, the rest of the line is valid, so that the limit alone can cause
    // the error.
    void refused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("libraryHasClock");
        QTest::addColumn<QString>("error");

        // The three patterns end in the value as the user typed it, filled in through arg() by the
        // rows.
        const QString jobs("-j: expected a number of processes from 1 to 256, found \"%1\"");
        const QString shard("--shard: expected K/N with 1 <= K <= N <= 10000, found \"%1\"");
        const QString guard(
            "--max-real-time: expected a duration such as 600s or 1500ms, found \"%1\"");
        QTest::newRow("nothing to do")
            << QStringList{} << true << "give scenario files to play, or --serve";
        QTest::newRow("--dap with a file")
            << QStringList{"--dap", "a.yaml"} << true
            << "--dap takes no scenario files: the client's launch request names the scenario";
        QTest::newRow("--dap with a time option")
            << QStringList{"--dap", "--real-time"} << true
            << "--dap takes no --real-time: the client's launch request says what to play and how";
        QTest::newRow("--dap with a port link")
            << QStringList{"--com1", "pty", "--dap"} << true
            << "--dap takes no --com1: the client's launch request says what to play and how";
        QTest::newRow("--dap with a bad guard")
            << QStringList{"--dap", "--max-real-time", "0s"} << true << guard.arg("0s");
        QTest::newRow("--serve with a file")
            << QStringList{"--serve", "a.yaml"} << true << "--serve runs no scenario files";
        // Three things are wrong here: a file with --serve, a report with --serve, and zero
        // processes. One message comes back, so the order of the checks is part of what the user
        // sees.
        QTest::newRow("the first wrong thing is named")
            << QStringList{"--serve", "a.yaml", "--junit", "r.xml", "-j", "0"} << true
            << "--serve runs no scenario files";
        QTest::newRow("--serve --junit") << QStringList{"--serve", "--junit", "r.xml"} << true
                                         << "--junit reports scenario files; --serve runs none";
        QTest::newRow("--exit-with-parent in a scenario run")
            << QStringList{"--exit-with-parent", "a.yaml"} << true
            << "--exit-with-parent is for --serve";
        QTest::newRow("--real-start in a scenario run")
            << QStringList{"--real-start", "a.yaml"} << true << "--real-start is for --serve";
        QTest::newRow("--serve --shard") << QStringList{"--serve", "--shard", "1/2"} << true
                                         << "--shard shares scenario files; --serve runs none";
        // K is 1 and would be valid for any N in range, so the refusal can come from N alone. The
        // accepted neighbour is 10000/10000.
        QTest::newRow("--shard N over the limit")
            << QStringList{"--shard", "1/10001", "a.yaml"} << true << shard.arg("1/10001");
        // Both numbers are within the limit; it is their relation that is wrong.
        QTest::newRow("--shard K over N")
            << QStringList{"--shard", "3/2", "a.yaml"} << true << shard.arg("3/2");
        QTest::newRow("--shard K of 0")
            << QStringList{"--shard", "0/2", "a.yaml"} << true << shard.arg("0/2");
        QTest::newRow("--shard, no N")
            << QStringList{"--shard", "2", "a.yaml"} << true << shard.arg("2");
        // A value that begins with a dash is still taken as the value of --shard and quoted back,
        // not treated as an unknown option.
        QTest::newRow("--shard, a sign")
            << QStringList{"--shard", "-1/2", "a.yaml"} << true << shard.arg("-1/2");
        QTest::newRow("-j 0") << QStringList{"-j", "0", "a.yaml"} << true << jobs.arg("0");
        QTest::newRow("-j over the limit")
            << QStringList{"-j", "257", "a.yaml"} << true << jobs.arg("257");
        QTest::newRow("-j negative") << QStringList{"-j", "-3", "a.yaml"} << true << jobs.arg("-3");
        QTest::newRow("-j not a number")
            << QStringList{"-j", "many", "a.yaml"} << true << jobs.arg("many");
        QTest::newRow("both times") << QStringList{"--virtual-time", "--real-time", "a.yaml"}
                                    << true << "--virtual-time and --real-time exclude each other";
        // A well-formed duration is not enough: zero is refused with the same text as a unit that
        // is not known.
        QTest::newRow("a guard of 0s")
            << QStringList{"--max-real-time", "0s", "a.yaml"} << true << guard.arg("0s");
        QTest::newRow("a guard in minutes")
            << QStringList{"--max-real-time", "10min", "a.yaml"} << true << guard.arg("10min");
        QTest::newRow("--virtual-time --serve") << QStringList{"--virtual-time", "--serve"} << true
                                                << "--virtual-time: --serve runs in real time";
        QTest::newRow("--virtual-time with a link")
            << QStringList{"--virtual-time", "--com2", "pty", "a.yaml"} << true
            << "--virtual-time: a port link runs in real time";
        // Virtual time was demanded, so there is no silent fallback to real time as in a run that
        // leaves the choice open.
        QTest::newRow("--virtual-time without the extension")
            << QStringList{"--virtual-time", "a.yaml"} << false
            << "--virtual-time: the library has no clock extension (EmulSetClock)";
        // Turning the control link off leaves --serve as the one thing that -j can clash with.
        QTest::newRow("-j --serve") << QStringList{"-j", "2", "--serve", "--control", "none"}
                                    << true << "-j plays scenario files; --serve runs none";
        // From here to --record, two processes would have to share something that a single process
        // holds, so -j is refused at 2 where it is harmless at 1.
        QTest::newRow("-j with a control link")
            << QStringList{"-j", "2", "--control", "tcp:0", "a.yaml"} << true
            << "-j: a control link drives one terminal, which one process holds";
        QTest::newRow("-j with a port link")
            << QStringList{"-j", "2", "--com1", "pty", "a.yaml"} << true
            << "-j: a port has one link, which one process holds";
        QTest::newRow("-j with --record")
            << QStringList{"-j", "2", "--record", "rec", "a.yaml"} << true
            << "-j: one recording needs one process; drop --record or -j";
        // A fleet: its size, its numbers and its ports, each limit at and just over it (the
        // accepted side is in fleet()).
        const QString count("--terminals: expected a number of terminals from 1 to 1000, "
                            "found \"%1\"");
        const QStringList serve{"--serve"};
        QTest::newRow("--terminals 0")
            << serve + QStringList{"--terminals", "0"} << true << count.arg("0");
        QTest::newRow("--terminals over the limit")
            << serve + QStringList{"--terminals", "1001"} << true << count.arg("1001");
        QTest::newRow("--terminals negative")
            << serve + QStringList{"--terminals", "-1"} << true << count.arg("-1");
        QTest::newRow("--terminals not a number")
            << serve + QStringList{"--terminals", "many"} << true << count.arg("many");
        // Read as a floating-point number this would be 1000, which is within the limit; the count
        // has to be written in plain digits.
        QTest::newRow("--terminals in exponent form")
            << serve + QStringList{"--terminals", "1e3"} << true << count.arg("1e3");
        // Both values are valid by themselves. The repeat is refused instead of letting the last
        // one win.
        QTest::newRow("--terminals twice")
            << serve + QStringList{"--terminals", "2", "--terminals", "3"} << true
            << "--terminals given more than once";
        QTest::newRow("--terminals without --serve")
            << QStringList{"--terminals", "2", "a.yaml"} << true << "--terminals is for --serve";
        QTest::newRow("--first without --terminals")
            << serve + QStringList{"--first", "3"} << true
            << "--first numbers the terminals of --terminals";
        QTest::newRow("--restart without --terminals")
            << serve + QStringList{"--restart"} << true << "--restart is for --terminals";
        QTest::newRow("--first negative")
            << serve + QStringList{"--terminals", "2", "--first", "-1"} << true
            << "--first: expected a number from 0 to 999999, found \"-1\"";
        // A single terminal, so the first number itself is out of range and gets the range
        // message, unlike the next row.
        QTest::newRow("--first past the largest number")
            << serve + QStringList{"--terminals", "1", "--first", "1000000"} << true
            << "--first: expected a number from 0 to 999999, found \"1000000\"";
        // The first number is in range, but two terminals starting at 999999 end at 999999 + 2 - 1
        // = 1000000. The message names the last number because the value typed looks fine.
        QTest::newRow("--first with the last terminal past the largest number")
            << serve + QStringList{"--terminals", "2", "--first", "999999"} << true
            << "--first 999999: the last of 2 terminals would be number 1000000, past 999999";
        QTest::newRow("a port per terminal without --terminals")
            << serve + QStringList{"--com1", "tcp:5000+"} << true
            << "--com1: a port per terminal (tcp:127.0.0.1:5000+) is for --serve --terminals";
        QTest::newRow("a control port per terminal without --terminals")
            << serve + QStringList{"--control", "tcp:6000+"} << true
            << "--control: a port per terminal (tcp:PORT+) is for --serve --terminals";
        // Port 0 asks for any free port, so there is no base to add a terminal's number to.
        QTest::newRow("a control port per terminal from 0")
            << serve + QStringList{"--terminals", "2", "--control=tcp:0+"} << true
            << "--control: a port per terminal is tcp:PORT+ with a PORT from 1";
        // A terminal's port is the base plus its number, counted from 1 by default: 64536 + 1000 =
        // 65536, one too many. fleet_data() accepts the same fleet from 64535.
        QTest::newRow("a port per terminal past 65535")
            << serve + QStringList{"--terminals", "1000", "--com1", "tcp:64536+"} << true
            << "--com1: tcp:127.0.0.1:64536+ would give terminal 1000 TCP port 65536, past 65535";
        // Ten terminals from number 6 end at 15, and 65521 + 15 = 65536. The number counts here,
        // not the position: the tenth terminal by position would still fit, at 65531.
        QTest::newRow("a control port per terminal past 65535")
            << serve + QStringList{"--terminals", "10", "--first", "6", "--control", "tcp:65521+"}
            << true
            << "--control: tcp:127.0.0.1:65521+ would give terminal 15 TCP port 65536, "
               "past 65535";
        // A fixed port without the plus sign can serve one terminal; a second one would find it
        // taken.
        QTest::newRow("every terminal on one port")
            << serve + QStringList{"--terminals", "2", "--com2", "tcp:5000"} << true
            << "--com2: every terminal would take TCP port 5000; give tcp:5000+ for a port per "
               "terminal, or tcp:0 for any free one";
        // The ranges overlap across terminals: --com2 of terminal 1 is 5002 + 1 = 5003, and --com1
        // of terminal 3 is 5000 + 3 = 5003. With two terminals these bases would not meet.
        QTest::newRow("two terminals on one port")
            << serve + QStringList{"--terminals", "3", "--com1", "tcp:5000+", "--com2", "tcp:5002+"}
            << true
            << "--com1: terminal 1's --com2 and terminal 3's --com1 would both take TCP port 5003";
        // Control ports are checked against the port links as well: 7000 + 1 and 6999 + 2 are both
        // 7001.
        QTest::newRow("a terminal's control on another's port")
            << serve +
                   QStringList{"--terminals", "2", "--int", "tcp:7000+", "--control", "tcp:6999+"}
            << true
            << "--control: terminal 1's --int and terminal 2's --control would both take TCP "
               "port 7001";
        QTest::newRow("coverage of a fleet")
            << serve + QStringList{"--terminals", "2", "--coverage", "c.info"} << true
            << "--coverage: not with --terminals (each terminal is a process of its own; cover "
               "one --serve)";
        QTest::newRow("one serial port for two terminals")
            << serve + QStringList{"--terminals", "2", "--com1", "serial:/dev/ttyS0"} << true
            << "--com1: one serial port cannot serve 2 terminals";
        QTest::newRow("one control socket for two terminals")
            << serve + QStringList{"--terminals", "2", "--control", "unix:/tmp/c"} << true
            << "--control: one socket cannot serve 2 terminals; without --control each has a "
               "socket in its own instance folder";
        QTest::newRow("--check without files")
            << QStringList{"--check"} << true << "--check: give scenario files to check";
        QTest::newRow("--check --serve")
            << QStringList{"--check", "--serve"} << true << "--check takes no --serve";
        QTest::newRow("--check -j")
            << QStringList{"--check", "-j", "2", "a.yaml"} << true << "--check takes no -j";
        QTest::newRow("--check --junit") << QStringList{"--check", "--junit", "r.xml", "a.yaml"}
                                         << true << "--check takes no --junit";
        QTest::newRow("--check, a port link") << QStringList{"--check", "--com1", "pty", "a.yaml"}
                                              << true << "--check takes no --com1";
        // The share is validated in the read-only mode too, with the same message as in a run.
        QTest::newRow("--check, a bad share")
            << QStringList{"--check", "--shard", "3/2", "a.yaml"} << true << shard.arg("3/2");
        QTest::newRow("--check-app, empty")
            << QStringList{"--check-app", ""} << true << "--check-app: empty file name";
        QTest::newRow("--check-app with a scenario")
            << QStringList{"--check-app", "app.lua", "a.yaml"} << true
            << "--check-app takes no scenario files";
        QTest::newRow("--check-app --shard")
            << QStringList{"--check-app", "app.lua", "--shard", "1/2"} << true
            << "--check-app takes no --shard";
        QTest::newRow("--print-schema with a file")
            << QStringList{"--print-schema", "a.yaml"} << true
            << "--print-schema takes no scenario files";
        // With two such modes on one line, the schema mode is the one that speaks and --check is
        // the option it turns down.
        QTest::newRow("two read-only modes") << QStringList{"--check", "--print-schema"} << true
                                             << "--print-schema takes no --check";
        // Here --serve stands first, yet the message is still the schema mode's: what decides is
        // the mode, not the position on the line.
        QTest::newRow("--print-control-schema --serve")
            << QStringList{"--serve", "--print-control-schema"} << true
            << "--print-control-schema takes no --serve";
    }

    // A refusal carries no options, exit status 2 and the error text, and all three are checked
    // for each row.
    void refused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, libraryHasClock);
        const RunCommandLine::Result read = readLine(arguments, libraryHasClock);
        QVERIFY(!read.options);
        QCOMPARE(read.status, 2);
        QTEST(read.error, "error");
    }

    // The accepted side of the fleet limits. Several rows differ by one from a refused row in
    // refused_data(), so a limit that moves by one fails on one side or the other.
    void fleet_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("terminals");
        QTest::addColumn<int>("first");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<bool>("controlPerTerminal");
        const QStringList serve{"--serve"};
        // Even a single terminal counts as a fleet once --terminals is given, and numbering starts
        // at 1 unless --first says otherwise.
        QTest::newRow("one terminal")
            << serve + QStringList{"--terminals", "1"} << 1 << 1 << false << false;
        QTest::newRow("one terminal on a port of its own")
            << serve + QStringList{"--terminals", "1", "--com1", "tcp:5000"} << 1 << 1 << false
            << false;
        // The highest port is 64535 + 1000 = 65535, the last valid TCP port.
        QTest::newRow("the most terminals, the last on port 65535")
            << serve + QStringList{"--terminals", "1000", "--com1", "tcp:64535+"} << 1000 << 1
            << false << false;
        QTest::newRow("numbered from 0")
            << serve + QStringList{"--terminals", "2", "--first", "0", "--restart"} << 2 << 0
            << true << false;
        // Two terminals from 999998 end at 999999, exactly the largest number.
        QTest::newRow("the last at the largest number")
            << serve + QStringList{"--terminals", "2", "--first", "999998"} << 2 << 999998 << false
            << false;
        // Three terminals use 5001 to 5003 for --com1 and 5004 to 5006 for --com2. The ranges
        // touch without sharing a port; a --com2 base one lower would collide at 5003.
        QTest::newRow("ports side by side")
            << serve + QStringList{"--terminals", "3", "--com1", "tcp:5000+", "--com2", "tcp:5003+"}
            << 3 << 1 << false << false;
        // Port 0 may repeat across terminals because each gets some free port. The flag is true
        // for the plus sign on --control; a plus sign on a port link, as in the rows above, leaves
        // it false.
        QTest::newRow("any free ports, a control port each")
            << serve + QStringList{"--terminals", "4", "--com1", "tcp:0", "--control", "tcp:6000+"}
            << 4 << 1 << false << true;
    }

    // The library is taken to have a clock, which is readLine()'s default. The mode is the same
    // for all rows, so it is checked here and has no column.
    void fleet()
    {
        QFETCH(QStringList, arguments);
        const RunCommandLine::Result read = readLine(arguments);
        QVERIFY2(read.options, qPrintable(read.error));
        QCOMPARE(int(read.options->mode), int(RunOptions::Mode::Fleet));
        QTEST(read.options->fleet.terminals, "terminals");
        QTEST(read.options->fleet.first, "first");
        QTEST(read.options->fleet.restart, "restart");
        QTEST(read.options->fleet.controlPerTerminal, "controlPerTerminal");
    }

    // What each terminal of a fleet gets.
    void terminalPorts()
    {
        // The structures are filled by hand, so this tests the per-terminal step without the
        // command-line reader or its checks.
        LinkSpec perTerminal;
        perTerminal.kind = LinkKind::Tcp;
        perTerminal.address = QStringLiteral("::1");
        perTerminal.tcpPort = 5000;
        perTerminal.perTerminal = true;
        LinkSpec pty;
        pty.kind = LinkKind::Pty;
        FleetPorts ports;
        ports.links.links = {perTerminal, pty, LinkSpec{}};
        ports.links.recordDirectory = QStringLiteral("/rec");
        ports.control.kind = ControlSpec::Tcp;
        ports.control.address = QStringLiteral("127.0.0.1");
        ports.control.port = 6000;
        ports.controlPerTerminal = true;
        // Terminal number 7 makes the shift easy to see in the results: 5000 becomes 5007 and 6000
        // becomes 6007.
        const LinkOptions links = terminalLinks(ports, 7);
        // An IPv6 address needs the brackets, or its colons could not be told from the one before
        // the port.
        QCOMPARE(linkText(links.links[0]), QString("tcp:[::1]:5007"));
        QCOMPARE(linkText(links.links[1]), QString("pty"));
        QCOMPARE(linkText(links.links[2]), QString("none"));
        // Each terminal records into a subfolder named after its number, so recordings of one
        // fleet do not overwrite each other.
        QCOMPARE(links.recordDirectory, QString("/rec/7"));
        QCOMPARE(controlLinkText(terminalControl(ports, 7)), QString("tcp:127.0.0.1:6007"));
        // With the flag off the port must pass through unchanged: 0 stays 0 and still means any
        // free port, where adding the number would give port 7.
        ports.controlPerTerminal = false;
        ports.control.port = 0;
        QCOMPARE(controlLinkText(terminalControl(ports, 7)), QString("tcp:127.0.0.1:0"));
        ports.control.kind = ControlSpec::None;
        QCOMPARE(controlLinkText(terminalControl(ports, 7)), QString("none"));
        // Default has no text of its own and gives an empty string, which keeps it apart from
        // None, written as \"none\".
        ports.control.kind = ControlSpec::Default;
        QCOMPARE(controlLinkText(terminalControl(ports, 7)), QString());
        // Each text reads back as the link it stands for.
        for (const LinkSpec &link : links.links)
            QCOMPARE(parseLink(linkText(link), nullptr), link);
    }

    // What the shared command line refuses or answers itself: its text is printed by it.
    void sharedCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        // Asking for help is no error, hence status 0, but there are still no options, so a caller
        // must look at the options before it runs anything.
        QTest::newRow("--help") << QStringList{"--help"} << 0;
        QTest::newRow("an unknown option") << QStringList{"--fast", "a.yaml"} << 2;
        QTest::newRow("a bad link") << QStringList{"--com1", "carrier-pigeon", "a.yaml"} << 2;
        QTest::newRow("a bad control link") << QStringList{"--control", "carrier", "a.yaml"} << 2;
    }

    // Leaves the error text unchecked and compares the exit status alone, as the message has
    // already been printed elsewhere.
    void sharedCommandLine()
    {
        QFETCH(QStringList, arguments);
        const RunCommandLine::Result read = readLine(arguments);
        QVERIFY(!read.options);
        QTEST(read.status, "status");
    }

    // Workers are told the time mode and the real-time guard explicitly, so that they do not have
    // to work out either again.
    void timeOptionsHandedToWorkers()
    {
        // No time option is given, yet the worker arguments below name --virtual-time: it is the
        // outcome that is handed on, not the user's words.
        const RunCommandLine::Result virtualRun =
            readLine({"-j", "4", "--max-real-time", "1500ms", "a.yaml"});
        QVERIFY(virtualRun.options);
        QCOMPARE(virtualRun.options->maxRealTime.count(), 1500);
        // 1500 ms is not a whole number of seconds, so it stays in milliseconds; writing it in
        // seconds would lose half a second.
        QCOMPARE(virtualRun.options->workerArguments(),
                 QStringList({"--virtual-time", "--max-real-time", "1500ms"}));
        const RunCommandLine::Result realRun = readLine({"-j", "4", "--real-time", "a.yaml"});
        QVERIFY(realRun.options);
        // The guard has a default of 600000 ms, which is passed on in the shorter form as 600s.
        QCOMPARE(realRun.options->maxRealTime.count(), 600000);
        QCOMPARE(realRun.options->workerArguments(),
                 QStringList({"--real-time", "--max-real-time", "600s"}));
    }

    void timeLines_data()
    {
        QTest::addColumn<RunOptions::Time>("time");
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("line");
        // The zone UTC0 is shown as plain UTC, while the zone in the next row is shown exactly as
        // it was set.
        QTest::newRow("virtual, the default zone")
            << RunOptions::Time::Virtual << QByteArray("UTC0")
            << "Time: virtual (1 ms per tick; time zone UTC)";
        QTest::newRow("virtual, a zone west of UTC")
            << RunOptions::Time::Virtual << QByteArray("America/Sao_Paulo")
            << "Time: virtual (1 ms per tick; time zone America/Sao_Paulo)";
        // The real-time lines name the reason for real time and leave the zone out.
        QTest::newRow("linked") << RunOptions::Time::RealLinked << QByteArray("UTC0")
                                << "Time: real (port links follow the machine's clock)";
        QTest::newRow("chosen") << RunOptions::Time::RealChosen << QByteArray("UTC0")
                                << "Time: real (--real-time)";
        QTest::newRow("no clock") << RunOptions::Time::RealNoClock << QByteArray("UTC0")
                                  << "Time: real (the library has no clock extension)";
    }

    // The zone reaches timeLine() through the TZ variable of the process, so the test has to
    // change it and put it back for the tests that follow.
    void timeLines()
    {
        QFETCH(RunOptions::Time, time);
        QFETCH(QByteArray, zone);
        const QByteArray saved = qgetenv("TZ");
        // qgetenv() gives an empty value both for a variable that is unset and for one set to
        // nothing, so this flag is needed to restore the right one of the two.
        const bool wasSet = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", zone);
        RunOptions options;
        options.time = time;
        // The line is kept and compared after TZ is restored. A failing QTEST returns at once, and
        // done earlier it would leave the changed zone behind.
        const QString line = timeLine(options);
        if (wasSet)
            qputenv("TZ", saved);
        else
            qunsetenv("TZ");
        QTEST(line, "line");
    }

    // The JUnit file is opened before the run, so that a report that cannot be written
    // fails it at once.
    void junitFile()
    {
        // The folder and what is in it are removed when the object goes out of scope, also when a
        // check fails midway.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString report = dir.filePath("report.xml");
        const RunCommandLine::Result written = readLine({"--junit", report, "a.yaml"});
        QVERIFY(written.options);
        QCOMPARE(written.options->junit, report);
        // Nothing has been played at this point, so reading the command line is what created the
        // file.
        QVERIFY(QFileInfo(report).isFile());

        // The folder \"no\" does not exist, so the file cannot be opened whatever the user's
        // rights are.
        const QString missing = dir.filePath("no/such.xml");
        const RunCommandLine::Result refused = readLine({"--junit", missing, "a.yaml"});
        QVERIFY(!refused.options);
        QCOMPARE(refused.status, 2);
        // Compares the start alone, because the reason after the colon comes from the system and
        // can differ between platforms.
        QVERIFY2(
            refused.error.startsWith(QStringLiteral("--junit: cannot write \"%1\": ").arg(missing)),
            qPrintable(refused.error));
        QVERIFY(!QFileInfo::exists(missing));
    }
};

// Starts the tests with a core application and no GUI, so no display is needed. The moc include
// after it is required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(RunOptionsTest)
#include "tst_runoptions.moc"
