// 7. emulator-run: start of the program to its first snapshot, against the start of
// `emulator --version`, both with the real library (median over runs, side by side); and a
// scenario of 1000 steps that need no waiting, played over the real library at the real
// refresh rate: ticks per step.
#include "benchutil.h"
#include "player.h"
#include "scenario.h"
#include "tickcounter.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program.
extern char **environ;

namespace
{

// Starts argv[0], which must be a path because posix_spawn does not search PATH, and returns
// without waiting; the caller must reap the pid.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string> &extraEnv)
{
    std::vector<std::string> env = extraEnv;
    // An inherited LD_LIBRARY_PATH is dropped, so the child sees only the one in extraEnv, or
    // none, and the caller's shell cannot choose its library.
    for (char **e = environ; *e; ++e)
        if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0)
            env.emplace_back(*e);
    // The pointers are taken only once env is complete: a vector that grows moves its strings, and
    // pointers into them would dangle.
    std::vector<char *> envp, args;
    for (std::string &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    for (std::string &s : argv)
        args.push_back(s.data());
    args.push_back(nullptr);
    // Their output would only mix with the table's rows.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, 0 on success.
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        std::fprintf(stderr, "bench_runner: cannot start %s\n", args[0]);
        std::exit(2);
    }
    return pid;
}

// Seconds from spawning emulator-run --serve to its first GetTerminalData.
double runnerToFirstSnapshot(const std::string &counter)
{
    // The last run's file goes first, so that a count left in it cannot end the wait below at
    // once.
    std::remove(counter.c_str());
    bench::TickCount *ticks = bench::mapTickCounter(counter.c_str());
    const auto start = bench::Clock::now();
    const pid_t pid = spawn({RUNNER_PATH, "--serve"},
                            {"LD_LIBRARY_PATH=" SHIM_DIR, "BENCH_REAL_EMUL=" REAL_EMUL_PATH,
                             "BENCH_TICK_COUNTER=" + counter});
    // The child counts through the same file; polling every 50 us adds little to a start measured
    // in milliseconds.
    while (ticks->load() == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Read before the kill, so the runner's shutdown is not counted.
    const double seconds = bench::secondsSince(start);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seconds;
}

// Seconds from spawning emulator --version to its exit.
double emulatorVersion()
{
    const auto start = bench::Clock::now();
    const pid_t pid = spawn({EMULATOR_PATH, "--version"}, {});
    int status = 0;
    ::waitpid(pid, &status, 0);
    return bench::secondsSince(start);
}

QByteArray noWaitScenario(int cycles)
{
    QByteArray text = "timeout: 120s\nsteps:\n  - expect: {lamp: {online: on}, within: 5s}\n";
    for (int i = 0; i < cycles; ++i)
        text += "  - type: a\n"
                "  - key: Escape\n"
                "  - send: {port: com1, text: OUT 1 ON}\n"
                "  - expect: {lamp: {out1: on}, port: {com1: {equals: OK}}}\n"
                "  - expect: {display: {line: 3, equals: \"\"}}\n";
    return text;
}

} // namespace

int main(int argc, char *argv[])
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
    const std::string counter = "/tmp/bench_runner_ticks_" + std::to_string(::getpid());

    // Warm-up: both programs once, so that neither pays for a cold page cache.
    runnerToFirstSnapshot(counter);
    emulatorVersion();
    std::vector<double> runner, version;
    // The two programs take turns, so a drift in the machine's load falls on both medians.
    for (int i = 0; i < runs; ++i) {
        runner.push_back(runnerToFirstSnapshot(counter));
        version.push_back(emulatorVersion());
    }
    std::remove(counter.c_str());
    const double r = bench::median(runner) * 1000;
    const double v = bench::median(version) * 1000;
    const std::string label = "7 emulator-run start";
    bench::row(label,
               "emulator --version, start to exit, ms (median of " + std::to_string(runs) + ")",
               bench::format("%.1f", v));
    bench::row(label,
               "emulator-run --serve, start to first snapshot, ms (median of " +
                   std::to_string(runs) + ")",
               bench::format("%.1f", r));
    bench::row(label, "first snapshot / emulator --version", bench::format("%.2fx", r / v),
               "<= 1.5x", bench::metText(r / v <= 1.5));

    QCoreApplication app(argc, argv);
    // The row text below spells out x 200, so it must change with this number.
    const int cycles = 200;
    ParsedScenario parsed = parseScenario(QStringLiteral("bench.yaml"), noWaitScenario(cycles));
    if (!parsed.scenario) {
        std::fprintf(stderr, "bench_runner: %s\n", qPrintable(parsed.errors.join(u'\n')));
        return 2;
    }
    Player player;
    // Stays -1 until the first tick that ends past step 0, the wait for online; the ticks spent
    // waiting are thus left out.
    qint64 firstTick = -1;
    player.setAfterTick([&] {
        if (firstTick < 0 && player.currentStep() >= 1)
            firstTick = player.ticks();
    });
    QObject::connect(&player, &Player::finished, &app, &QCoreApplication::quit);
    const auto start = bench::Clock::now();
    player.play(*parsed.scenario);
    QCoreApplication::exec();
    // A failed scenario still gives a row with NO, so the table shows it.
    if (player.outcome() != Player::Outcome::Passed) {
        std::fprintf(stderr, "%s", qPrintable(player.report()));
        bench::row("7 no-wait scenario", "the scenario failed", "-", "-", "NO");
        return 1;
    }
    // Unlike the tick count, this time includes the wait for online.
    const double seconds = bench::secondsSince(start);
    // The online step is not counted: 200 cycles give 1000 steps. If the first of them ran in tick
    // 40 and the last in tick 539, that is 539 - 40 + 1 = 500 ticks, 0.500 per step.
    const int steps = cycles * 5;
    // The ticks from the one where the first of the steps ran to the last, both counted.
    const qint64 ticks = player.ticks() - firstTick + 1;
    const double perStep = static_cast<double>(ticks) / steps;
    const std::string label2 = "7 no-wait scenario";
    bench::row(label2, "steps (type, key, send, 2 expects that hold, x 200), ticks, s in all",
               std::to_string(steps) + ", " + std::to_string(ticks) + ", " +
                   bench::format("%.2f", seconds));
    // The cast keeps the fraction, which integer division would drop.
    bench::row(label2, "steps per tick", bench::format("%.2f", steps / static_cast<double>(ticks)));
    bench::row(label2, "ticks per step", bench::format("%.3f", perStep), "<= 1",
               bench::metText(perStep <= 1.0));
    return 0;
}
