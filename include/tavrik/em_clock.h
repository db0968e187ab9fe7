// An optional extension of the emulator library, beside the six functions of em_dll.h: a
// clock that the caller drives. A program looks it up by name when it starts and works
// without it; a library that leaves it out simply runs on the system clocks.
//
// After the first call, everything in the library that reads time (the monotonic clock that
// times the start-up, relay pulses and timers, the wall clock on the display, the clock the
// terminal application reads) reads the moment last set, until the next call: time stands
// still between calls. The moment is milliseconds since 1970-01-01T00:00:00 UTC; the wall
// clock shows it in the process's local time zone (TZ). The wall clock shows a moment outside
// EMUL_CLOCK_EARLIEST to EMUL_CLOCK_LATEST (0001-01-01 to 9999-12-31, UTC) as the nearer end
// of that range; the monotonic clock takes every moment as it is (up to 2^62 ms either side
// of the epoch), so that time never stands still for the start-up, relays and timers. A moment
// should not be earlier than the one before while the terminal runs (timers then wait for the clock
// to catch up); set it before InitEmulator to start the terminal at a given moment.
#ifndef EM_CLOCK_H
#define EM_CLOCK_H

#include "em_dll.h"

// The exported name, for GetProcAddress and dlsym.
#define EMUL_SET_CLOCK_NAME "EmulSetClock"

// The range the wall clock shows, in milliseconds since the Unix epoch:
// 0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z.
#define EMUL_CLOCK_EARLIEST (-62135596800000LL)
#define EMUL_CLOCK_LATEST 253402300799999LL

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*EmulSetClockFunction)(int64_t unixMilliseconds);

// Sets the library's clock to the given moment (milliseconds since the Unix epoch, UTC).
EMUL_API void EmulSetClock(int64_t unixMilliseconds);

#ifdef __cplusplus
}
#endif

#endif // EM_CLOCK_H
