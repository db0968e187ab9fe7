// A library function replaced by a wrapper that checks or charges its call and then calls
// the original, so that the script sees the original's results and errors.
#ifndef EMUL_LUAWRAPPED_H
#define EMUL_LUAWRAPPED_H

#include <lua.hpp>

namespace emul
{

// Replaces t[name] (t at stack index t) with fn, which gets the original as its upvalue 1
// and any values pushed above the table as its further upvalues (popped).
void wrapField(lua_State *L, int t, const char *name, lua_CFunction fn, int upvalues = 0);

// For a wrapper: calls the original (upvalue 1) with the arguments and returns its results.
// An error the original raises itself is then placed and named as if the script had called
// it directly.
int callOriginal(lua_State *L);

} // namespace emul

#endif // EMUL_LUAWRAPPED_H
