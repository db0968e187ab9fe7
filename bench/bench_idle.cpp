// 2. Idle load of the running program: the unchanged emulator with the real library, its
// ticks counted by the shim, against bench_baretimer, both running side by side for the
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

extern char **environ;

namespace
{

struct Process {
    pid_t pid = -1;
    bench::TickCount *ticks = nullptr;
    clockid_t cpu{};
};

struct Sample {
    std::uint64_t ticks = 0;
    double cpuSeconds = 0;
};

Process start(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
              const std::string &counterPath)
{
    std::vector<std::string> env = extraEnv;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    std::vector<char *> envp, args;
    for (std::string &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (std::string &s : argvCopy)
        args.push_back(s.data());
    args.push_back(nullptr);

    Process p;
    std::remove(counterPath.c_str());
    p.ticks = bench::mapTickCounter(counterPath.c_str());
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
        std::fprintf(stderr, "usage: bench_idle LABEL [SECONDS]\n");
        return 2;
    }
    const std::string label = argv[1];
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    const std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    const std::string stamp = std::to_string(getpid());
    const std::string programCounter = dir + "/bench_idle_program_" + stamp;
    const std::string bareCounter = dir + "/bench_idle_bare_" + stamp;

    Process program = start({EMULATOR_PATH},
                            {std::string("LD_LIBRARY_PATH=") + SHIM_DIR,
                             std::string("BENCH_REAL_EMUL=") + REAL_EMUL_PATH,
                             "BENCH_TICK_COUNTER=" + programCounter},
                            programCounter);
    Process bare = start({BARETIMER_PATH, bareCounter}, {}, bareCounter);

    // Start-up (fonts, the first paints, the terminal going online after a second) is not
    // idle: the window opens after a few seconds.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Sample program0 = sample(program), bare0 = sample(bare);
    const auto begin = bench::Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Sample program1 = sample(program), bare1 = sample(bare);
    const double elapsed = bench::secondsSince(begin);

    int status = 0;
    bool alive = true;
    for (Process *p : {&program, &bare}) {
        alive = alive && waitpid(p->pid, &status, WNOHANG) == 0;
        kill(p->pid, SIGTERM);
        waitpid(p->pid, &status, 0);
    }
    std::remove(programCounter.c_str());
    std::remove(bareCounter.c_str());
    if (!alive || program1.ticks == program0.ticks || bare1.ticks == bare0.ticks) {
        std::fprintf(stderr, "bench_idle: a process ended early or never ticked\n");
        return 1;
    }

    const double programRate = (program1.ticks - program0.ticks) / elapsed;
    const double bareRate = (bare1.ticks - bare0.ticks) / elapsed;
    const double programCpu = (program1.cpuSeconds - program0.cpuSeconds) / elapsed;
    const double bareCpu = (bare1.cpuSeconds - bare0.cpuSeconds) / elapsed;
    const std::string name = "2 idle load, " + label;
    const std::string span = bench::format("%.0f s", elapsed);
    bench::row(name, "bare timer: ticks/s, CPU % of a core over " + span,
               bench::format("%.0f", bareRate) + ", " + bench::format("%.1f%%", bareCpu * 100));
    bench::row(name, "emulator + real library: ticks/s, CPU %",
               bench::format("%.0f", programRate) + ", " +
                   bench::format("%.1f%%", programCpu * 100));
    bench::row(name, "tick rate, program / bare", bench::format("%.3fx", programRate / bareRate),
               ">= 0.95x", bench::metText(programRate >= 0.95 * bareRate));
    bench::row(name, "CPU, program / bare", bench::format("%.2fx", programCpu / bareCpu), "<= 1.2x",
               bench::metText(programCpu <= 1.2 * bareCpu));
    return 0;
}
