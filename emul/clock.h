// Where the terminal reads time from. The library runs no threads: time advances on each
// call by reading these sources, and tests replace them to drive timed behaviour.
#ifndef EMUL_CLOCK_H
#define EMUL_CLOCK_H

#include <chrono>
#include <functional>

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

// Replaces both sources; ClockSource{} goes back to the system clocks.
void setClockSource(ClockSource source);

MonoTime monotonicNow();
LocalTime wallNow();

} // namespace emul

#endif // EMUL_CLOCK_H
