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

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace emul
{

// Watches the lines a script runs and the functions it enters, from outside the sandbox
// (coverage, the debugger): called from the sandbox's hook, in the thread that runs them,
// coroutines included.
class LuaLineObserver
{
public:
    virtual ~LuaLineObserver() = default;
    virtual void lineRun(lua_State *L, lua_Debug *event) = 0;
    virtual void functionEntered(lua_State *L, lua_Debug *event) = 0;
    // The script loads a chunk of its own (load): from now on a line may be another chunk's
    // than the application file's.
    virtual void otherChunksLoaded() = 0;
    // The hook events it needs now (LUA_MASKLINE, LUA_MASKCALL): the sandbox asks at the start
    // of each call into the script and at refreshHook().
    virtual int hookMask() const { return LUA_MASKLINE | LUA_MASKCALL; }
    // Whether errorRaised is to see each error that ends a call, where it is raised (the
    // script's own pcall and xpcall catch theirs first); asked at the start of each call.
    virtual bool watchesErrors() const { return false; }
    // An error is on its way out of the call: the stack is still there (level 0 is the
    // sandbox's message handler), the error value at index 1.
    virtual void errorRaised(lua_State *L) { static_cast<void>(L); }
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
    // An observer of the script's lines (at most MaxObservers), added before open(). With
    // none, or none that wants a hook event now, nothing is watched and the hook costs what
    // the instruction budget alone costs.
    static constexpr std::size_t MaxObservers = 2;
    void addLineObserver(LuaLineObserver *observer);
    // An observer's hookMask() changed: the hook of the state and of the running thread
    // (and of each coroutine as it is next resumed) follows it.
    void refreshHook(lua_State *running);
    void close();
    lua_State *state() const { return state_; }

    // A library call begins: the time it spends in the application counts from here.
    void startCall() { time_.start(); }
    CallTime &callTime() { return time_; }
    // The application waits in the middle of a call (a debugger stopped it): until
    // resumeCall the time does not count in the call's budget, and a budget the call has
    // spent refuses nothing (the debugger reads the state); then it is as it was.
    void suspendCall();
    void resumeCall();
    // os.clock under driven time counts the seconds since this moment.
    void setClockStart(MonoTime start) { clockStart_ = start; }

    // Calls the function below nargs arguments with a fresh instruction budget; the error
    // that ended it, when it did not run to its end.
    std::optional<std::string> call(int nargs);
    // The error value at the stack index as a text for the trace.
    std::string errorText(int index) const;

    // Runs the function below nargs arguments on thread (a fresh one, made from the state)
    // in the middle of a call (a debugger's expression): with an instruction budget of its
    // own, and a time budget of its own too when ownTime (else its time counts in the call's),
    // no line watched, and the call's budgets as they were afterwards; from is the thread
    // running now. The results stay on thread (*results of them); the error that ended it
    // otherwise ("cannot yield here" for a yield).
    std::optional<std::string> callAside(lua_State *thread, lua_State *from, int nargs,
                                         int *results, bool ownTime);

    // After a protected call the script made (pcall, xpcall, coroutine.resume) ended with
    // status, its error on top: raises it again when a budget was spent or memory ran out,
    // so that the script cannot catch that and go on.
    static void passOnStop(lua_State *L, int status);

private:
    static void *allocate(void *data, void *block, std::size_t oldSize, std::size_t newSize);
    static void hook(lua_State *L, lua_Debug *event);
    void setHook(lua_State *L, int count);
    static int errorHandler(lua_State *L);
    // Before a coroutine runs: the hook of the thread that resumes it, if it differs.
    static void prepareThread(lua_State *resumer, lua_State *thread);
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
    // The call has a message handler for its errors (an observer watches them), and a spent
    // budget's error is on its way to it: memory is not refused until it has run.
    bool errorsWatched_ = false;
    bool handlerPending_ = false;
    CallTime time_;
    unsigned allocations_ = 0;
    MonoTime clockStart_{0};
    struct Suspended {
        std::string overrun;
        bool memoryOut = false;
    } suspended_;
    std::array<LuaLineObserver *, MaxObservers> observers_{};
    // Each observer's hookMask() when the hook was last set, and their union.
    std::array<int, MaxObservers> masks_{};
    int watched_ = 0;
};

} // namespace emul

#endif // EMUL_LUASANDBOX_H
