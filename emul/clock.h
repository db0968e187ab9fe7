// Where the terminal reads time from. The library runs no threads: time advances on each
// call by reading these sources. By default they are the system clocks; a caller can drive
// them instead (setDrivenTime, behind the exported clock extension), and tests replace them.
#ifndef EMUL_CLOCK_H
#define EMUL_CLOCK_H

#include "tavrik/em_clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace emul
{

// Milliseconds since an arbitrary start; only differences matter.
using MonoTime = std::chrono::milliseconds;

// Local calendar time, as the clock line shows it.
struct LocalTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const LocalTime &) const = default;
};

struct ClockSource {
    std::function<MonoTime()> monotonic; // empty: std::chrono::steady_clock
    std::function<LocalTime()> wall;     // empty: system clock in the local time zone
};

// Replaces both sources; ClockSource{} goes back to the system clocks. A replaced source
// takes precedence over driven time.
void setClockSource(ClockSource source);

// The earliest and latest moments the wall clock shows in driven time: 0001-01-01 and
// 9999-12-31 UTC (the calendar the display and os.date can show).
inline constexpr std::int64_t DrivenTimeMin = EMUL_CLOCK_EARLIEST;
inline constexpr std::int64_t DrivenTimeMax = EMUL_CLOCK_LATEST;
// How far the monotonic clock follows driven time: far beyond any run, and far enough inside
// the 64 bits that adding a timer's delay cannot overflow.
inline constexpr std::int64_t DrivenMonotonicLimit = std::int64_t{1} << 62;

// From now on both clocks read this moment (milliseconds since 1970-01-01T00:00:00 UTC) until
// the next call: the monotonic clock reads it as it is (within DrivenMonotonicLimit either
// side), the wall clock as local time in the process's time zone, clamped to
// DrivenTimeMin..DrivenTimeMax; so the terminal's time goes on where its calendar cannot.
// Null goes back to the system clocks.
void setDrivenTime(std::optional<std::int64_t> unixMilliseconds);
bool timeIsDriven();

MonoTime monotonicNow();
LocalTime wallNow();
// The wall clock as seconds since the epoch, for os.time and os.date.
std::int64_t wallSeconds();
// Milliseconds until the wall clock shows its next second (1 to 1000); 0 when the wall clock
// is replaced, since a replaced clock may change at any call.
std::int64_t untilNextWallSecond();

} // namespace emul

#endif // EMUL_CLOCK_H
