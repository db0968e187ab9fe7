/*
 * Answers what time it is from one of three places, asked in a fixed order: a replaced source,
 * then the driven moment, then the system clocks. The replaced source and the driven moment are
 * process-wide state without a lock, and each reading looks at them afresh, so a change shows at
 * the next call. Wall readings in driven or system time pass through whole seconds, which
 * localTimeOf turns into a calendar.
 */
#include "clock.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace emul
{
namespace
{

ClockSource &source()
{
    // Built on first use, so it is ready even for a call made while other static objects are still
    // being constructed.
    static ClockSource current;
    return current;
}

std::optional<std::int64_t> &drivenTime()
{
    static std::optional<std::int64_t> current;
    return current;
}

std::int64_t floorDiv(std::int64_t value, std::int64_t by)
{
    // Rounds down for a positive divisor, where plain division rounds toward zero: -1 by 1000
    // gives -1, not 0, so moments before 1970 fall in the right second.
    return value / by - (value % by < 0 ? 1 : 0);
}

// The driven moment in whole seconds as the wall clock shows it: within its calendar.
std::int64_t drivenWallSeconds()
{
    // Needs a driven time to be set, since the optional is read without a test.
    return floorDiv(std::clamp(*drivenTime(), DrivenTimeMin, DrivenTimeMax), 1000);
}

// Asked for on every call into the library; the calendar is worked out once a second.
LocalTime localTimeOf(std::time_t seconds)
{
    static std::optional<std::time_t> last;
    static LocalTime lastTime;
    if (last == seconds)
        return lastTime;
    std::tm parts{};
#if defined(_WIN32)
    const bool converted = localtime_s(&parts, &seconds) == 0;
#else
    const bool converted = localtime_r(&seconds, &parts) != nullptr;
#endif
    // A failed conversion repeats the last calendar time that worked, or the start of 1970 if
    // there was none, and is not remembered, so the next call tries again.
    if (!converted)
        return lastTime;
    last = seconds;
    lastTime = {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour,        parts.tm_min,     parts.tm_sec};
    return lastTime;
}

std::time_t systemSeconds()
{
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

int clampedInt(long long value)
{
    // The bound fits a 32-bit int, so an extreme field from a replaced clock cannot overflow when
    // narrowed.
    return static_cast<int>(std::clamp<long long>(value, -1'000'000'000, 1'000'000'000));
}

} // namespace

void setClockSource(ClockSource newSource)
{
    source() = std::move(newSource);
}

void setDrivenTime(std::optional<std::int64_t> unixMilliseconds)
{
    if (unixMilliseconds)
        *unixMilliseconds =
            std::clamp(*unixMilliseconds, -DrivenMonotonicLimit, DrivenMonotonicLimit);
    drivenTime() = unixMilliseconds;
}

bool timeIsDriven()
{
    return drivenTime().has_value();
}

MonoTime monotonicNow()
{
    if (source().monotonic)
        return source().monotonic();
    if (drivenTime())
        return MonoTime{*drivenTime()};
    return std::chrono::duration_cast<MonoTime>(
        std::chrono::steady_clock::now().time_since_epoch());
}

LocalTime wallNow()
{
    if (source().wall)
        return source().wall();
    if (drivenTime())
        return localTimeOf(static_cast<std::time_t>(drivenWallSeconds()));
    return localTimeOf(systemSeconds());
}

std::int64_t wallSeconds()
{
    if (!source().wall) {
        if (drivenTime())
            return drivenWallSeconds();
        return systemSeconds();
    }
    // A replaced wall clock gives only the calendar: read it back in the local time zone.
    const LocalTime wall = source().wall();
    std::tm parts{};
    parts.tm_year = clampedInt(static_cast<long long>(wall.year) - 1900);
    parts.tm_mon = clampedInt(static_cast<long long>(wall.month) - 1);
    parts.tm_mday = clampedInt(wall.day);
    parts.tm_hour = clampedInt(wall.hour);
    parts.tm_min = clampedInt(wall.minute);
    parts.tm_sec = clampedInt(wall.second);
    // Lets mktime find out whether daylight saving time applies, as LocalTime does not say.
    parts.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&parts));
}

std::int64_t untilNextWallSecond()
{
    if (source().wall)
        return 0;
    // Time zones differ from UTC by whole seconds, so the local second turns with UTC's.
    const std::int64_t now = drivenTime() ? *drivenTime()
                                          : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count();
    // Flooring keeps the result in 1 to 1000: 1250 gives 750, -1 gives 1, and a moment exactly on
    // a second gives 1000.
    return 1000 - (now - floorDiv(now, 1000) * 1000);
}

} // namespace emul
