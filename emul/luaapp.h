// Terminal applications written in Lua 5.4: the second implementation of Application, next
// to the built-in firmware. The script sees one global table `terminal` (display, outputs,
// relays, inputs, ports, time, timers) and defines event functions (on_start, on_key,
// on_receive, on_input, on_clock). It runs in a sandbox: safe base functions, string, table,
// math, utf8 and os.time/os.date/os.clock only, an instruction budget for each call into it,
// a CPU time budget for each library call and a memory cap. An error stops the application and shows it on the display; the library
// goes on. The file is checked once a second and the application restarted when it changed.
#ifndef EMUL_LUAAPP_H
#define EMUL_LUAAPP_H

#include "application.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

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

// The application in the Lua file at path, on the hardware. An unreadable file or a script
// that fails is shown as an application error on the display, never thrown.
std::unique_ptr<Application> makeLuaApplication(Hardware &hardware, const std::string &path,
                                                LuaLimits limits = {});

// The application chosen by the environment variable EMUL_APP, read at each start: a Lua
// file, or the built-in firmware when it is unset or empty.
std::unique_ptr<Application> makeChosenApplication(Hardware &hardware);

} // namespace emul

#endif // EMUL_LUAAPP_H
