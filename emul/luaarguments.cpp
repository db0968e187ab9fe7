/*
 * Checks the values a script passes on the Lua stack and converts text between the script's UTF-8
 * and code page 1250. A check either returns normally or leaves through argumentError, which never
 * returns, so callers need no failure path. describe and cutText prepare the offending value for
 * the message. textArgument and pushText are the two directions of the conversion, and asBytes
 * bypasses it in both.
 */
#include "luaarguments.h"

#include "codepage1250.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace emul
{
namespace
{

// The longest piece of a string argument quoted in an error.
constexpr std::size_t QuoteLimit = 40;

std::string hexByte(char byte)
{
    char digits[3];
    // Without the cast, a byte from 0x80 up could be sign-extended where char is signed, and would
    // no longer fit two digits.
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(byte));
    return digits;
}

} // namespace

std::string cutText(std::string_view text, std::size_t limit, std::size_t total)
{
    // total exceeds text.size() when the caller holds only the beginning of a longer text; the
    // default 0 becomes the text's own size.
    total = std::max(total, text.size());
    if (total <= limit)
        return std::string(text);
    const std::string tail = "... (" + std::to_string(total) + " bytes in all)";
    // With limit 40 and 100 bytes, the tail takes 22 characters, so the first 18 bytes are kept.
    return std::string(text.substr(0, limit > tail.size() ? limit - tail.size() : 0)) + tail;
}

const char *describe(lua_State *L, int index)
{
    switch (lua_type(L, index)) {
    case LUA_TNUMBER:
    case LUA_TBOOLEAN:
        return luaL_tolstring(L, index, nullptr); // left on the stack for the message
    case LUA_TSTRING: {
        std::size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        const std::string quoted = "'" + cutText({text, length}, QuoteLimit) + "'";
        // Lua makes its own copy, so the returned pointer outlives quoted for as long as the
        // string stays on the stack.
        return lua_pushlstring(L, quoted.data(), quoted.size());
    }
    default:
        return luaL_typename(L, index);
    }
}

lua_Integer integerArgument(lua_State *L, int index, const char *call, const char *name,
                            lua_Integer low, lua_Integer high)
{
    int isInteger = 0;
    const lua_Integer value = lua_tointegerx(L, index, &isInteger);
    // lua_tointegerx also converts strings such as "5", hence the type check; 3.0 passes as 3,
    // while 3.5 is refused.
    if (!isInteger || lua_type(L, index) != LUA_TNUMBER)
        argumentError(L, call, "%s must be a whole number, got %s", name, describe(L, index));
    if (value < low || value > high)
        argumentError(L, call, "%s %I not in %I-%I", name, static_cast<LUAI_UACINT>(value),
                      static_cast<LUAI_UACINT>(low), static_cast<LUAI_UACINT>(high));
    return value;
}

bool booleanArgument(lua_State *L, int index, const char *call, const char *name)
{
    // Lua's truthiness is not applied: nil or a missing argument is an error, not false.
    if (lua_type(L, index) != LUA_TBOOLEAN)
        argumentError(L, call, "%s must be true or false, got %s", name, describe(L, index));
    return lua_toboolean(L, index);
}

std::string textArgument(lua_State *L, int index, const char *call, const char *name, bool asBytes)
{
    const int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        argumentError(L, call, "%s must be a string, got %s", name, luaL_typename(L, index));
    std::size_t length = 0;
    // A number is turned into a string in its stack slot, which keeps bytes valid.
    const char *bytes = lua_tolstring(L, index, &length);
    if (asBytes)
        return {bytes, length};
    Cp1250Conversion converted = cp1250FromUtf8({bytes, length});
    if (converted.ok)
        return std::move(converted.bytes);
    // Character 0 marks malformed UTF-8 at offset at, reported counting from 1 as Lua does.
    if (converted.character == 0)
        argumentError(L, call,
                      "%s is not UTF-8 (byte 0x%s at %d; the terminal.raw functions take "
                      "code page 1250 bytes)",
                      name, hexByte(bytes[converted.at]).c_str(),
                      static_cast<int>(converted.at + 1));
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(converted.character));
    argumentError(L, call, "%s has '%s' (%s), which code page 1250 does not have", name,
                  utf8Of(converted.character).c_str(), code);
}

void noMoreArguments(lua_State *L, int count, const char *call)
{
    // An explicit nil counts too, so this must run before anything else is pushed.
    if (lua_gettop(L) > count)
        argumentError(L, call, "%d argument%s expected, got %d", count, count == 1 ? "" : "s",
                      lua_gettop(L));
}

void pushText(lua_State *L, std::string_view bytes, bool asBytes)
{
    if (asBytes) {
        lua_pushlstring(L, bytes.data(), bytes.size());
        return;
    }
    const std::string converted = utf8FromCp1250(bytes);
    lua_pushlstring(L, converted.data(), converted.size());
}

} // namespace emul
