#include "clock.h"

#include <ctime>
#include <utility>

namespace emul
{
namespace
{

ClockSource &source()
{
    static ClockSource current;
    return current;
}

LocalTime systemLocalTime()
{
    // Asked for on every call into the library; the calendar is worked out once a second.
    static std::time_t last = -1;
    static LocalTime lastTime;
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now == last)
        return lastTime;
    std::tm parts{};
#if defined(_WIN32)
    localtime_s(&parts, &now);
#else
    localtime_r(&now, &parts);
#endif
    last = now;
    lastTime = {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour,        parts.tm_min,     parts.tm_sec};
    return lastTime;
}

} // namespace

void setClockSource(ClockSource newSource)
{
    source() = std::move(newSource);
}

MonoTime monotonicNow()
{
    if (source().monotonic)
        return source().monotonic();
    return std::chrono::duration_cast<MonoTime>(
        std::chrono::steady_clock::now().time_since_epoch());
}

LocalTime wallNow()
{
    if (source().wall)
        return source().wall();
    return systemLocalTime();
}

} // namespace emul
