// Terminal applications written in Lua 5.4: the second implementation of Application, next
// to the built-in firmware. The script sees one global table `terminal` (display, outputs,
// relays, inputs, ports, time, timers) and defines event functions (on_start, on_key,
// on_receive, on_input, on_clock). It runs in a sandbox: safe base functions, coroutine,
// string, table, math, utf8 and os.time/os.date/os.clock only, an instruction budget for each call
// into it, a CPU time budget for each library call and a memory cap (luasandbox.h). An error stops
// the application and shows it on the display; the library goes on. The file is checked once a
// second and the application restarted when it changed.
#ifndef EMUL_LUAAPP_H
#define EMUL_LUAAPP_H

#include "application.h"
#include "lualimits.h"

#include <memory>
#include <string>

namespace emul
{

class CoverageStore;

// The application in the Lua file at path, on the hardware. An unreadable file or a script
// that fails is shown as an application error on the display, never thrown. With a coverage
// store, its lines are counted there under path as given.
std::unique_ptr<Application> makeLuaApplication(Hardware &hardware, const std::string &path,
                                                LuaLimits limits = {},
                                                CoverageStore *coverage = nullptr);

// The application chosen by the environment variable EMUL_APP, read at each start: a Lua
// file, or the built-in firmware when it is unset or empty; counted in the library's coverage
// store once it counts.
std::unique_ptr<Application> makeChosenApplication(Hardware &hardware);

} // namespace emul

#endif // EMUL_LUAAPP_H
