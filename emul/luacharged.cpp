#include "luacharged.h"

#include "luawrapped.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace emul
{
namespace
{

// string.rep(s, n [, sep]) as Lua's, but copying by doubling: Lua's copies s n times
// one by one, about 50 ms for 8 million copies of one byte, with no budget to stop it
// once the result is allocated (and for ever for copies of nothing).
int repeat(lua_State *L)
{
    std::size_t length = 0, separatorLength = 0;
    const char *text = luaL_checklstring(L, 1, &length);
    const lua_Integer n = luaL_checkinteger(L, 2);
    const char *separator = luaL_optlstring(L, 3, "", &separatorLength);
    if (n <= 0 || length + separatorLength == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    const std::size_t unit = length + separatorLength; // each copy after the first
    const auto copies = static_cast<lua_Unsigned>(n);
    if (unit < length || unit > (std::numeric_limits<std::size_t>::max() / 2) / copies)
        return luaL_error(L, "resulting string too large");
    const std::size_t total = length + (copies - 1) * unit;
    luaL_Buffer buffer;
    char *out = luaL_buffinitsize(L, &buffer, total);
    std::memcpy(out, text, length);
    std::size_t filled = length;
    if (copies > 1) {
        std::memcpy(out + filled, separator, separatorLength);
        std::memcpy(out + filled + separatorLength, text, length);
        filled += unit;
        // [length, filled) holds whole units: copy it after itself until the end.
        while (filled < total) {
            const std::size_t chunk = std::min(filled - length, total - filled);
            std::memcpy(out + filled, out + length, chunk);
            filled += chunk;
        }
    }
    luaL_pushresultsize(&buffer, total);
    return 1;
}

// Pays one unit per element of first..last before the original starts; the charge function
// is the wrapper's upvalue 2.
void chargeElements(lua_State *L, lua_Integer first, lua_Integer last)
{
    if (last < first)
        return;
    const lua_Unsigned count =
        static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first) + 1;
    const auto charge = reinterpret_cast<ChargeFunction>(lua_touserdata(L, lua_upvalueindex(2)));
    charge(L, static_cast<long long>(std::min<lua_Unsigned>(count, 1ULL << 62)));
}

// An optional whole-number argument, or fallback when it is absent; nullopt for anything
// else (the function itself then reports it).
std::optional<lua_Integer> optionalInteger(lua_State *L, int index, lua_Integer fallback)
{
    if (lua_isnoneornil(L, index))
        return fallback;
    int isInteger = 0;
    const lua_Integer value = lua_tointegerx(L, index, &isInteger);
    return isInteger ? std::optional(value) : std::nullopt;
}

// The length of a plain table (no metatable, so reading it runs no Lua code); nullopt
// for anything else.
std::optional<lua_Integer> plainLength(lua_State *L, int index)
{
    if (lua_type(L, index) != LUA_TTABLE)
        return std::nullopt;
    if (lua_getmetatable(L, index) != 0) {
        lua_pop(L, 1);
        return std::nullopt;
    }
    return static_cast<lua_Integer>(lua_rawlen(L, index));
}

int chargedMove(lua_State *L)
{
    // table.move(a1, f, e, t [, a2]) walks e - f + 1 elements.
    chargeElements(L, luaL_checkinteger(L, 2), luaL_checkinteger(L, 3));
    return callOriginal(L);
}

int chargedInsert(lua_State *L)
{
    // table.insert(t, pos, v) moves t[pos..#t] up by one.
    if (lua_gettop(L) == 3)
        if (const auto length = plainLength(L, 1))
            if (const auto pos = optionalInteger(L, 2, 0))
                chargeElements(L, *pos, *length);
    return callOriginal(L);
}

int chargedRemove(lua_State *L)
{
    // table.remove(t [, pos]) moves t[pos+1..#t] down by one.
    if (const auto length = plainLength(L, 1))
        if (const auto pos = optionalInteger(L, 2, *length))
            chargeElements(L, *pos + 1, *length);
    return callOriginal(L);
}

// table.unpack(t [, i [, j]]) and table.concat(t [, sep [, i [, j]]]) read t[i..j].
int chargedRange(lua_State *L, int firstArgument)
{
    const std::optional<lua_Integer> first = optionalInteger(L, firstArgument, 1);
    const std::optional<lua_Integer> last = lua_isnoneornil(L, firstArgument + 1)
                                                ? plainLength(L, 1)
                                                : optionalInteger(L, firstArgument + 1, 0);
    if (first && last)
        chargeElements(L, *first, *last);
    return callOriginal(L);
}
int chargedUnpack(lua_State *L)
{
    return chargedRange(L, 2);
}
int chargedConcat(lua_State *L)
{
    return chargedRange(L, 3);
}

// string.byte(s [, i [, j]]), utf8.codepoint(s [, i [, j]]) and utf8.len(s [, i [, j]])
// read bytes i..j of s (default i 1; j i for byte and codepoint, -1 for len), one unit
// per byte for the first two (each gives a value), one per 16 bytes for len.
int chargedBytes(lua_State *L, lua_Integer defaultLast, lua_Integer bytesPerUnit)
{
    if (lua_type(L, 1) == LUA_TSTRING) {
        const auto length = static_cast<lua_Integer>(lua_rawlen(L, 1));
        const auto position = [length](lua_Integer at) {
            return at >= 0 ? at : (at < -length ? 0 : length + at + 1);
        };
        const std::optional<lua_Integer> first = optionalInteger(L, 2, 1);
        if (first) {
            const std::optional<lua_Integer> last =
                optionalInteger(L, 3, defaultLast == 0 ? *first : defaultLast);
            if (last) {
                const lua_Integer from = std::max<lua_Integer>(position(*first), 1);
                const lua_Integer to = std::min(position(*last), length);
                if (to >= from)
                    chargeElements(L, 1, (to - from) / bytesPerUnit + 1);
            }
        }
    }
    return callOriginal(L);
}
int chargedByte(lua_State *L)
{
    return chargedBytes(L, 0, 1);
}
int chargedCodepoint(lua_State *L)
{
    return chargedBytes(L, 0, 1);
}
int chargedUtf8Length(lua_State *L)
{
    return chargedBytes(L, -1, 16);
}

} // namespace

void openChargedFunctions(lua_State *L, int string, int table, int utf8, ChargeFunction charge)
{
    lua_pushcfunction(L, &repeat);
    lua_setfield(L, string, "rep");
    const auto wrap = [L, charge](int t, const char *name, lua_CFunction fn) {
        lua_pushlightuserdata(L, reinterpret_cast<void *>(charge));
        wrapField(L, t, name, fn, 1);
    };
    wrap(table, "move", &chargedMove);
    wrap(table, "insert", &chargedInsert);
    wrap(table, "remove", &chargedRemove);
    wrap(table, "unpack", &chargedUnpack);
    wrap(table, "concat", &chargedConcat);
    wrap(string, "byte", &chargedByte);
    wrap(utf8, "codepoint", &chargedCodepoint);
    wrap(utf8, "len", &chargedUtf8Length);
}

} // namespace emul
