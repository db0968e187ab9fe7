// How the debugger shows Lua values: a value's text and type, a table's entries in a stable
// order, the name an entry is shown by. Nothing here runs a metamethod or any of the
// application's code; every function may raise a memory error, so callers run them protected.
#ifndef EMUL_LUAINSPECT_H
#define EMUL_LUAINSPECT_H

#include <lua.hpp>

#include <cstddef>
#include <string>

namespace emul
{

// Bytes of a string shown in a value's text before it is cut.
inline constexpr std::size_t ShownStringBytes = 1000;

// The value at index as the debugger shows it: strings quoted (bytes that are not UTF-8 as
// \xNN), numbers as Lua writes them, tables with a short preview of their first entries,
// functions with where they are defined. fileName names the application's chunk in
// functions' places ("app.lua"); chunk is that chunk's source as Lua holds it.
std::string valueText(lua_State *L, int index, const char *chunk, const std::string &fileName);
// The value's type as Lua names it ("coroutine" for a thread).
std::string typeText(lua_State *L, int index);
// A string's bytes as a readable text without quotes (log messages), cut as valueText cuts.
std::string plainText(lua_State *L, int index, const char *chunk, const std::string &fileName);

// The name an entry with the key at index is shown by: a name for identifier strings, [key]
// otherwise.
std::string keyName(lua_State *L, int index);

// The keys of the table at index, sorted (numbers, then strings, then booleans, then the
// rest), as a new array on top of the stack; at most limit of them (*more set when there were
// others). With skipArray, the integer keys 1..#t are left out.
void sortedKeys(lua_State *L, int index, bool skipArray, std::size_t limit, bool *more);

} // namespace emul

#endif // EMUL_LUAINSPECT_H
