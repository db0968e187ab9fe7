// The Lua state a terminal application runs in, and the limits it runs under. The script
// gets safe base functions, coroutine, string, table, math, utf8 and the clocks of os only; every
// call into it has an instruction budget and a CPU time budget, and the whole state a memory cap.
// A budget, once spent, ends the call however the script tries to go on.
#ifndef EMUL_LUASANDBOX_H
#define EMUL_LUASANDBOX_H

#include "calltime.h"
#include "clock.h"
#include "lualimits.h"

#include <lua.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace emul
{

// Watches the lines a script runs and the functions it enters, from outside the sandbox
// (coverage; a debugger would be another): called from the sandbox's hook, in the thread
// that runs them, coroutines included.
class LuaLineObserver
{
public:
    virtual ~LuaLineObserver() = default;
    virtual void lineRun(lua_State *L, lua_Debug *event) = 0;
    virtual void functionEntered(lua_State *L, lua_Debug *event) = 0;
    // The script loads a chunk of its own (load): from now on a line may be another chunk's
    // than the application file's.
    virtual void otherChunksLoaded() = 0;
};

class LuaSandbox
{
public:
    explicit LuaSandbox(const LuaLimits &limits) : limits_(limits), time_(limits.callTime) {}
    ~LuaSandbox() { close(); }

    LuaSandbox(const LuaSandbox &) = delete;
    LuaSandbox &operator=(const LuaSandbox &) = delete;

    // The sandbox a function of the state's runs in.
    static LuaSandbox &of(lua_State *L)
    {
        return **static_cast<LuaSandbox **>(lua_getextraspace(L));
    }

    // A fresh state with the sandbox's libraries, to which addGlobals (called protected,
    // with context as its light userdata argument) adds the application's own; the reason
    // when it could not be made (nothing open then).
    std::optional<std::string> open(lua_CFunction addGlobals, void *context);
    // The observer of the script's lines, set before open(); null for none (nothing is then
    // watched, and the hook costs what the instruction budget alone costs).
    void setLineObserver(LuaLineObserver *observer) { observer_ = observer; }
    void close();
    lua_State *state() const { return state_; }

    // A library call begins: the time it spends in the application counts from here.
    void startCall() { time_.start(); }
    CallTime &callTime() { return time_; }
    // os.clock under driven time counts the seconds since this moment.
    void setClockStart(MonoTime start) { clockStart_ = start; }

    // Calls the function below nargs arguments with a fresh instruction budget; the error
    // that ended it, when it did not run to its end.
    std::optional<std::string> call(int nargs);
    // The error value at the stack index as a text for the trace.
    std::string errorText(int index) const;

    // After a protected call the script made (pcall, xpcall, coroutine.resume) ended with
    // status, its error on top: raises it again when a budget was spent or memory ran out,
    // so that the script cannot catch that and go on.
    static void passOnStop(lua_State *L, int status);

private:
    static void *allocate(void *data, void *block, std::size_t oldSize, std::size_t newSize);
    static void hook(lua_State *L, lua_Debug *event);
    void setHook(lua_State *L, int count);
    static void chargeFromLibrary(lua_State *L, long long units);
    void charge(lua_State *L, long long units);
    void stop(lua_State *L, const std::string &message);
    std::string timeMessage() const;

    static int build(lua_State *L);
    static int finishPcall(lua_State *L, int status, lua_KContext below);
    static int safeLoad(lua_State *L);
    static int safeSetMetatable(lua_State *L);
    static int safeCollectGarbage(lua_State *L);
    static int safePcall(lua_State *L);
    static int safeXpcall(lua_State *L);
    static int guardedHandler(lua_State *L);
    static int withCallers(lua_State *L);
    static int processClock(lua_State *L);
    static int wallTime(lua_State *L);
    static int wallDate(lua_State *L);

    const LuaLimits limits_;
    lua_State *state_ = nullptr;
    std::size_t used_ = 0;
    long long budget_ = 0;
    std::string overrun_; // the budget error, once spent
    bool memoryOut_ = false;
    CallTime time_;
    unsigned allocations_ = 0;
    MonoTime clockStart_{0};
    LuaLineObserver *observer_ = nullptr;
};

} // namespace emul

#endif // EMUL_LUASANDBOX_H
