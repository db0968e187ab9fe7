// The global table `terminal` a Lua application acts through (display, outputs, relays,
// inputs, ports, time, timers; terminal.raw for code page 1250 bytes) and its print, which
// writes to the internal port.
#ifndef EMUL_LUATERMINALAPI_H
#define EMUL_LUATERMINALAPI_H

#include "clock.h"
#include "hardware.h"
#include "luatimers.h"

#include <lua.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace emul
{

// What the table's functions act on besides the hardware, kept by the application.
struct LuaTerminalContext {
    Hardware &hardware;
    std::size_t timerLimit;
    // The time of the library call that runs the script.
    MonoTime now{0};
    // When each relay's pulse ends, if it pulses.
    std::array<std::optional<MonoTime>, Hardware::Relays> pulseEnds{};
    LuaTimers timers;
    // Called with each line print writes (UTF-8, before it goes to the port), for the
    // debugger; empty for none.
    std::function<void(lua_State *L, std::string_view text)> printed;
};

// The name a script gives the port: "com1", "com2" or "int".
const char *luaPortName(Port port);

// Sets the globals terminal and print of the state to act on the context.
void openTerminalApi(lua_State *L, LuaTerminalContext &context);

} // namespace emul

#endif // EMUL_LUATERMINALAPI_H
