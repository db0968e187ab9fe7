#include "luasandbox.h"

#include "luaarguments.h"
#include "luacharged.h"
#include "luacoroutines.h"
#include "luapattern.h"
#include "luasort.h"
#include "luawrapped.h"

#include <cstdlib>
#include <cstring>

namespace emul
{
namespace
{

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
// The longest error message kept for the trace.
constexpr std::size_t MessageLimit = 1024;
// The callers an error message lists at most.
constexpr int MaxCallers = 4;

} // namespace

// ---- The state ---------------------------------------------------------------------------

std::optional<std::string> LuaSandbox::open(lua_CFunction addGlobals, void *context)
{
    // A fresh state starts with its budgets whole, whatever ended the one before.
    used_ = 0;
    overrun_.clear();
    memoryOut_ = false;
    state_ = lua_newstate(&LuaSandbox::allocate, this);
    if (state_ == nullptr)
        return "not enough memory to start";
    *static_cast<LuaSandbox **>(lua_getextraspace(state_)) = this;
    setHook(state_, HookStep);
    budget_ = limits_.instructions;
    lua_pushcfunction(state_, &LuaSandbox::build);
    int status = lua_pcall(state_, 0, 0, 0);
    if (status == LUA_OK) {
        lua_pushcfunction(state_, addGlobals);
        lua_pushlightuserdata(state_, context);
        status = lua_pcall(state_, 1, 0, 0);
    }
    if (status != LUA_OK) {
        std::string why = "cannot start Lua: " + errorText(-1);
        close();
        return why;
    }
    return std::nullopt;
}

void LuaSandbox::close()
{
    if (state_ != nullptr)
        lua_close(state_);
    state_ = nullptr;
}

void LuaSandbox::addLineObserver(LuaLineObserver *observer)
{
    for (LuaLineObserver *&slot : observers_)
        if (slot == nullptr) {
            slot = observer;
            return;
        }
}

std::optional<std::string> LuaSandbox::call(int nargs)
{
    budget_ = limits_.instructions;
    overrun_.clear();
    memoryOut_ = false;
    setHook(state_, HookStep);
    errorsWatched_ = false;
    handlerPending_ = false;
    for (const LuaLineObserver *observer : observers_)
        errorsWatched_ = errorsWatched_ || (observer != nullptr && observer->watchesErrors());
    // The message handler goes below the function and its arguments.
    const int handler = lua_gettop(state_) - nargs;
    lua_pushcfunction(state_, &LuaSandbox::errorHandler);
    lua_insert(state_, handler);
    const int status = lua_pcall(state_, nargs, 0, handler);
    lua_remove(state_, handler);
    if (!overrun_.empty())
        return overrun_;
    if (status == LUA_ERRMEM || memoryOut_)
        return "not enough memory: the application may use " +
               std::to_string(limits_.memory >> 20) + " MiB";
    if (status != LUA_OK && status != LUA_ERRRUN && status != LUA_ERRSYNTAX &&
        status != LUA_ERRERR) {
        // Lua built as C++ turns a C++ exception (only std::bad_alloc can come from the
        // library's functions) into this, with no message of its own.
        return "not enough memory in the program running the terminal";
    }
    if (status != LUA_OK)
        return errorText(-1);
    return std::nullopt;
}

// The message handler of the library's calls into the application: a message that names
// where it was raised gets the application's frames that led there, so that an error in a
// helper (show() calling terminal.display.write) also tells where the helper was called
// from: "app.lua:4: terminal.display.write: row 7 not in 0-3 (called from app.lua:12 in
// on_key)". Only Lua functions have lines; the library's own C frames are left out.
int LuaSandbox::withCallers(lua_State *L)
{
    std::size_t length = 0;
    const char *text = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &length) : nullptr;
    if (text == nullptr || !of(L).overrun_.empty() || of(L).memoryOut_)
        return 1; // an error object, or a stop whose message says all
    const std::string_view message(text, length);
    std::string callers;
    int listed = 0;
    bool named = false; // the frame the message names has been passed
    lua_Debug frame;
    for (int level = 1; lua_getstack(L, level, &frame); ++level) {
        if (lua_getinfo(L, "Sln", &frame) == 0 || frame.currentline <= 0)
            continue;
        std::string where = std::string(frame.short_src) + ':' + std::to_string(frame.currentline);
        // The frames from the one the message names on: a message that names none (raised
        // with a level past the stack, or made without a place) gets none of them.
        if (!named) {
            named = message.substr(0, where.size() + 1) == where + ':';
            continue;
        }
        if (listed == MaxCallers) {
            callers += ", ...";
            break;
        }
        if (listed++ > 0)
            callers += ", ";
        callers += where;
        if (frame.name != nullptr)
            callers += std::string(" in ") + frame.name;
    }
    if (listed == 0)
        return 1;
    lua_pushfstring(L, "%s (called from %s)", text, callers.c_str());
    return 1;
}

std::string LuaSandbox::errorText(int index) const
{
    std::size_t length = 0;
    if (const char *text = lua_tolstring(state_, index, &length))
        return cutText({text, length}, MessageLimit);
    return std::string("error object is a ") + luaL_typename(state_, index) + " value";
}

void LuaSandbox::suspendCall()
{
    time_.suspend();
    // While the application waits its spent budget does not refuse the debugger's work.
    suspended_.overrun = std::move(overrun_);
    suspended_.memoryOut = memoryOut_;
    overrun_.clear();
    memoryOut_ = false;
}

void LuaSandbox::resumeCall()
{
    overrun_ = std::move(suspended_.overrun);
    memoryOut_ = suspended_.memoryOut;
    time_.resume();
}

std::optional<std::string> LuaSandbox::callAside(lua_State *thread, lua_State *from, int nargs,
                                                 int *results, bool ownTime)
{
    // The stopped call's budgets, as they were.
    const long long budget = budget_;
    std::string overrun = std::move(overrun_);
    const bool memoryOut = memoryOut_;
    const CallTime time = time_;
    budget_ = limits_.instructions;
    overrun_.clear();
    memoryOut_ = false;
    if (ownTime)
        time_.start();
    // The budget's count only: nothing watches the lines of an expression.
    lua_sethook(thread, &LuaSandbox::hook, LUA_MASKCOUNT, HookStep);
    *results = 0;
    const int status = lua_resume(thread, from, nargs, results);
    std::optional<std::string> error;
    if (!overrun_.empty())
        error = overrun_;
    else if (status == LUA_ERRMEM || memoryOut_)
        error = "not enough memory: the application may use " +
                std::to_string(limits_.memory >> 20) + " MiB";
    else if (status == LUA_YIELD)
        error = "cannot yield here";
    else if (status != LUA_OK) {
        std::size_t length = 0;
        const char *text = lua_tolstring(thread, -1, &length);
        error = text != nullptr
                    ? cutText({text, length}, MessageLimit)
                    : std::string("error object is a ") + luaL_typename(thread, -1) + " value";
    }
    if (error)
        *results = 0;
    budget_ = budget;
    overrun_ = std::move(overrun);
    memoryOut_ = memoryOut;
    // Time spent here counts in the call unless the expression had its own.
    if (ownTime)
        time_ = time;
    return error;
}

// ---- The budgets -------------------------------------------------------------------------

void *LuaSandbox::allocate(void *data, void *block, std::size_t oldSize, std::size_t newSize)
{
    auto *self = static_cast<LuaSandbox *>(data);
    const std::size_t old = block != nullptr ? oldSize : 0;
    if (newSize == 0) {
        std::free(block);
        self->used_ -= old;
        return nullptr;
    }
    if (newSize > old && newSize - old > self->limits_.memory - self->used_)
        return nullptr;
    if (!self->overrun_.empty() && self->state_ != nullptr && !self->handlerPending_)
        return nullptr; // the call is over: the error is on its way out
    const bool large = newSize >= LargeAllocation;
    if ((large || ++self->allocations_ % SmallAllocationsPerLook == 0) && self->state_ != nullptr &&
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

// The one hook of the application's threads. Lua keeps one hook per thread, and a coroutine
// starts with the hook of the thread that made it, so everything that watches the script
// shares this function and setHook's mask: the instruction budget takes the count events, the
// line observers (coverage, the debugger) the line and call events they asked for.
void LuaSandbox::hook(lua_State *L, lua_Debug *event)
{
    LuaSandbox &self = of(L);
    switch (event->event) {
    case LUA_HOOKCOUNT:
        self.charge(L, HookStep);
        break;
    case LUA_HOOKLINE:
        for (std::size_t i = 0; i < MaxObservers; ++i)
            if ((self.masks_[i] & LUA_MASKLINE) != 0)
                self.observers_[i]->lineRun(L, event);
        break;
    case LUA_HOOKCALL:
    case LUA_HOOKTAILCALL:
        for (std::size_t i = 0; i < MaxObservers; ++i)
            if ((self.masks_[i] & LUA_MASKCALL) != 0)
                self.observers_[i]->functionEntered(L, event);
        break;
    default:
        break;
    }
}

void LuaSandbox::setHook(lua_State *L, int count)
{
    watched_ = 0;
    for (std::size_t i = 0; i < MaxObservers; ++i) {
        masks_[i] = observers_[i] != nullptr ? observers_[i]->hookMask() : 0;
        watched_ |= masks_[i];
    }
    lua_sethook(L, &LuaSandbox::hook, LUA_MASKCOUNT | watched_, count);
}

void LuaSandbox::refreshHook(lua_State *running)
{
    if (state_ == nullptr)
        return;
    // The count goes on where it was (one instruction once a budget is spent).
    const int count = lua_gethookcount(state_);
    setHook(state_, count);
    if (running != nullptr && running != state_)
        lua_sethook(running, &LuaSandbox::hook, LUA_MASKCOUNT | watched_,
                    lua_gethookcount(running));
}

void LuaSandbox::prepareThread(lua_State *resumer, lua_State *thread)
{
    const int mask = lua_gethookmask(resumer);
    if (lua_gethookmask(thread) != mask)
        lua_sethook(thread, &LuaSandbox::hook, mask, lua_gethookcount(thread));
}

// The message handler of the library's calls into the application: the observers that watch
// errors see it first, where it was raised; then the message gets its callers (withCallers).
int LuaSandbox::errorHandler(lua_State *L)
{
    LuaSandbox &self = of(L);
    if (self.errorsWatched_)
        for (LuaLineObserver *observer : self.observers_)
            if (observer != nullptr && observer->watchesErrors())
                observer->errorRaised(L);
    self.handlerPending_ = false;
    lua_settop(L, 1);
    return withCallers(L);
}

void LuaSandbox::chargeFromLibrary(lua_State *L, long long units)
{
    of(L).charge(L, units);
}

// Takes units off the budget. Once it is spent every further instruction raises the
// error again, so that a pcall in the script cannot swallow it and go on.
void LuaSandbox::charge(lua_State *L, long long units)
{
    budget_ -= units;
    if (budget_ > 0 && overrun_.empty() && !time_.spent())
        return;
    if (overrun_.empty())
        stop(L, budget_ > 0 ? timeMessage() : "instruction budget exceeded");
    // The call's message handler, if it has one, is called on the way out: it may take memory.
    handlerPending_ = errorsWatched_;
    lua_pushstring(L, overrun_.c_str());
    lua_error(L);
}

std::string LuaSandbox::timeMessage() const
{
    return "time budget exceeded (" + std::to_string(limits_.callTime.count()) +
           " ms of CPU time per library call)";
}

// Ends the running call with the message: from now on every instruction raises it.
void LuaSandbox::stop(lua_State *L, const std::string &message)
{
    // Where the script was: the innermost Lua function on the stack.
    lua_Debug where;
    for (int level = 0; lua_getstack(L, level, &where) != 0; ++level) {
        lua_getinfo(L, "Sl", &where);
        if (where.currentline > 0) {
            overrun_ =
                std::string(where.short_src) + ":" + std::to_string(where.currentline) + ": ";
            break;
        }
    }
    overrun_ += message;
    setHook(L, 1);
}

// ---- The libraries -----------------------------------------------------------------------

int LuaSandbox::build(lua_State *L)
{
    luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
    luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
    luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
    luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
    luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
    luaL_requiref(L, LUA_COLIBNAME, luaopen_coroutine, 1);
    luaL_requiref(L, LUA_OSLIBNAME, luaopen_os, 0);
    const int os = lua_gettop(L);
    const int coroutine = os - 1;
    const int utf8 = os - 2;
    const int table = os - 4;
    const int string = os - 5;
    const int base = os - 6;

    for (const char *name : {"dofile", "loadfile", "require", "warn"}) {
        lua_pushnil(L);
        lua_setfield(L, base, name);
    }
    wrapField(L, base, "load", &safeLoad);
    wrapField(L, base, "setmetatable", &safeSetMetatable);
    wrapField(L, base, "collectgarbage", &safeCollectGarbage);
    lua_pushcfunction(L, &safePcall);
    lua_setfield(L, base, "pcall");
    lua_pushcfunction(L, &safeXpcall);
    lua_setfield(L, base, "xpcall");
    static constexpr CoroutineGuards guards{&LuaSandbox::passOnStop, &LuaSandbox::prepareThread};
    openCoroutineFunctions(L, coroutine, &guards);

    lua_pushnil(L);
    lua_setfield(L, string, "dump");
    lua_pushvalue(L, string);
    openPatternFunctions(L, &LuaSandbox::chargeFromLibrary);
    lua_pop(L, 1);
    openChargedFunctions(L, string, table, utf8, &LuaSandbox::chargeFromLibrary);
    lua_pushvalue(L, table);
    openSortFunction(L, &LuaSandbox::chargeFromLibrary);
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
    lua_settop(L, 0);
    return 0;
}

// load(chunk [, chunkname [, mode [, env]]]): text chunks only, whatever mode says.
int LuaSandbox::safeLoad(lua_State *L)
{
    for (LuaLineObserver *observer : of(L).observers_)
        if (observer != nullptr)
            observer->otherChunksLoaded();
    if (lua_gettop(L) < 3)
        lua_settop(L, 3);
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    return callOriginal(L);
}

int LuaSandbox::safeSetMetatable(lua_State *L)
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

int LuaSandbox::safeCollectGarbage(lua_State *L)
{
    const char *option = luaL_optstring(L, 1, "collect");
    for (const char *allowed : {"collect", "count", "step", "isrunning"})
        if (std::strcmp(option, allowed) == 0)
            return callOriginal(L);
    return luaL_error(L, "collectgarbage: option '%s' is not available", option);
}

void LuaSandbox::passOnStop(lua_State *L, int status)
{
    LuaSandbox &self = of(L);
    if (status == LUA_ERRMEM)
        self.memoryOut_ = true;
    if (!self.overrun_.empty() || self.memoryOut_) {
        self.handlerPending_ = self.errorsWatched_;
        lua_error(L);
    }
}

// The end of pcall and xpcall, also when the call yielded and was resumed (a continuation):
// true and the results, or false and the error, unless the error ended the call.
int LuaSandbox::finishPcall(lua_State *L, int status, lua_KContext below)
{
    passOnStop(L, status);
    if (status != LUA_OK && status != LUA_YIELD) {
        lua_pushboolean(L, 0);
        lua_pushvalue(L, -2);
        return 2;
    }
    return lua_gettop(L) - static_cast<int>(below);
}

// As Lua's: a coroutine may yield inside the call.
int LuaSandbox::safePcall(lua_State *L)
{
    luaL_checkany(L, 1);
    lua_pushboolean(L, 1); // the first result, if all goes well
    lua_insert(L, 1);
    const int status = lua_pcallk(L, lua_gettop(L) - 2, LUA_MULTRET, 0, 0, &finishPcall);
    return finishPcall(L, status, 0);
}

int LuaSandbox::safeXpcall(lua_State *L)
{
    const int n = lua_gettop(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, &guardedHandler, 1);
    lua_replace(L, 2);
    lua_pushboolean(L, 1); // the first result, if all goes well
    lua_pushvalue(L, 1);   // the function
    lua_rotate(L, 3, 2);   // both below the function's arguments
    const int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, &finishPcall);
    return finishPcall(L, status, 2);
}

// An error raised by the count hook leaves the hooks off until it is caught, so the
// script's message handler must not run then: it could loop for ever.
int LuaSandbox::guardedHandler(lua_State *L)
{
    const LuaSandbox &self = of(L);
    if (!self.overrun_.empty() || self.memoryOut_)
        return 1; // the error as it is
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// os.clock: the processor time used; under driven time, the seconds since the start,
// so that it follows the same clock as everything else.
int LuaSandbox::processClock(lua_State *L)
{
    if (!timeIsDriven())
        return callOriginal(L);
    const MonoTime since = monotonicNow() - of(L).clockStart_;
    lua_pushnumber(L, static_cast<lua_Number>(since.count()) / 1000.0);
    return 1;
}

int LuaSandbox::wallTime(lua_State *L)
{
    if (!lua_isnoneornil(L, 1))
        return callOriginal(L);
    lua_pushinteger(L, static_cast<lua_Integer>(wallSeconds()));
    return 1;
}

int LuaSandbox::wallDate(lua_State *L)
{
    if (lua_isnoneornil(L, 2)) {
        if (lua_isnone(L, 1))
            lua_pushliteral(L, "%c");
        lua_settop(L, 1);
        lua_pushinteger(L, static_cast<lua_Integer>(wallSeconds()));
    }
    return callOriginal(L);
}

} // namespace emul
