// coroutine.resume and coroutine.wrap as Lua's, except that a spent budget or a memory error
// inside the coroutine goes on up through them, as through the sandbox's pcall: the script
// cannot catch it in the coroutine's caller and go on. A coroutine runs under the budgets of
// the call that resumes it (it has the hook of the thread that made it).
#ifndef EMUL_LUACOROUTINES_H
#define EMUL_LUACOROUTINES_H

#include <lua.hpp>

namespace emul
{

// Raises the error on top again when the script must not catch it (see LuaSandbox).
using PassOnStop = void (*)(lua_State *L, int status);

// Replaces resume and wrap in the table at the stack index.
void openCoroutineFunctions(lua_State *L, int coroutine, PassOnStop passOnStop);

} // namespace emul

#endif // EMUL_LUACOROUTINES_H
