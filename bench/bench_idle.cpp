// 2. Idle load of the running program: the unchanged emulator with the real library, its
// ticks counted by the shim, against bench_baretimer, all running side by side for the
// same ten seconds. CPU time is each whole process's, read through its CPU clock (Linux).
#include "benchutil.h"
#include "tickcounter.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts several programs as child processes, lets them settle, samples each one's tick counter
// and CPU clock twice, and turns the differences into ticks per second and CPU share. Each child
// counts into its own file, which this process maps too, so reading a count needs no message
// between them. The order matters: all children are started before the first sample, and both
// samples are taken before any child is reaped. The ratios at the end rely on the position of each
// run in the list.
extern char **environ;

namespace
{

// Holds the parent's handles to one child. The CPU clock belongs to the pid, so it must be read
// before the child is waited for.
struct Process {
    pid_t pid = -1;
    bench::TickCount *ticks = nullptr;
    clockid_t cpu{};
};

// Running totals, meaningful only as the difference between two samples of the same process.
struct Sample {
    std::uint64_t ticks = 0;
    double cpuSeconds = 0;
};

Process start(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
              const std::string &counterPath)
{
    // The extra entries go in ahead of the inherited ones. Nothing removes a duplicate name, so
    // both entries reach the child.
    std::vector<std::string> env = extraEnv;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    // These arrays hold pointers into the strings of env and argvCopy, so neither vector may
    // change between here and the spawn.
    std::vector<char *> envp, args;
    for (std::string &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (std::string &s : argvCopy)
        args.push_back(s.data());
    args.push_back(nullptr);

    Process p;
    // The old file must go before the mapping: removed afterwards, the path would no longer lead
    // the child to the file mapped here.
    std::remove(counterPath.c_str());
    p.ticks = bench::mapTickCounter(counterPath.c_str());
    // A failed mapping short-circuits, so no child is started without a counter. posix_spawn does
    // not search PATH, so args[0] has to be a usable path.
    if (p.ticks == nullptr ||
        posix_spawn(&p.pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
        std::fprintf(stderr, "bench_idle: cannot start %s\n", args[0]);
        std::exit(2);
    }
    if (clock_getcpuclockid(p.pid, &p.cpu) != 0) {
        std::fprintf(stderr, "bench_idle: no CPU clock for %s\n", args[0]);
        std::exit(2);
    }
    return p;
}

Sample sample(const Process &p)
{
    timespec t{};
    clock_gettime(p.cpu, &t);
    return {p.ticks->load(), static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9};
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_idle LABEL [SECONDS [--record-scenario]]\n");
        return 2;
    }
    const std::string label = argv[1];
    // The panel recording its session as a scenario, against the same panel not recording.
    const bool recording = argc > 3 && std::string(argv[3]) == "--record-scenario";
    // Has to happen before the first start(), which copies this process's environment for the
    // child.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    const std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    const std::string stamp = std::to_string(getpid());
    // The same name gives the same path within one run, which keeps the path passed to a child
    // equal to its counterPath; the pid keeps concurrent benchmarks apart.
    const auto counter = [&](const char *who) { return dir + "/bench_idle_" + who + "_" + stamp; };

    // The measured pair, and two more that tell where the difference comes from: the same
    // program over a library that does the least a library can, and the bare timer in a
    // widgets program with an empty window.
    struct Run {
        const char *figure;
        std::vector<std::string> argv, env;
        std::string counterPath;
        Process process = {};
        Sample first = {};
        Sample last = {};
    };
    const std::string shimEnv = std::string("LD_LIBRARY_PATH=") + SHIM_DIR;
    std::vector<Run> runs = {
        {"bare timer (QCoreApplication)", {BARETIMER_PATH, counter("bare")}, {}, counter("bare")},
        {"emulator + real library",
         {EMULATOR_PATH},
         {shimEnv, std::string("BENCH_REAL_EMUL=") + REAL_EMUL_PATH,
          "BENCH_TICK_COUNTER=" + counter("program")},
         counter("program")},
        {"info: emulator + benchmark stand-in library",
         {EMULATOR_PATH},
         {shimEnv, std::string("BENCH_REAL_EMUL=") + BENCH_STANDIN_PATH,
          "BENCH_TICK_COUNTER=" + counter("standin")},
         counter("standin")},
        {"info: bare timer + empty window (QApplication)",
         {BARETIMER_PATH, counter("gui"), "--gui"},
         {},
         counter("gui")},
    };
    const std::string scenario = dir + "/bench_idle_scenario_" + stamp + ".yaml";
    if (recording) {
        // Both entries are copies, taken before any process runs, and still share one counter path
        // until the second gets its own below.
        runs = {runs[1], runs[1]};
        runs[0].figure = "emulator + real library, not recording";
        runs[1].figure = "emulator + real library, --record-scenario";
        runs[1].argv = {EMULATOR_PATH, "--record-scenario", scenario};
        runs[1].counterPath = counter("recording");
        // Replaces the last environment entry, so the tick counter must stay last in the list
        // above.
        runs[1].env.back() = "BENCH_TICK_COUNTER=" + runs[1].counterPath;
    }
    for (Run &r : runs)
        r.process = start(r.argv, r.env, r.counterPath);

    // Start-up (fonts, the first paints, the terminal going online after a second) is not
    // idle: the window opens after a few seconds.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Both sampling loops visit the runs in the same order, so each process's own interval stays
    // close to the shared elapsed time.
    for (Run &r : runs)
        r.first = sample(r.process);
    const auto begin = bench::Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (Run &r : runs)
        r.last = sample(r.process);
    const double elapsed = bench::secondsSince(begin);

    bool alive = true;
    for (Run &r : runs) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 only while the child is still running.
        alive = alive && waitpid(r.process.pid, &status, WNOHANG) == 0;
        kill(r.process.pid, SIGTERM);
        waitpid(r.process.pid, &status, 0);
        std::remove(r.counterPath.c_str());
        alive = alive && r.last.ticks > r.first.ticks;
    }
    if (!alive) {
        std::fprintf(stderr, "bench_idle: a process ended early or never ticked\n");
        return 1;
    }

    std::remove(scenario.c_str());
    const std::string name = (recording ? "12 scenario recording, " : "2 idle load, ") + label;
    std::vector<double> rates, cpus;
    for (const Run &r : runs) {
        // The check above ensured that last exceeds first, so the unsigned difference cannot wrap.
        // For example, 9,800 ticks and 0.3 CPU seconds over 10 s give 980 ticks/s and 3.00%.
        rates.push_back((r.last.ticks - r.first.ticks) / elapsed);
        cpus.push_back((r.last.cpuSeconds - r.first.cpuSeconds) / elapsed);
        bench::row(name,
                   std::string(r.figure) + ": ticks/s, CPU % of a core over " +
                       bench::format("%.0f s", elapsed),
                   bench::format("%.0f", rates.back()) + ", " +
                       bench::format("%.2f%%", cpus.back() * 100));
    }
    if (recording) {
        bench::row(name, "tick rate, recording / not", bench::format("%.3fx", rates[1] / rates[0]),
                   ">= 0.95x", bench::metText(rates[1] >= 0.95 * rates[0]));
        bench::row(name, "CPU, recording / not", bench::format("%.2fx", cpus[1] / cpus[0]),
                   "<= 1.1x", bench::metText(cpus[1] <= 1.1 * cpus[0]));
        return 0;
    }
    // Only runs 0 and 1 are judged; the two info runs are just printed. With 1,000 ticks/s bare
    // and 960 in the emulator, the ratio 0.960x meets the goal.
    bench::row(name, "tick rate, emulator / bare", bench::format("%.3fx", rates[1] / rates[0]),
               ">= 0.95x", bench::metText(rates[1] >= 0.95 * rates[0]));
    bench::row(name, "CPU, emulator / bare", bench::format("%.2fx", cpus[1] / cpus[0]), "<= 1.2x",
               bench::metText(cpus[1] <= 1.2 * cpus[0]));
    return 0;
}
