// Lua's pattern functions (string.find, match, gmatch, gsub) with a budget. Lua's own
// matcher runs in C, where no hook can stop it, and some patterns backtrack for a very long
// time (string.find(("a"):rep(40), ("a*"):rep(20) .. "b")). These are the same functions
// with the same results, but every matching step is charged, so that an application's
// instruction budget also ends a match that would not end.
#ifndef EMUL_LUAPATTERN_H
#define EMUL_LUAPATTERN_H

#include <lua.hpp>

namespace emul
{

// Takes units off the running call's budget; raises a Lua error once it is spent.
using ChargeFunction = void (*)(lua_State *state, long long units);

// Replaces find, match, gmatch and gsub in the table on top of the stack.
void openPatternFunctions(lua_State *state, ChargeFunction charge);

} // namespace emul

#endif // EMUL_LUAPATTERN_H
