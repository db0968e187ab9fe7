// table.sort with a budget. Lua's own sort runs in C, where no hook can stop it: sorting
// 100,000 numbers takes about 34 ms, a few million seconds, without one Lua instruction or
// allocation. This is the same algorithm with the same results and errors, but every
// comparison is charged, so that the application's budgets also end a sort.
#ifndef EMUL_LUASORT_H
#define EMUL_LUASORT_H

#include "luapattern.h"

namespace emul
{

// Replaces sort in the table on top of the stack.
void openSortFunction(lua_State *state, ChargeFunction charge);

} // namespace emul

#endif // EMUL_LUASORT_H
