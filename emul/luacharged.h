// The functions of the string, table and utf8 libraries that walk many elements in C, where
// no hook fires and nothing need be allocated: each call pays for its elements before it
// starts, one unit each, like one instruction. And string.rep, which copies by doubling so
// that its work is bounded by the memory it fills.
#ifndef EMUL_LUACHARGED_H
#define EMUL_LUACHARGED_H

#include "luapattern.h"

#include <lua.hpp>

namespace emul
{

// Replaces string.rep, string.byte, table.move, insert, remove, unpack and concat, and
// utf8.codepoint and len in the tables at the given stack indices.
void openChargedFunctions(lua_State *L, int string, int table, int utf8, ChargeFunction charge);

} // namespace emul

#endif // EMUL_LUACHARGED_H
