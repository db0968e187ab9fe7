#include "luaapp.h"

#include "applicationfile.h"
#include "calltime.h"
#include "codepage1250.h"
#include "firmware.h"
#include "luapattern.h"
#include "luasort.h"

#include <lua.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace emul
{
namespace
{

constexpr MonoTime ReloadCheckInterval{1000};
// The count hook runs every this many instructions and takes them off the budget.
constexpr int HookStep = 1000;
// The allocator looks at the call's time on every allocation this large (the work in C that
// follows one grows with it), and on every this many smaller ones.
constexpr std::size_t LargeAllocation = 4096;
constexpr unsigned SmallAllocationsPerLook = 16;
// The work a large allocation announces (s:upper() fills the block, `..` copies into it) runs
// in C without a look at the time: the allocation is refused when that much CPU time per byte
// would take the call past its limit, so that the call ends within it. Measured: an 8 MiB
// s:upper() takes about 2.3 ns a byte, a 4 MiB `..` up to 4.4 on a busy virtual machine.
constexpr std::chrono::nanoseconds WorkPerAllocatedByte{8};
constexpr lua_Integer LongestTime = 0x7FFFFFFF; // milliseconds, about 24.8 days

constexpr std::array<const char *, PortCount> PortNames = {"com1", "com2", "int"};

// The longest line print builds: the most one message on a port can be (TransmitQueue
// drops longer ones whole). What goes past it is cut and the cut is said.
constexpr std::size_t PrintLimit = TransmitQueue::Capacity;
// The longest error message kept for the trace, and the longest piece of a string argument
// quoted in one.
constexpr std::size_t MessageLimit = 1024;
constexpr std::size_t QuoteLimit = 40;

// The beginning of a text of total bytes, cut to at most limit bytes with the cut said at
// its end.
std::string cutText(std::string_view text, std::size_t limit, std::size_t total = 0)
{
    total = std::max(total, text.size());
    if (total <= limit)
        return std::string(text);
    const std::string tail = "... (" + std::to_string(total) + " bytes in all)";
    return std::string(text.substr(0, limit > tail.size() ? limit - tail.size() : 0)) + tail;
}

// What the reload check compares: a file that was not there has no stamp.
struct FileStamp {
    std::filesystem::file_time_type written{};
    std::uintmax_t size = 0;
    bool operator==(const FileStamp &) const = default;
};

std::optional<FileStamp> stampOf(const std::filesystem::path &path)
{
    std::error_code error;
    const auto written = std::filesystem::last_write_time(path, error);
    if (error)
        return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        return std::nullopt;
    return FileStamp{written, size};
}

// The path made absolute, so that a later change of the current folder does not matter; as
// it is when the current folder cannot be known.
std::filesystem::path absolutePath(const std::string &path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? std::filesystem::path(path) : absolute.lexically_normal();
}

class LuaApplication final : public Application
{
public:
    LuaApplication(Hardware &hardware, const std::string &path, LuaLimits limits)
        : hw_(hardware), path_(absolutePath(path)), name_(path_.filename().string()),
          limits_(limits), time_(limits.callTime)
    {
    }
    ~LuaApplication() override { closeState(); }

    LuaApplication(const LuaApplication &) = delete;
    LuaApplication &operator=(const LuaApplication &) = delete;

    void onStart(MonoTime now) override
    {
        time_.start();
        now_ = now;
        startedAt_ = now;
        nextCheck_ = now + ReloadCheckInterval;
        stamp_ = stampOf(path_);
        start();
    }

    // Every library call begins here (see Application), so the call's time starts here.
    void onTick(MonoTime now) override
    {
        time_.start();
        const MonoTime before = now_;
        now_ = now;
        if (now >= nextCheck_ || now < before) {
            nextCheck_ = now + ReloadCheckInterval;
            if (reloadIfChanged())
                return;
        }
        for (std::size_t i = 0; i < pulseEnds_.size(); ++i) {
            if (pulseEnds_[i] && now >= *pulseEnds_[i]) {
                pulseEnds_[i].reset();
                hw_.setRelay(static_cast<int>(i), false);
            }
        }
        if (!queue_.empty() && queue_.begin()->first <= now)
            runTimers();
        if (wantsClock_) {
            const LocalTime wall = wallNow();
            if (wall != clockSeen_) {
                clockSeen_ = wall;
                if (pushEvent("on_clock"))
                    call(0);
            }
        }
    }

    void onKey(std::optional<std::uint8_t> code) override
    {
        if (state_ == nullptr)
            return;
        if (!code) {
            // A key text that is not one key code never reaches the application.
            hw_.transmit(Port::Internal, "KEY ? IGNORED");
            return;
        }
        if (!pushEvent("on_key"))
            return;
        lua_pushinteger(state_, *code);
        if (Firmware::isCharacter(*code))
            pushText(state_, std::string_view(reinterpret_cast<const char *>(&*code), 1), false);
        else
            lua_pushnil(state_);
        call(2);
    }

    void onInputs(std::uint8_t previous, std::uint8_t current) override
    {
        for (int i = 0; i < 4 && state_ != nullptr; ++i) {
            const bool on = (current >> i) & 1;
            if (((previous >> i) & 1) == on || !pushEvent("on_input"))
                continue;
            lua_pushinteger(state_, i + 1);
            lua_pushboolean(state_, on);
            call(2);
        }
    }

    void onReceive(Port port, std::string_view text, bool cut) override
    {
        if (!pushEvent("on_receive"))
            return;
        lua_pushstring(state_, PortNames[static_cast<std::size_t>(port)]);
        pushText(state_, text, false);
        lua_pushboolean(state_, cut);
        pushText(state_, text, true);
        call(4);
    }

private:
    struct Timer {
        MonoTime due;
        MonoTime period; // zero: runs once
    };

    static LuaApplication &of(lua_State *state)
    {
        return **static_cast<LuaApplication **>(lua_getextraspace(state));
    }

    // ---- Life cycle ----------------------------------------------------------------------

    void start()
    {
        hw_.setOnline(true);
        clockSeen_ = wallNow();
        std::string source;
        if (!readFile(source))
            return;
        // The application's time starts now: reading its file (bounded by its size) is the
        // library's own work, and a busy machine could make it look like most of the call's
        // time (the time counts wall time until its first look at the CPU clock).
        time_.start();
        if (!openState())
            return;
        const std::string chunkName = "@" + name_;
        const int loaded =
            luaL_loadbufferx(state_, source.data(), source.size(), chunkName.c_str(), "t");
        if (loaded != LUA_OK) {
            fail(errorText(-1));
            return;
        }
        if (!call(0))
            return;
        if (pushEvent("on_start"))
            call(0);
    }

    bool readFile(std::string &source)
    {
        std::string why;
        std::optional<std::string> text = readApplicationFile(path_, &why);
        if (!text) {
            fail("cannot read " + path_.string() + ": " + why);
            return false;
        }
        source = std::move(*text);
        return true;
    }

    bool reloadIfChanged()
    {
        const std::optional<FileStamp> stamp = stampOf(path_);
        // A file that is gone (an editor saving it, perhaps) keeps what runs.
        if (!stamp || stamp == stamp_)
            return false;
        stamp_ = stamp;
        closeState();
        hw_.reset();
        pulseEnds_ = {};
        hw_.transmit(Port::Internal, "APP RELOAD " + name_);
        start();
        return true;
    }

    // The error screen: the application is stopped until the file changes or the terminal
    // restarts; outputs and relays stay as the application left them.
    void fail(const std::string &text)
    {
        closeState();
        const std::string message = cp1250FromUtf8Leniently(text);
        hw_.transmit(Port::Internal, "APP ERROR " + message);
        Display &display = hw_.display();
        display.clear();
        display.showLine(0, "APPLICATION ERROR");
        for (int row = 1; row < Display::Rows; ++row) {
            const std::size_t at = static_cast<std::size_t>(row - 1) * Display::Columns;
            if (at < message.size())
                display.showLine(row, std::string_view(message).substr(at, Display::Columns));
        }
        display.setCursor(0, 0);
        display.showCursor(false);
        hw_.setOnline(false);
    }

    bool openState()
    {
        used_ = 0;
        state_ = lua_newstate(&LuaApplication::allocate, this);
        if (state_ == nullptr) {
            fail("not enough memory to start");
            return false;
        }
        *static_cast<LuaApplication **>(lua_getextraspace(state_)) = this;
        lua_sethook(state_, &LuaApplication::countHook, LUA_MASKCOUNT, HookStep);
        lua_pushcfunction(state_, &LuaApplication::buildSandbox);
        budget_ = limits_.instructions;
        if (lua_pcall(state_, 0, 0, 0) != LUA_OK) {
            fail("cannot start Lua: " + errorText(-1));
            return false;
        }
        return true;
    }

    void closeState()
    {
        if (state_ != nullptr)
            lua_close(state_);
        state_ = nullptr;
        queue_.clear();
        timers_.clear();
        wantsClock_ = false;
    }

    // ---- Calls into the script -----------------------------------------------------------

    // Pushes the global event function; false (nothing pushed) when the script has none.
    bool pushEvent(const char *name)
    {
        if (state_ == nullptr)
            return false;
        if (lua_getglobal(state_, name) == LUA_TFUNCTION)
            return true;
        lua_pop(state_, 1);
        return false;
    }

    // Calls the function below nargs arguments with a fresh budget; false when it failed
    // (the application has then stopped).
    bool call(int nargs)
    {
        budget_ = limits_.instructions;
        overrun_.clear();
        memoryOut_ = false;
        lua_sethook(state_, &LuaApplication::countHook, LUA_MASKCOUNT, HookStep);
        const int status = lua_pcall(state_, nargs, 0, 0);
        if (!overrun_.empty()) {
            fail(overrun_);
            return false;
        }
        if (status == LUA_ERRMEM || memoryOut_) {
            fail("not enough memory: the application may use " +
                 std::to_string(limits_.memory >> 20) + " MiB");
            return false;
        }
        if (status != LUA_OK && status != LUA_ERRRUN && status != LUA_ERRSYNTAX &&
            status != LUA_ERRERR) {
            // Lua built as C++ turns a C++ exception (only std::bad_alloc can come from the
            // library's functions) into this, with no message of its own.
            fail("not enough memory in the program running the terminal");
            return false;
        }
        if (status != LUA_OK) {
            fail(errorText(-1));
            return false;
        }
        wantsClock_ = lua_getglobal(state_, "on_clock") == LUA_TFUNCTION;
        lua_pop(state_, 1);
        return true;
    }

    std::string errorText(int index)
    {
        std::size_t length = 0;
        if (const char *text = lua_tolstring(state_, index, &length))
            return cutText({text, length}, MessageLimit);
        return std::string("error object is a ") + luaL_typename(state_, index) + " value";
    }

    void runTimers()
    {
        std::vector<std::uint64_t> due;
        for (const auto &[when, id] : queue_) {
            if (when > now_)
                break;
            due.push_back(id);
        }
        // Timers are started while the call is younger than its timer share; the rest stay
        // due and run on the next call, so that many timers cannot keep the caller for long.
        for (const std::uint64_t id : due) {
            if (state_ == nullptr || time_.elapsed() >= limits_.timerShare)
                return;
            const auto it = timers_.find(id);
            if (it == timers_.end())
                continue; // cancelled by an earlier timer
            Timer &timer = it->second;
            queue_.erase({timer.due, id});
            pushTimerFunction(id);
            if (timer.period.count() > 0) {
                // Missed periods after a long silence run once, and the timer keeps its phase.
                timer.due += timer.period * ((now_ - timer.due) / timer.period + 1);
                queue_.insert({timer.due, id});
            } else {
                timers_.erase(it);
                forgetTimerFunction(id);
            }
            call(0);
        }
    }

    void pushTimerFunction(std::uint64_t id)
    {
        lua_rawgetp(state_, LUA_REGISTRYINDEX, &timersKey);
        lua_rawgeti(state_, -1, static_cast<lua_Integer>(id));
        lua_remove(state_, -2);
    }

    void forgetTimerFunction(std::uint64_t id)
    {
        lua_rawgetp(state_, LUA_REGISTRYINDEX, &timersKey);
        lua_pushnil(state_);
        lua_rawseti(state_, -2, static_cast<lua_Integer>(id));
        lua_pop(state_, 1);
    }

    // ---- Limits --------------------------------------------------------------------------

    static void *allocate(void *data, void *block, std::size_t oldSize, std::size_t newSize)
    {
        auto *self = static_cast<LuaApplication *>(data);
        const std::size_t old = block != nullptr ? oldSize : 0;
        if (newSize == 0) {
            std::free(block);
            self->used_ -= old;
            return nullptr;
        }
        if (newSize > old && newSize - old > self->limits_.memory - self->used_)
            return nullptr;
        if (!self->overrun_.empty() && self->state_ != nullptr)
            return nullptr; // the call is over: the error is on its way out
        const bool large = newSize >= LargeAllocation;
        if ((large || ++self->allocations_ % SmallAllocationsPerLook == 0) &&
            self->state_ != nullptr &&
            self->time_.spent(large ? CallTime::Duration(WorkPerAllocatedByte * newSize)
                                    : CallTime::Duration::zero())) {
            // Library functions run in C, where the count hook never fires; refusing the
            // memory raises an error in the script, which the sandbox then keeps raising.
            self->stop(self->state_, self->timeMessage());
            return nullptr;
        }
        void *grown = std::realloc(block, newSize);
        if (grown == nullptr)
            return nullptr;
        self->used_ = self->used_ - old + newSize;
        return grown;
    }

    static void countHook(lua_State *state, lua_Debug *) { of(state).charge(state, HookStep); }

    // Takes units off the budget. Once it is spent every further instruction raises the
    // error again, so that a pcall in the script cannot swallow it and go on.
    void charge(lua_State *state, long long units)
    {
        budget_ -= units;
        if (budget_ > 0 && overrun_.empty() && !time_.spent())
            return;
        if (overrun_.empty())
            stop(state, budget_ > 0 ? timeMessage() : "instruction budget exceeded");
        lua_pushstring(state, overrun_.c_str());
        lua_error(state);
    }

    std::string timeMessage() const
    {
        return "time budget exceeded (" + std::to_string(limits_.callTime.count()) +
               " ms of CPU time per library call)";
    }

    // Ends the running call with the message: from now on every instruction raises it.
    void stop(lua_State *state, const std::string &message)
    {
        // Where the script was: the innermost Lua function on the stack.
        lua_Debug where;
        for (int level = 0; lua_getstack(state, level, &where) != 0; ++level) {
            lua_getinfo(state, "Sl", &where);
            if (where.currentline > 0) {
                overrun_ = std::string(where.short_src) + ":" +
                           std::to_string(where.currentline) + ": ";
                break;
            }
        }
        overrun_ += message;
        lua_sethook(state, &LuaApplication::countHook, LUA_MASKCOUNT, 1);
    }

    static void chargeFromLibrary(lua_State *state, long long units)
    {
        of(state).charge(state, units);
    }

    // ---- The sandbox ---------------------------------------------------------------------

    static int buildSandbox(lua_State *L)
    {
        luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
        luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
        luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
        luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
        luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
        luaL_requiref(L, LUA_OSLIBNAME, luaopen_os, 0);
        const int os = lua_gettop(L);
        const int utf8 = os - 1;
        const int table = os - 3;
        const int string = os - 4;
        const int base = os - 5;

        for (const char *name : {"dofile", "loadfile", "require", "warn"}) {
            lua_pushnil(L);
            lua_setfield(L, base, name);
        }
        wrapGlobal(L, base, "load", &safeLoad);
        wrapGlobal(L, base, "setmetatable", &safeSetMetatable);
        wrapGlobal(L, base, "collectgarbage", &safeCollectGarbage);
        lua_pushcfunction(L, &safePcall);
        lua_setfield(L, base, "pcall");
        lua_pushcfunction(L, &safeXpcall);
        lua_setfield(L, base, "xpcall");
        lua_pushcfunction(L, &print);
        lua_setfield(L, base, "print");

        lua_pushnil(L);
        lua_setfield(L, string, "dump");
        lua_pushcfunction(L, &repeat);
        lua_setfield(L, string, "rep");
        lua_pushvalue(L, string);
        openPatternFunctions(L, &LuaApplication::chargeFromLibrary);
        lua_pop(L, 1);
        wrapGlobal(L, table, "move", &chargedMove);
        wrapGlobal(L, table, "insert", &chargedInsert);
        wrapGlobal(L, table, "remove", &chargedRemove);
        wrapGlobal(L, table, "unpack", &chargedUnpack);
        wrapGlobal(L, table, "concat", &chargedConcat);
        wrapGlobal(L, string, "byte", &chargedByte);
        wrapGlobal(L, utf8, "codepoint", &chargedCodepoint);
        wrapGlobal(L, utf8, "len", &chargedUtf8Length);
        lua_pushvalue(L, table);
        openSortFunction(L, &LuaApplication::chargeFromLibrary);
        lua_pop(L, 1);

        // os: the clocks only, following the library's wall clock.
        lua_createtable(L, 0, 3);
        lua_getfield(L, os, "clock");
        lua_pushcclosure(L, &processClock, 1);
        lua_setfield(L, -2, "clock");
        lua_getfield(L, os, "time");
        lua_pushcclosure(L, &wallTime, 1);
        lua_setfield(L, -2, "time");
        lua_getfield(L, os, "date");
        lua_pushcclosure(L, &wallDate, 1);
        lua_setfield(L, -2, "date");
        lua_setglobal(L, LUA_OSLIBNAME);
        // Nothing may find the full library again.
        luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
        lua_pushnil(L);
        lua_setfield(L, -2, LUA_OSLIBNAME);
        lua_pop(L, 1);

        lua_newtable(L);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &timersKey);
        openTerminalTable(L);
        lua_settop(L, 0);
        return 0;
    }

    // Replaces t[name] with fn, which gets the original as its upvalue.
    static void wrapGlobal(lua_State *L, int t, const char *name, lua_CFunction fn)
    {
        lua_getfield(L, t, name);
        lua_pushcclosure(L, fn, 1);
        lua_setfield(L, t, name);
    }

    // Calls the original (upvalue 1) with the arguments. An error the original raises
    // itself is then placed and named as if the script had called it directly.
    static int callOriginal(lua_State *L)
    {
        lua_pushcfunction(L, &placeError);
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_rotate(L, 1, 2); // handler, original, arguments
        if (lua_pcall(L, lua_gettop(L) - 2, LUA_MULTRET, 1) != LUA_OK)
            return lua_error(L);
        lua_remove(L, 1);
        return lua_gettop(L);
    }

    // The message handler of callOriginal. A library function called from C cannot know
    // its caller: its errors lack the script's file and line, and its argument errors name
    // it '?' ("bad argument #1 to '?'"). Levels: 1 raised the error, 2 is the wrapper.
    static int placeError(lua_State *L)
    {
        lua_Debug raiser, wrapper;
        if (lua_type(L, 1) != LUA_TSTRING || lua_getstack(L, 1, &raiser) == 0 ||
            lua_getstack(L, 2, &wrapper) == 0)
            return 1;
        lua_getinfo(L, "Sf", &raiser);
        lua_getinfo(L, "nf", &wrapper);
        const bool fromOriginal = *raiser.what == 'C' && lua_tocfunction(L, -1) != nullptr &&
                                  lua_getupvalue(L, -1, 1) != nullptr && lua_rawequal(L, -1, -3);
        lua_settop(L, 1);
        if (!fromOriginal)
            return 1; // raised by Lua code, which placed it
        std::string message = lua_tostring(L, 1);
        constexpr std::string_view prefix = "bad argument #";
        const std::size_t nameAt = message.find(" to '?' (");
        if (message.rfind(prefix, 0) == 0 && nameAt != std::string::npos) {
            // As luaL_argerror says it when the script makes the call.
            int argument = std::atoi(message.c_str() + prefix.size());
            const std::string name = wrapper.name != nullptr ? wrapper.name : "?";
            const std::string reason = message.substr(nameAt + 8); // "(...)"
            if (std::strcmp(wrapper.namewhat, "method") == 0 && --argument == 0)
                message = "calling '" + name + "' on bad self " + reason;
            else
                message = std::string(prefix) + std::to_string(argument) + " to '" + name +
                          "' " + reason;
        }
        luaL_where(L, 3);
        lua_pushlstring(L, message.data(), message.size());
        lua_concat(L, 2);
        return 1;
    }

    // load(chunk [, chunkname [, mode [, env]]]): text chunks only, whatever mode says.
    static int safeLoad(lua_State *L)
    {
        if (lua_gettop(L) < 3)
            lua_settop(L, 3);
        lua_pushliteral(L, "t");
        lua_replace(L, 3);
        return callOriginal(L);
    }

    static int safeSetMetatable(lua_State *L)
    {
        // A finalizer runs with the hooks off: an endless loop there would never end.
        // Lua looks the field up raw, so a raw look-up finds every finalizer.
        if (lua_type(L, 2) == LUA_TTABLE) {
            lua_pushliteral(L, "__gc");
            const bool finalizer = lua_rawget(L, 2) != LUA_TNIL;
            lua_pop(L, 1);
            if (finalizer)
                return luaL_error(L, "setmetatable: finalizers (__gc) are not available");
        }
        return callOriginal(L);
    }

    static int safeCollectGarbage(lua_State *L)
    {
        const char *option = luaL_optstring(L, 1, "collect");
        for (const char *allowed : {"collect", "count", "step", "isrunning"})
            if (std::strcmp(option, allowed) == 0)
                return callOriginal(L);
        return luaL_error(L, "collectgarbage: option '%s' is not available", option);
    }

    // A budget overrun or a refused allocation caught by the script is raised again.
    static int passOn(lua_State *L, int status)
    {
        LuaApplication &self = of(L);
        if (status == LUA_ERRMEM)
            self.memoryOut_ = true;
        if (!self.overrun_.empty() || self.memoryOut_)
            return lua_error(L);
        lua_pushboolean(L, status == LUA_OK);
        lua_insert(L, 1);
        return lua_gettop(L);
    }

    static int safePcall(lua_State *L)
    {
        luaL_checkany(L, 1);
        const int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
        return passOn(L, status);
    }

    static int safeXpcall(lua_State *L)
    {
        const int n = lua_gettop(L);
        luaL_checktype(L, 2, LUA_TFUNCTION);
        lua_pushvalue(L, 2);
        lua_pushcclosure(L, &guardedHandler, 1);
        lua_replace(L, 2);
        lua_pushvalue(L, 1); // the function above the handler
        lua_copy(L, 2, 1);
        lua_replace(L, 2);
        const int status = lua_pcall(L, n - 2, LUA_MULTRET, 1);
        lua_remove(L, 1); // the handler
        return passOn(L, status);
    }

    // An error raised by the count hook leaves the hooks off until it is caught, so the
    // script's message handler must not run then: it could loop for ever.
    static int guardedHandler(lua_State *L)
    {
        const LuaApplication &self = of(L);
        if (!self.overrun_.empty() || self.memoryOut_)
            return 1; // the error as it is
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_insert(L, 1);
        lua_call(L, lua_gettop(L) - 1, 1);
        return 1;
    }

    // The line is built in Lua's memory, under the cap, and never longer than one message
    // on the port: past that the arguments are measured, not copied.
    static int print(lua_State *L)
    {
        const int n = lua_gettop(L);
        luaL_Buffer line;
        luaL_buffinit(L, &line);
        std::size_t total = 0;
        for (int i = 1; i <= n; ++i) {
            if (i > 1 && total++ < PrintLimit)
                luaL_addchar(&line, '\t');
            std::size_t length = 0;
            const char *text = luaL_tolstring(L, i, &length);
            const std::size_t room = PrintLimit - std::min(total, PrintLimit);
            if (length > room) {
                lua_pushlstring(L, text, room);
                lua_remove(L, -2);
            }
            luaL_addvalue(&line);
            total += length;
        }
        luaL_pushresult(&line);
        std::size_t length = 0;
        const char *text = lua_tolstring(L, -1, &length);
        of(L).hw_.transmit(Port::Internal,
                           cp1250FromUtf8Leniently(cutText({text, length}, PrintLimit, total)));
        return 0;
    }

    // string.rep(s, n [, sep]) as Lua's, but copying by doubling: Lua's copies s n times
    // one by one, about 50 ms for 8 million copies of one byte, with no budget to stop it
    // once the result is allocated (and for ever for copies of nothing).
    static int repeat(lua_State *L)
    {
        std::size_t length = 0, separatorLength = 0;
        const char *text = luaL_checklstring(L, 1, &length);
        const lua_Integer n = luaL_checkinteger(L, 2);
        const char *separator = luaL_optlstring(L, 3, "", &separatorLength);
        if (n <= 0 || length + separatorLength == 0) {
            lua_pushliteral(L, "");
            return 1;
        }
        const std::size_t unit = length + separatorLength; // each copy after the first
        const auto copies = static_cast<lua_Unsigned>(n);
        if (unit < length || unit > (std::numeric_limits<std::size_t>::max() / 2) / copies)
            return luaL_error(L, "resulting string too large");
        const std::size_t total = length + (copies - 1) * unit;
        luaL_Buffer buffer;
        char *out = luaL_buffinitsize(L, &buffer, total);
        std::memcpy(out, text, length);
        std::size_t filled = length;
        if (copies > 1) {
            std::memcpy(out + filled, separator, separatorLength);
            std::memcpy(out + filled + separatorLength, text, length);
            filled += unit;
            // [length, filled) holds whole units: copy it after itself until the end.
            while (filled < total) {
                const std::size_t chunk = std::min(filled - length, total - filled);
                std::memcpy(out + filled, out + length, chunk);
                filled += chunk;
            }
        }
        luaL_pushresultsize(&buffer, total);
        return 1;
    }

    // Library functions that walk many elements in C, where no hook fires and nothing need
    // be allocated, pay one unit per element before they start, like one instruction each.
    static void chargeElements(lua_State *L, lua_Integer first, lua_Integer last)
    {
        if (last < first)
            return;
        const lua_Unsigned count =
            static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first) + 1;
        of(L).charge(L, static_cast<long long>(std::min<lua_Unsigned>(count, 1ULL << 62)));
    }

    // An optional whole-number argument, or fallback when it is absent; nullopt for anything
    // else (the function itself then reports it).
    static std::optional<lua_Integer> optionalInteger(lua_State *L, int index, lua_Integer fallback)
    {
        if (lua_isnoneornil(L, index))
            return fallback;
        int isInteger = 0;
        const lua_Integer value = lua_tointegerx(L, index, &isInteger);
        return isInteger ? std::optional(value) : std::nullopt;
    }

    // The length of a plain table (no metatable, so reading it runs no Lua code); nullopt
    // for anything else.
    static std::optional<lua_Integer> plainLength(lua_State *L, int index)
    {
        if (lua_type(L, index) != LUA_TTABLE)
            return std::nullopt;
        if (lua_getmetatable(L, index) != 0) {
            lua_pop(L, 1);
            return std::nullopt;
        }
        return static_cast<lua_Integer>(lua_rawlen(L, index));
    }

    static int chargedMove(lua_State *L)
    {
        // table.move(a1, f, e, t [, a2]) walks e - f + 1 elements.
        chargeElements(L, luaL_checkinteger(L, 2), luaL_checkinteger(L, 3));
        return callOriginal(L);
    }

    static int chargedInsert(lua_State *L)
    {
        // table.insert(t, pos, v) moves t[pos..#t] up by one.
        if (lua_gettop(L) == 3)
            if (const auto length = plainLength(L, 1))
                if (const auto pos = optionalInteger(L, 2, 0))
                    chargeElements(L, *pos, *length);
        return callOriginal(L);
    }

    static int chargedRemove(lua_State *L)
    {
        // table.remove(t [, pos]) moves t[pos+1..#t] down by one.
        if (const auto length = plainLength(L, 1))
            if (const auto pos = optionalInteger(L, 2, *length))
                chargeElements(L, *pos + 1, *length);
        return callOriginal(L);
    }

    // table.unpack(t [, i [, j]]) and table.concat(t [, sep [, i [, j]]]) read t[i..j].
    static int chargedRange(lua_State *L, int firstArgument)
    {
        const std::optional<lua_Integer> first = optionalInteger(L, firstArgument, 1);
        const std::optional<lua_Integer> last =
            lua_isnoneornil(L, firstArgument + 1) ? plainLength(L, 1)
                                                  : optionalInteger(L, firstArgument + 1, 0);
        if (first && last)
            chargeElements(L, *first, *last);
        return callOriginal(L);
    }
    static int chargedUnpack(lua_State *L) { return chargedRange(L, 2); }
    static int chargedConcat(lua_State *L) { return chargedRange(L, 3); }

    // string.byte(s [, i [, j]]), utf8.codepoint(s [, i [, j]]) and utf8.len(s [, i [, j]])
    // read bytes i..j of s (default i 1; j i for byte and codepoint, -1 for len), one unit
    // per byte for the first two (each gives a value), one per 16 bytes for len.
    static int chargedBytes(lua_State *L, lua_Integer defaultLast, lua_Integer bytesPerUnit)
    {
        if (lua_type(L, 1) == LUA_TSTRING) {
            const auto length = static_cast<lua_Integer>(lua_rawlen(L, 1));
            const auto position = [length](lua_Integer at) {
                return at >= 0 ? at : (at < -length ? 0 : length + at + 1);
            };
            const std::optional<lua_Integer> first = optionalInteger(L, 2, 1);
            if (first) {
                const std::optional<lua_Integer> last =
                    optionalInteger(L, 3, defaultLast == 0 ? *first : defaultLast);
                if (last) {
                    const lua_Integer from = std::max<lua_Integer>(position(*first), 1);
                    const lua_Integer to = std::min(position(*last), length);
                    if (to >= from)
                        chargeElements(L, 1, (to - from) / bytesPerUnit + 1);
                }
            }
        }
        return callOriginal(L);
    }
    static int chargedByte(lua_State *L) { return chargedBytes(L, 0, 1); }
    static int chargedCodepoint(lua_State *L) { return chargedBytes(L, 0, 1); }
    static int chargedUtf8Length(lua_State *L) { return chargedBytes(L, -1, 16); }

    // os.clock: the processor time used; under driven time, the seconds since the start,
    // so that it follows the same clock as everything else.
    static int processClock(lua_State *L)
    {
        if (!timeIsDriven())
            return callOriginal(L);
        const MonoTime since = monotonicNow() - of(L).startedAt_;
        lua_pushnumber(L, static_cast<lua_Number>(since.count()) / 1000.0);
        return 1;
    }

    static int wallTime(lua_State *L)
    {
        if (!lua_isnoneornil(L, 1))
            return callOriginal(L);
        lua_pushinteger(L, static_cast<lua_Integer>(wallSeconds()));
        return 1;
    }

    static int wallDate(lua_State *L)
    {
        if (lua_isnoneornil(L, 2)) {
            if (lua_isnone(L, 1))
                lua_pushliteral(L, "%c");
            lua_settop(L, 1);
            lua_pushinteger(L, static_cast<lua_Integer>(wallSeconds()));
        }
        return callOriginal(L);
    }

    // ---- The terminal table --------------------------------------------------------------

    static void openTerminalTable(lua_State *L)
    {
        static constexpr luaL_Reg display[] = {
            {"write", &displayWrite},   {"clear", &displayClear},     {"line", &displayLine},
            {"cursor", &displayCursor}, {"show_cursor", &showCursor}, {nullptr, nullptr}};
        static constexpr luaL_Reg terminal[] = {
            {"output", &output}, {"relay", &relay}, {"online", &online}, {"inputs", &inputs},
            {"send", &send},     {"now", &now},     {"after", &after},   {"every", &every},
            {"cancel", &cancel}, {nullptr, nullptr}};
        static constexpr luaL_Reg bytes[] = {
            {"write", &displayWrite}, {"line", &displayLine}, {"send", &send}, {nullptr, nullptr}};
        // Every function gets upvalue 1, whether it takes and gives raw bytes.
        const auto newTable = [L](const luaL_Reg *functions, std::size_t count, bool asBytes) {
            lua_createtable(L, 0, static_cast<int>(count));
            lua_pushboolean(L, asBytes);
            luaL_setfuncs(L, functions, 1);
        };
        newTable(terminal, std::size(terminal) - 1, false);
        newTable(display, std::size(display) - 1, false);
        lua_setfield(L, -2, "display");
        newTable(bytes, std::size(bytes) - 1, true);
        lua_setfield(L, -2, "raw");
        lua_setglobal(L, "terminal");
    }

    [[noreturn]] static void argumentError(lua_State *L, const char *call, const char *format,
                                           auto... values)
    {
        const std::string message = std::string(call) + ": " + format;
        luaL_error(L, message.c_str(), values...);
        std::abort(); // luaL_error does not return
    }

    // A value as an error message names it: numbers and booleans as they are, strings
    // quoted, anything else by its type.
    static const char *describe(lua_State *L, int index)
    {
        switch (lua_type(L, index)) {
        case LUA_TNUMBER:
        case LUA_TBOOLEAN:
            return luaL_tolstring(L, index, nullptr); // left on the stack for the message
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char *text = lua_tolstring(L, index, &length);
            const std::string quoted = "'" + cutText({text, length}, QuoteLimit) + "'";
            return lua_pushlstring(L, quoted.data(), quoted.size());
        }
        default:
            return luaL_typename(L, index);
        }
    }

    static lua_Integer integer(lua_State *L, int index, const char *call, const char *name,
                               lua_Integer low, lua_Integer high)
    {
        int isInteger = 0;
        const lua_Integer value = lua_tointegerx(L, index, &isInteger);
        if (!isInteger || lua_type(L, index) != LUA_TNUMBER)
            argumentError(L, call, "%s must be a whole number, got %s", name, describe(L, index));
        if (value < low || value > high)
            argumentError(L, call, "%s %I not in %I-%I", name, static_cast<LUAI_UACINT>(value),
                          static_cast<LUAI_UACINT>(low), static_cast<LUAI_UACINT>(high));
        return value;
    }

    static bool boolean(lua_State *L, int index, const char *call, const char *name)
    {
        if (lua_type(L, index) != LUA_TBOOLEAN)
            argumentError(L, call, "%s must be true or false, got %s", name, describe(L, index));
        return lua_toboolean(L, index);
    }

    // Whether the function is one of terminal.raw's: bytes in code page 1250 as they are,
    // rather than UTF-8 text (upvalue 1).
    static bool raw(lua_State *L) { return lua_toboolean(L, lua_upvalueindex(1)); }

    // A text argument in the terminal's code page: converted from UTF-8, or, for the raw
    // functions, the bytes as they are.
    static std::string text(lua_State *L, int index, const char *call, const char *name)
    {
        const int type = lua_type(L, index);
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
            argumentError(L, call, "%s must be a string, got %s", name, luaL_typename(L, index));
        std::size_t length = 0;
        const char *bytes = lua_tolstring(L, index, &length);
        if (raw(L))
            return {bytes, length};
        Cp1250Conversion converted = cp1250FromUtf8({bytes, length});
        if (converted.ok)
            return std::move(converted.bytes);
        if (converted.character == 0)
            argumentError(L, call,
                          "%s is not UTF-8 (byte 0x%s at %d; the terminal.raw functions take "
                          "code page 1250 bytes)",
                          name, hexByte(bytes[converted.at]).c_str(),
                          static_cast<int>(converted.at + 1));
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(converted.character));
        argumentError(L, call, "%s has '%s' (%s), which code page 1250 does not have", name,
                      utf8Of(converted.character).c_str(), code);
    }

    static std::string hexByte(char byte)
    {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(byte));
        return digits;
    }

    // A text the library hands to the script: UTF-8, or the bytes for the raw functions.
    static void pushText(lua_State *L, std::string_view bytes, bool asBytes)
    {
        if (asBytes) {
            lua_pushlstring(L, bytes.data(), bytes.size());
            return;
        }
        const std::string converted = utf8FromCp1250(bytes);
        lua_pushlstring(L, converted.data(), converted.size());
    }

    static void noMore(lua_State *L, int count, const char *call)
    {
        if (lua_gettop(L) > count)
            argumentError(L, call, "%d argument%s expected, got %d", count, count == 1 ? "" : "s",
                          lua_gettop(L));
    }

    static int displayWrite(lua_State *L)
    {
        const char *call = raw(L) ? "terminal.raw.write" : "terminal.display.write";
        const auto row = integer(L, 1, call, "row", 0, Display::Rows - 1);
        const auto column = integer(L, 2, call, "column", 0, Display::Columns - 1);
        const std::string written = text(L, 3, call, "text");
        noMore(L, 3, call);
        of(L).hw_.display().write(static_cast<int>(row), static_cast<int>(column), written);
        return 0;
    }

    static int displayClear(lua_State *L)
    {
        noMore(L, 0, "terminal.display.clear");
        of(L).hw_.display().clear();
        return 0;
    }

    static int displayLine(lua_State *L)
    {
        const char *call = raw(L) ? "terminal.raw.line" : "terminal.display.line";
        const auto row = integer(L, 1, call, "row", 0, Display::Rows - 1);
        noMore(L, 1, call);
        pushText(L, of(L).hw_.display().line(static_cast<int>(row)), raw(L));
        return 1;
    }

    static int displayCursor(lua_State *L)
    {
        constexpr const char *call = "terminal.display.cursor";
        const auto row = integer(L, 1, call, "row", 0, Display::Rows - 1);
        const auto column = integer(L, 2, call, "column", 0, Display::Columns - 1);
        noMore(L, 2, call);
        of(L).hw_.display().setCursor(static_cast<int>(row), static_cast<int>(column));
        return 0;
    }

    static int showCursor(lua_State *L)
    {
        constexpr const char *call = "terminal.display.show_cursor";
        const bool on = boolean(L, 1, call, "on");
        noMore(L, 1, call);
        of(L).hw_.display().showCursor(on);
        return 0;
    }

    static int output(lua_State *L)
    {
        constexpr const char *call = "terminal.output";
        const int index = static_cast<int>(integer(L, 1, call, "n", 1, Hardware::Outputs)) - 1;
        Hardware &hw = of(L).hw_;
        if (lua_gettop(L) == 1) {
            lua_pushboolean(L, hw.output(index));
            return 1;
        }
        const bool on = boolean(L, 2, call, "on");
        noMore(L, 2, call);
        lua_pushboolean(L, hw.setOutput(index, on));
        return 1;
    }

    static int relay(lua_State *L)
    {
        constexpr const char *call = "terminal.relay";
        LuaApplication &self = of(L);
        const int index = static_cast<int>(integer(L, 1, call, "n", 1, Hardware::Relays)) - 1;
        if (lua_gettop(L) == 1) {
            lua_pushboolean(L, self.hw_.relay(index));
            return 1;
        }
        noMore(L, 2, call);
        auto &pulseEnd = self.pulseEnds_[static_cast<std::size_t>(index)];
        if (lua_type(L, 2) == LUA_TNUMBER) {
            const auto ms = integer(L, 2, call, "ms", 1, LongestTime);
            pulseEnd = self.now_ + MonoTime{ms};
            lua_pushboolean(L, self.hw_.setRelay(index, true));
            return 1;
        }
        if (lua_type(L, 2) != LUA_TBOOLEAN)
            argumentError(L, call, "second argument must be true, false or milliseconds, got %s",
                          describe(L, 2));
        pulseEnd.reset();
        lua_pushboolean(L, self.hw_.setRelay(index, lua_toboolean(L, 2)));
        return 1;
    }

    static int online(lua_State *L)
    {
        constexpr const char *call = "terminal.online";
        Hardware &hw = of(L).hw_;
        if (lua_gettop(L) == 0) {
            lua_pushboolean(L, hw.online());
            return 1;
        }
        const bool on = boolean(L, 1, call, "on");
        noMore(L, 1, call);
        lua_pushboolean(L, hw.setOnline(on));
        return 1;
    }

    static int inputs(lua_State *L)
    {
        noMore(L, 0, "terminal.inputs");
        const std::uint8_t levels = of(L).hw_.inputs();
        lua_createtable(L, 4, 0);
        for (int i = 0; i < 4; ++i) {
            lua_pushboolean(L, (levels >> i) & 1);
            lua_rawseti(L, -2, i + 1);
        }
        return 1;
    }

    static int send(lua_State *L)
    {
        const char *call = raw(L) ? "terminal.raw.send" : "terminal.send";
        if (lua_type(L, 1) != LUA_TSTRING)
            argumentError(L, call, "port must be \"com1\", \"com2\" or \"int\", got %s",
                          luaL_typename(L, 1));
        std::size_t length = 0;
        const char *bytes = lua_tolstring(L, 1, &length);
        const std::string_view name(bytes, length);
        const auto found = std::find(PortNames.begin(), PortNames.end(), name);
        if (found == PortNames.end())
            argumentError(L, call, "unknown port %s", describe(L, 1));
        const std::string message = text(L, 2, call, "text");
        noMore(L, 2, call);
        of(L).hw_.transmit(static_cast<Port>(found - PortNames.begin()), message);
        return 0;
    }

    static int now(lua_State *L)
    {
        noMore(L, 0, "terminal.now");
        lua_pushinteger(L, static_cast<lua_Integer>(of(L).now_.count()));
        return 1;
    }

    static int addTimer(lua_State *L, const char *call, bool repeat)
    {
        LuaApplication &self = of(L);
        const auto ms = integer(L, 1, call, "ms", repeat ? 1 : 0, LongestTime);
        if (lua_type(L, 2) != LUA_TFUNCTION)
            argumentError(L, call, "fn must be a function, got %s", luaL_typename(L, 2));
        noMore(L, 2, call);
        if (self.timers_.size() >= self.limits_.timers)
            argumentError(L, call, "too many timers (%d running)",
                          static_cast<int>(self.timers_.size()));
        const std::uint64_t id = self.nextTimerId_++;
        lua_rawgetp(L, LUA_REGISTRYINDEX, &timersKey);
        lua_pushvalue(L, 2);
        lua_rawseti(L, -2, static_cast<lua_Integer>(id));
        const Timer timer{self.now_ + MonoTime{ms}, repeat ? MonoTime{ms} : MonoTime{0}};
        self.timers_.emplace(id, timer);
        self.queue_.insert({timer.due, id});
        lua_pushinteger(L, static_cast<lua_Integer>(id));
        return 1;
    }

    static int after(lua_State *L) { return addTimer(L, "terminal.after", false); }
    static int every(lua_State *L) { return addTimer(L, "terminal.every", true); }

    static int cancel(lua_State *L)
    {
        constexpr const char *call = "terminal.cancel";
        LuaApplication &self = of(L);
        const auto id = integer(L, 1, call, "id", LUA_MININTEGER, LUA_MAXINTEGER);
        noMore(L, 1, call);
        const auto it = self.timers_.find(static_cast<std::uint64_t>(id));
        if (id <= 0 || it == self.timers_.end()) {
            lua_pushboolean(L, false);
            return 1;
        }
        self.queue_.erase({it->second.due, it->first});
        self.timers_.erase(it);
        self.forgetTimerFunction(static_cast<std::uint64_t>(id));
        lua_pushboolean(L, true);
        return 1;
    }

    static inline const char timersKey = 0;

    Hardware &hw_;
    const std::filesystem::path path_;
    const std::string name_;
    const LuaLimits limits_;

    lua_State *state_ = nullptr;
    std::size_t used_ = 0;
    long long budget_ = 0;
    std::string overrun_; // the budget error, once spent
    bool memoryOut_ = false;
    CallTime time_;
    unsigned allocations_ = 0;

    MonoTime now_{0};
    MonoTime startedAt_{0}; // for os.clock under driven time
    MonoTime nextCheck_{0};
    std::optional<FileStamp> stamp_;
    std::array<std::optional<MonoTime>, Hardware::Relays> pulseEnds_{};
    std::set<std::pair<MonoTime, std::uint64_t>> queue_; // timers by due time, then age
    std::unordered_map<std::uint64_t, Timer> timers_;
    std::uint64_t nextTimerId_ = 1;
    bool wantsClock_ = false;
    LocalTime clockSeen_;
};

} // namespace

std::unique_ptr<Application> makeLuaApplication(Hardware &hardware, const std::string &path,
                                                LuaLimits limits)
{
    return std::make_unique<LuaApplication>(hardware, path, limits);
}

std::unique_ptr<Application> makeChosenApplication(Hardware &hardware)
{
    const char *path = std::getenv("EMUL_APP");
    if (path == nullptr || *path == '\0')
        return makeFirmware(hardware);
    return makeLuaApplication(hardware, path);
}

} // namespace emul
