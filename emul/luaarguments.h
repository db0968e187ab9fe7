// The arguments a script hands the library's own Lua functions, checked, and the texts that
// go back: every error names the call and the argument, and quotes what it got.
#ifndef EMUL_LUAARGUMENTS_H
#define EMUL_LUAARGUMENTS_H

#include <lua.hpp>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace emul
{

// The beginning of a text of total bytes, cut to at most limit bytes with the cut said at
// its end.
std::string cutText(std::string_view text, std::size_t limit, std::size_t total = 0);

// Raises "call: " followed by the message luaL_error makes of format and values.
template <typename... Values>
[[noreturn]] void argumentError(lua_State *L, const char *call, const char *format,
                                Values... values)
{
    const std::string message = std::string(call) + ": " + format;
    luaL_error(L, message.c_str(), values...);
    std::abort(); // luaL_error does not return
}

// A value as an error message names it: numbers and booleans as they are, strings
// quoted, anything else by its type. The text may be left on the stack for the message.
const char *describe(lua_State *L, int index);

// A whole number in low..high.
lua_Integer integerArgument(lua_State *L, int index, const char *call, const char *name,
                            lua_Integer low, lua_Integer high);
bool booleanArgument(lua_State *L, int index, const char *call, const char *name);
// A text argument in the terminal's code page: converted from UTF-8, or, asBytes, the bytes
// as they are.
std::string textArgument(lua_State *L, int index, const char *call, const char *name, bool asBytes);
// No more than count arguments.
void noMoreArguments(lua_State *L, int count, const char *call);

// A text the library hands to the script: UTF-8, or, asBytes, the bytes as they are.
void pushText(lua_State *L, std::string_view bytes, bool asBytes);

} // namespace emul

#endif // EMUL_LUAARGUMENTS_H
