// The limits a Lua application runs under, each for one call into it or for its whole state.
#ifndef EMUL_LUALIMITS_H
#define EMUL_LUALIMITS_H

#include <chrono>
#include <cstddef>

namespace emul
{

struct LuaLimits {
    // Bytes the application's Lua state may hold.
    std::size_t memory = 64u << 20;
    // Lua VM instructions (and pattern-matching steps) for one call into the application:
    // loading it, one event, one timer.
    long long instructions = 10'000'000;
    // Timers running at the same time.
    std::size_t timers = 10'000;
    // CPU time the application may use in one library call, however it is spent: in Lua, in
    // library functions, in the allocator. (About what 10 million instructions take on a
    // slow virtual machine, where 50 ms failed ordinary work whenever the machine was busy.)
    std::chrono::milliseconds callTime{100};
    // The timers due in one library call are started while less than this has passed since
    // the call began; the rest run on the next call, so that many timers cannot hold up the
    // program that calls the library.
    std::chrono::milliseconds timerShare{20};
};

} // namespace emul

#endif // EMUL_LUALIMITS_H
