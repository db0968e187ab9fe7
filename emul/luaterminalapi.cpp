/*
 * Gives scripts their way to the device: C functions registered as closures that carry a pointer
 * to one LuaTerminalContext. A call checks its arguments first and then acts on the hardware, the
 * pulse ends or the timers, so a rejected call changes none of them. Times are reckoned from the
 * context's now, which the caller must set before it runs script code. The same C functions serve
 * the text and the byte form of write, line and send, told apart by an upvalue. print stands
 * outside the table and has its own upvalue layout.
 */
#include "luaterminalapi.h"

#include "codepage1250.h"
#include "firmware.h"
#include "luaarguments.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace emul
{
namespace
{

constexpr lua_Integer LongestTime = 0x7FFFFFFF; // milliseconds, about 24.8 days

// The order must follow the values of Port: send casts a position found here to Port, and
// luaPortName indexes with one. "com2" at position 1 is thus the port of value 1.
constexpr std::array<const char *, PortCount> PortNames = {"com1", "com2", "int"};

// The longest line print builds: the most one message on a port can be (TransmitQueue
// drops longer ones whole). What goes past it is cut and the cut is said.
constexpr std::size_t PrintLimit = TransmitQueue::Capacity;

// Every function of the table has two upvalues: whether it is one of terminal.raw's, which
// take and give bytes in code page 1250 as they are rather than UTF-8 text, and the context.
bool raw(lua_State *L)
{
    return lua_toboolean(L, lua_upvalueindex(1));
}

// The pointer is a light userdata, which Lua does not own, so the context must stay at its address
// for as long as scripts can call these functions. print cannot use this, as its context is
// upvalue 1.
LuaTerminalContext &contextOf(lua_State *L)
{
    return *static_cast<LuaTerminalContext *>(lua_touserdata(L, lua_upvalueindex(2)));
}

Hardware &hardwareOf(lua_State *L)
{
    return contextOf(L).hardware;
}

// Rows and columns count from 0 here, unlike outputs and relays, which count from 1. The text is
// taken as UTF-8 or as plain bytes depending on the table the function was called through.
int displayWrite(lua_State *L)
{
    const char *call = raw(L) ? "terminal.raw.write" : "terminal.display.write";
    const auto row = integerArgument(L, 1, call, "row", 0, Display::Rows - 1);
    const auto column = integerArgument(L, 2, call, "column", 0, Display::Columns - 1);
    const std::string written = textArgument(L, 3, call, "text", raw(L));
    noMoreArguments(L, 3, call);
    hardwareOf(L).display().write(static_cast<int>(row), static_cast<int>(column), written);
    return 0;
}

int displayClear(lua_State *L)
{
    noMoreArguments(L, 0, "terminal.display.clear");
    hardwareOf(L).display().clear();
    return 0;
}

int displayLine(lua_State *L)
{
    const char *call = raw(L) ? "terminal.raw.line" : "terminal.display.line";
    const auto row = integerArgument(L, 1, call, "row", 0, Display::Rows - 1);
    noMoreArguments(L, 1, call);
    pushText(L, hardwareOf(L).display().line(static_cast<int>(row)), raw(L));
    return 1;
}

int displayCursor(lua_State *L)
{
    constexpr const char *call = "terminal.display.cursor";
    const auto row = integerArgument(L, 1, call, "row", 0, Display::Rows - 1);
    const auto column = integerArgument(L, 2, call, "column", 0, Display::Columns - 1);
    noMoreArguments(L, 2, call);
    hardwareOf(L).display().setCursor(static_cast<int>(row), static_cast<int>(column));
    return 0;
}

int showCursor(lua_State *L)
{
    constexpr const char *call = "terminal.display.show_cursor";
    const bool on = booleanArgument(L, 1, call, "on");
    noMoreArguments(L, 1, call);
    hardwareOf(L).display().showCursor(on);
    return 0;
}

// With the number alone this reads the output; with a second argument it sets it and returns what
// setOutput reports.
int output(lua_State *L)
{
    constexpr const char *call = "terminal.output";
    // Scripts count from 1 and the hardware from 0: output 1 is index 0.
    const int index = static_cast<int>(integerArgument(L, 1, call, "n", 1, Hardware::Outputs)) - 1;
    Hardware &hw = hardwareOf(L);
    // The count of arguments decides, not their values: output(1, nil) has two and goes on to the
    // boolean check instead of reading.
    if (lua_gettop(L) == 1) {
        lua_pushboolean(L, hw.output(index));
        return 1;
    }
    const bool on = booleanArgument(L, 2, call, "on");
    noMoreArguments(L, 2, call);
    lua_pushboolean(L, hw.setOutput(index, on));
    return 1;
}

// Three forms: the number alone reads the relay, a boolean switches it for good, and a number of
// milliseconds switches it on and notes when the pulse ends. Nothing here waits for that end; it
// is left in pulseEnds for the owner of the context.
int relay(lua_State *L)
{
    constexpr const char *call = "terminal.relay";
    LuaTerminalContext &context = contextOf(L);
    const int index = static_cast<int>(integerArgument(L, 1, call, "n", 1, Hardware::Relays)) - 1;
    if (lua_gettop(L) == 1) {
        lua_pushboolean(L, context.hardware.relay(index));
        return 1;
    }
    noMoreArguments(L, 2, call);
    auto &pulseEnd = context.pulseEnds[static_cast<std::size_t>(index)];
    // lua_type tells a real number from a string such as "500", which lua_isnumber would accept as
    // well; the string ends in the error below.
    if (lua_type(L, 2) == LUA_TNUMBER) {
        const auto ms = integerArgument(L, 2, call, "ms", 1, LongestTime);
        // A new pulse replaces the end of a running one: 500 ms asked for at 12,000 gives 12,500,
        // whatever stood there before. The range check comes first, so a bad time leaves the
        // running pulse alone.
        pulseEnd = context.now + MonoTime{ms};
        lua_pushboolean(L, context.hardware.setRelay(index, true));
        return 1;
    }
    if (lua_type(L, 2) != LUA_TBOOLEAN)
        argumentError(L, call, "second argument must be true, false or milliseconds, got %s",
                      describe(L, 2));
    // Forgets a pulse still running, whose end would otherwise remain noted after the script has
    // set a lasting state.
    pulseEnd.reset();
    lua_pushboolean(L, context.hardware.setRelay(index, lua_toboolean(L, 2)));
    return 1;
}

int online(lua_State *L)
{
    constexpr const char *call = "terminal.online";
    Hardware &hw = hardwareOf(L);
    if (lua_gettop(L) == 0) {
        lua_pushboolean(L, hw.online());
        return 1;
    }
    const bool on = booleanArgument(L, 1, call, "on");
    noMoreArguments(L, 1, call);
    lua_pushboolean(L, hw.setOnline(on));
    return 1;
}

// Bit 0 becomes element 1 of the returned list: levels of 0x05 give {true, false, true, false}.
int inputs(lua_State *L)
{
    noMoreArguments(L, 0, "terminal.inputs");
    const std::uint8_t levels = hardwareOf(L).inputs();
    lua_createtable(L, 4, 0);
    for (int i = 0; i < 4; ++i) {
        lua_pushboolean(L, (levels >> i) & 1);
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

int send(lua_State *L)
{
    const char *call = raw(L) ? "terminal.raw.send" : "terminal.send";
    // Checked before lua_tolstring, which would accept a number too and turn it into a string in
    // place.
    if (lua_type(L, 1) != LUA_TSTRING)
        argumentError(L, call, "port must be \"com1\", \"com2\" or \"int\", got %s",
                      luaL_typename(L, 1));
    std::size_t length = 0;
    const char *bytes = lua_tolstring(L, 1, &length);
    // The length comes from Lua, so a name with a NUL inside is compared whole and does not pass
    // for "com1".
    const std::string_view name(bytes, length);
    const auto found = std::find(PortNames.begin(), PortNames.end(), name);
    if (found == PortNames.end())
        argumentError(L, call, "unknown port %s", describe(L, 1));
    const std::string message = textArgument(L, 2, call, "text", raw(L));
    noMoreArguments(L, 2, call);
    hardwareOf(L).transmit(static_cast<Port>(found - PortNames.begin()), message);
    return 0;
}

int number(lua_State *L)
{
    noMoreArguments(L, 0, "terminal.number");
    lua_pushinteger(L, hardwareOf(L).number());
    return 1;
}

// Gives the stored time, not a fresh reading of the clock, so it stands still until the context's
// now is next set. Pulses and timers started meanwhile count from this same value.
int now(lua_State *L)
{
    noMoreArguments(L, 0, "terminal.now");
    lua_pushinteger(L, static_cast<lua_Integer>(contextOf(L).now.count()));
    return 1;
}

// Shared by after and every. The limit is checked before the timer is added, so with timerLimit
// timers running the next one is refused.
int addTimer(lua_State *L, const char *call, bool repeat)
{
    LuaTerminalContext &context = contextOf(L);
    // A repeating timer needs at least 1 ms because LuaTimers takes a period of zero to mean that
    // the timer runs once. A single timer may have a delay of 0, which makes it due at once.
    const auto ms = integerArgument(L, 1, call, "ms", repeat ? 1 : 0, LongestTime);
    if (lua_type(L, 2) != LUA_TFUNCTION)
        argumentError(L, call, "fn must be a function, got %s", luaL_typename(L, 2));
    noMoreArguments(L, 2, call);
    if (context.timers.size() >= context.timerLimit)
        argumentError(L, call, "too many timers (%d running)",
                      static_cast<int>(context.timers.size()));
    // At time 1,000, every(250) is due at 1,250 with period 250; after(250) is due at 1,250 with
    // period 0.
    const std::uint64_t id =
        context.timers.add(L, 2, context.now + MonoTime{ms}, repeat ? MonoTime{ms} : MonoTime{0});
    lua_pushinteger(L, static_cast<lua_Integer>(id));
    return 1;
}

int after(lua_State *L)
{
    return addTimer(L, "terminal.after", false);
}
int every(lua_State *L)
{
    return addTimer(L, "terminal.every", true);
}

int cancel(lua_State *L)
{
    constexpr const char *call = "terminal.cancel";
    // The whole integer range is let through, so an id that is zero, negative or long finished
    // gives false, not an error.
    const auto id = integerArgument(L, 1, call, "id", LUA_MININTEGER, LUA_MAXINTEGER);
    noMoreArguments(L, 1, call);
    lua_pushboolean(L, contextOf(L).timers.cancel(L, id));
    return 1;
}

// The line is built in Lua's memory, under the cap, and never longer than one message
// on the port: past that the arguments are measured, not copied.
int print(lua_State *L)
{
    // Read before the buffer is set up, since the buffer may keep values of its own on the stack.
    const int n = lua_gettop(L);
    luaL_Buffer line;
    luaL_buffinit(L, &line);
    std::size_t total = 0;
    for (int i = 1; i <= n; ++i) {
        // total counts the full line, so the tab is counted even when there is no room left to add
        // it.
        if (i > 1 && total++ < PrintLimit)
            luaL_addchar(&line, '\t');
        std::size_t length = 0;
        const char *text = luaL_tolstring(L, i, &length);
        // The inner minimum keeps the unsigned subtraction from wrapping once total has passed the
        // limit. With a limit of 10 and a total of 8, a text of 5 bytes has room for 2, and total
        // becomes 13.
        const std::size_t room = PrintLimit - std::min(total, PrintLimit);
        if (length > room) {
            // The shortened copy takes the place of the full string, as luaL_addvalue takes the
            // one value on top of the stack.
            lua_pushlstring(L, text, room);
            lua_remove(L, -2);
        }
        luaL_addvalue(&line);
        total += length;
    }
    luaL_pushresult(&line);
    std::size_t length = 0;
    const char *text = lua_tolstring(L, -1, &length);
    // total beside the shorter text is what shows that something was left out.
    const std::string cut = cutText({text, length}, PrintLimit, total);
    LuaTerminalContext &context =
        *static_cast<LuaTerminalContext *>(lua_touserdata(L, lua_upvalueindex(1)));
    // The port gets code page 1250, while the callback below gets the same cut line in UTF-8.
    context.hardware.transmit(Port::Internal, cp1250FromUtf8Leniently(cut));
    if (context.printed)
        context.printed(L, cut);
    return 0;
}

} // namespace

const char *luaPortName(Port port)
{
    return PortNames[static_cast<std::size_t>(port)];
}

// Leaves the stack as it found it. The context is held by address, so it must outlive the script's
// use of these globals.
void openTerminalApi(lua_State *L, LuaTerminalContext &context)
{
    lua_pushlightuserdata(L, &context);
    lua_pushcclosure(L, &print, 1);
    lua_setglobal(L, "print");

    static constexpr luaL_Reg display[] = {{"write", &displayWrite},     {"clear", &displayClear},
                                           {"line", &displayLine},       {"cursor", &displayCursor},
                                           {"show_cursor", &showCursor}, {nullptr, nullptr}};
    static constexpr luaL_Reg terminal[] = {
        {"output", &output}, {"relay", &relay},   {"online", &online}, {"inputs", &inputs},
        {"send", &send},     {"now", &now},       {"after", &after},   {"every", &every},
        {"cancel", &cancel}, {"number", &number}, {nullptr, nullptr}};
    static constexpr luaL_Reg bytes[] = {
        {"write", &displayWrite}, {"line", &displayLine}, {"send", &send}, {nullptr, nullptr}};
    // Leaves the new table on top of the stack. luaL_setfuncs gives every function its own copy of
    // the two upvalues, in the order raw and contextOf expect, and pops them.
    const auto newTable = [L, &context](const luaL_Reg *functions, std::size_t count,
                                        bool asBytes) {
        lua_createtable(L, 0, static_cast<int>(count));
        lua_pushboolean(L, asBytes);
        lua_pushlightuserdata(L, &context);
        luaL_setfuncs(L, functions, 2);
    };
    // The size less one leaves out the closing null entry. This table stays on the stack while
    // display and raw are built above it and stored in it.
    newTable(terminal, std::size(terminal) - 1, false);
    newTable(display, std::size(display) - 1, false);
    lua_setfield(L, -2, "display");
    newTable(bytes, std::size(bytes) - 1, true);
    lua_setfield(L, -2, "raw");
    lua_setglobal(L, "terminal");
}

} // namespace emul
