// The CPU time one library call spends running its application. This is real work on the
// caller's thread, never the terminal's clock (clock.h), which tests and virtual time move
// at will: a budget of time must hold whatever time the terminal is shown.
#ifndef EMUL_CALLTIME_H
#define EMUL_CALLTIME_H

#include <chrono>

namespace emul
{

// Reading the thread's CPU clock is a system call (about 6 us measured on a virtual
// machine), too dear for every check. spent() reads a coarse monotonic clock (about 20 ns,
// 4 ms steps on Linux) instead, and the CPU clock only when the wall time alone could have
// used the limit: a thread uses at most as much CPU time as passes on the wall. A call that
// ends within the first look-up interval never reads the CPU clock; its wall time up to the
// first CPU reading counts as CPU time (an upper bound).
class CallTime
{
public:
    using Duration = std::chrono::nanoseconds;

    // Where the time is read: the system's clocks, or a test's.
    struct Clocks {
        Duration (*coarseNow)();    // monotonic, cheap to read, in coarse steps
        Duration (*coarseStep)();   // how far coarseNow can lag behind the moment
        Duration (*threadCpuNow)(); // the calling thread's CPU time
    };
    static Clocks systemClocks();

    explicit CallTime(Duration limit, Clocks clocks = systemClocks())
        : limit_(limit), clocks_(clocks)
    {
    }

    // A library call begins.
    void start();
    // Whether the call has used its limit, or would with ahead more CPU time (work about to
    // be done that cannot be looked at while it runs); once true it stays true until the
    // next start.
    bool spent(Duration ahead = Duration::zero());
    // Wall time since start (coarse), less the time suspended; for sharing the call out, not
    // for ending it.
    Duration elapsed() const;
    // The call waits (a debugger stopped the application): neither the wall time nor the
    // thread's CPU time until resume() counts. Calls of suspend() and resume() alternate.
    void suspend();
    void resume();
    Duration limit() const { return limit_; }

private:
    Duration limit_;
    Clocks clocks_;
    Duration wallStart_{};
    Duration nextLook_{};
    Duration cpuBase_{};
    // CPU time spent suspended since start, and where the suspension began.
    Duration cpuSuspended_{};
    Duration suspendedWall_{};
    Duration suspendedCpu_{};
    bool cpuKnown_ = false;
    bool spent_ = false;
};

} // namespace emul

#endif // EMUL_CALLTIME_H
