#include "calltime.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace emul
{
namespace
{

using Duration = CallTime::Duration;

// The first CPU reading of a call: calls that end sooner never make one.
constexpr Duration FirstLook = std::chrono::milliseconds(8);

#if defined(_WIN32)
Duration coarseNow()
{
    return std::chrono::milliseconds(GetTickCount64());
}

Duration coarseStep()
{
    return std::chrono::milliseconds(16);
}

Duration threadCpuNow()
{
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME &t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return Duration((ticks(kernel) + ticks(user)) * 100); // 100 ns units
}
#else
Duration fromTimespec(const timespec &t)
{
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

Duration coarseNow()
{
    timespec now{};
#if defined(CLOCK_MONOTONIC_COARSE)
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
    clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return fromTimespec(now);
}

// How far the coarse clock can lag: one of its steps.
Duration coarseStep()
{
    static const Duration step = [] {
        timespec resolution{};
#if defined(CLOCK_MONOTONIC_COARSE)
        clock_getres(CLOCK_MONOTONIC_COARSE, &resolution);
#else
        clock_getres(CLOCK_MONOTONIC, &resolution);
#endif
        return fromTimespec(resolution);
    }();
    return step;
}

Duration threadCpuNow()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return fromTimespec(now);
}
#endif

} // namespace

CallTime::Clocks CallTime::systemClocks()
{
    return {coarseNow, coarseStep, threadCpuNow};
}

void CallTime::start()
{
    wallStart_ = clocks_.coarseNow();
    nextLook_ = wallStart_ + FirstLook;
    cpuSuspended_ = Duration::zero();
    cpuKnown_ = false;
    spent_ = false;
}

void CallTime::suspend()
{
    suspendedWall_ = clocks_.coarseNow();
    suspendedCpu_ = clocks_.threadCpuNow();
}

void CallTime::resume()
{
    // The call's wall time starts that much later; its CPU time leaves out what passed.
    const Duration wall = clocks_.coarseNow() - suspendedWall_;
    wallStart_ += wall;
    nextLook_ += wall;
    cpuSuspended_ += clocks_.threadCpuNow() - suspendedCpu_;
}

bool CallTime::spent(Duration ahead)
{
    if (spent_)
        return true;
    const Duration now = clocks_.coarseNow();
    if (now + ahead < nextLook_)
        return false;
    const Duration cpu = clocks_.threadCpuNow() - cpuSuspended_;
    if (!cpuKnown_) {
        // The coarse start can be up to one step late: that step counts as well.
        cpuBase_ = cpu - (now - wallStart_) - clocks_.coarseStep();
        cpuKnown_ = true;
    }
    const Duration used = cpu - cpuBase_;
    if (used + ahead >= limit_) {
        spent_ = true;
        return true;
    }
    // The CPU time cannot reach the limit before that much more wall time has passed (one
    // coarse step less, since the coarse clock may show that moment a step late).
    nextLook_ = now + (limit_ - used) - clocks_.coarseStep();
    return false;
}

CallTime::Duration CallTime::elapsed() const
{
    return clocks_.coarseNow() - wallStart_;
}

} // namespace emul
