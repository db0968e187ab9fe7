// coroutine.resume and coroutine.wrap as Lua's, except that a spent budget or a memory error
// inside the coroutine goes on up through them, as through the sandbox's pcall: the script
// cannot catch it in the coroutine's caller and go on. A coroutine runs under the budgets of
// the call that resumes it (it has the hook of the thread that made it, or that resumes it
// when the sandbox's hook has changed since).
#ifndef EMUL_LUACOROUTINES_H
#define EMUL_LUACOROUTINES_H

#include <lua.hpp>

namespace emul
{

// What the sandbox does around each resume (functions that outlive the state).
struct CoroutineGuards {
    // Raises the error on top again when the script must not catch it (see LuaSandbox).
    void (*passOnStop)(lua_State *L, int status);
    // Before the coroutine runs: gives it the resumer's hook (see LuaSandbox).
    void (*prepare)(lua_State *resumer, lua_State *thread);
};

// Replaces resume and wrap in the table at the stack index.
void openCoroutineFunctions(lua_State *L, int coroutine, const CoroutineGuards *guards);

} // namespace emul

#endif // EMUL_LUACOROUTINES_H
