/*
 * Turns values on a Lua stack into short display text and puts a table's keys in order. valueText
 * picks the form by type; for a table it calls previewOf, which calls valueText back for the
 * entries but writes a nested table as a bare placeholder, so the recursion ends after one level
 * even in a table that holds itself. Tables are read with raw access alone. The functions share no
 * state and leave the stack as they found it, except sortedKeys, which leaves one new array on
 * top.
 */
#include "luainspect.h"

#include "jsontext.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace emul
{
namespace
{

// Characters of a table's preview before it ends with "…".
constexpr std::size_t PreviewLength = 60;
// Both limits are tested before an entry is added, so the last one may carry the text past
// PreviewLength.
constexpr int PreviewEntries = 8;
const char Ellipsis[] = "\xE2\x80\xA6"; // …

// lua_tolstring turns a number into a string in its stack slot, so a number must be passed as a
// copy. The view is valid only while Lua still holds the string.
std::string_view bytesAt(lua_State *L, int index)
{
    std::size_t length = 0;
    const char *text = lua_tolstring(L, index, &length);
    return {text, length};
}

// The bytes escaped as a Lua string's contents would be written (valid UTF-8 kept), cut at
// ShownStringBytes on a character's boundary.
std::string escapedBytes(std::string_view bytes, bool quoted)
{
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The limit counts bytes read, not written: escapes can make the result longer, and a
        // three-byte character starting at byte 999 is still kept whole.
        if (i >= ShownStringBytes) {
            out += Ellipsis;
            break;
        }
        const auto c = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = utf8SequenceAt(bytes.substr(i));
        if (length > 1) {
            out.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        ++i;
        if (quoted && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n' && quoted) {
            out += "\\n";
        } else if (c == '\t' && quoted) {
            out += "\\t";
        } else if (c == '\r' && quoted) {
            // Without quotes, line breaks and tabs miss these branches and come out below as \x0A,
            // \x0D or \x09, so the text stays on one line.
            out += "\\r";
        } else if (length == 0 || c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string numberText(lua_State *L, int index)
{
    if (lua_isinteger(L, index))
        return std::to_string(lua_tointeger(L, index));
    // Converts a copy: the value may be the key of a running lua_next, which would lose its place
    // if the key became a string.
    lua_pushvalue(L, index);
    std::string text(bytesAt(L, -1));
    lua_pop(L, 1);
    return text;
}

std::string functionText(lua_State *L, int index, const char *chunk, const std::string &fileName)
{
    lua_Debug ar;
    lua_pushvalue(L, index);
    // The ">" takes the function from the top of the stack and pops it, so nothing is left to
    // clean up.
    lua_getinfo(L, ">S", &ar);
    if (std::strcmp(ar.what, "C") == 0)
        return "function (built in)";
    // Compares addresses, not text: only functions whose source is the very string in chunk get
    // fileName.
    std::string where = ar.source == chunk ? fileName : std::string(ar.short_src);
    if (std::strcmp(ar.what, "main") == 0)
        return "function (main chunk of " + where + ")";
    return "function (" + where + ":" + std::to_string(ar.linedefined) + ")";
}

// Gives, for example, {1, 2, x = {…}} for a table with two array items and a table in field x.
std::string previewOf(lua_State *L, int index, const char *chunk, const std::string &fileName)
{
    // A relative index would point elsewhere once keys and values are pushed.
    index = lua_absindex(L, index);
    std::string text = "{";
    int shown = 0;
    const lua_Integer length = static_cast<lua_Integer>(lua_rawlen(L, index));
    bool cut = false;
    // 1..#t first, then the rest as the table holds it.
    for (lua_Integer i = 1; i <= length && !cut; ++i) {
        if (shown == PreviewEntries || text.size() > PreviewLength) {
            cut = true;
            break;
        }
        lua_rawgeti(L, index, i);
        text += (shown++ > 0 ? ", " : "");
        text += lua_type(L, -1) == LUA_TTABLE ? std::string("{") + Ellipsis + "}"
                                              : valueText(L, -1, chunk, fileName);
        lua_pop(L, 1);
    }
    // The nil starts the traversal. When the array part was already cut, nothing is pushed and the
    // loop below is skipped, which keeps the stack balanced.
    if (!cut)
        lua_pushnil(L);
    while (!cut && lua_next(L, index) != 0) {
        if (lua_isinteger(L, -2)) {
            const lua_Integer key = lua_tointeger(L, -2);
            // Already shown by the array loop. Integer keys outside 1..length, such as 0 or -1,
            // are shown here with their key.
            if (key >= 1 && key <= length) {
                lua_pop(L, 1);
                continue;
            }
        }
        // Reached only when a further entry exists, so a table of exactly eight short entries gets
        // no ellipsis. Leaving early must pop both key and value.
        if (shown == PreviewEntries || text.size() > PreviewLength) {
            lua_pop(L, 2);
            cut = true;
            break;
        }
        text += (shown++ > 0 ? ", " : "");
        text += keyName(L, -2) + " = ";
        text += lua_type(L, -1) == LUA_TTABLE ? std::string("{") + Ellipsis + "}"
                                              : valueText(L, -1, chunk, fileName);
        lua_pop(L, 1);
    }
    if (cut)
        text += std::string(shown > 0 ? ", " : "") + Ellipsis;
    return text + "}";
}

bool isIdentifier(std::string_view name)
{
    static constexpr std::string_view keywords[] = {
        "and",      "break",  "do",   "else", "elseif", "end",  "false", "for",
        "function", "goto",   "if",   "in",   "local",  "nil",  "not",   "or",
        "repeat",   "return", "then", "true", "until",  "while"};
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    // A keyword such as end cannot stand as a bare name, so keyName shows it as ["end"].
    return std::find(std::begin(keywords), std::end(keywords), name) == std::end(keywords);
}

// What keys sort by: their kind's rank, then the number, the bytes or the address.
struct KeyOrder {
    int rank = 0;
    lua_Number number = 0;
    std::string bytes;
    const void *address = nullptr;
    int position = 0; // in the unsorted array

    // Keys that compare equal, such as huge integers that round to the same lua_Number, keep their
    // traversal order through the stable sort.
    bool operator<(const KeyOrder &other) const
    {
        if (rank != other.rank)
            return rank < other.rank;
        switch (rank) {
        case 0:
            return number < other.number;
        case 1:
        case 2:
            return bytes < other.bytes;
        default:
            return std::less<const void *>()(address, other.address);
        }
    }
};

KeyOrder orderOf(lua_State *L, int index, int position)
{
    KeyOrder order;
    order.position = position;
    switch (lua_type(L, index)) {
    case LUA_TNUMBER:
        order.rank = 0;
        order.number = lua_tonumber(L, index);
        break;
    case LUA_TSTRING:
        order.rank = 1;
        order.bytes = bytesAt(L, index);
        break;
    case LUA_TBOOLEAN:
        order.rank = 2;
        order.bytes = lua_toboolean(L, index) ? "true" : "false";
        break;
    default:
        // Adding the type's number keeps each remaining type together, after the booleans; within
        // a type the address decides.
        order.rank = 3 + lua_type(L, index);
        order.address = lua_topointer(L, index);
        break;
    }
    return order;
}

} // namespace

std::string valueText(lua_State *L, int index, const char *chunk, const std::string &fileName)
{
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        return "nil";
    case LUA_TBOOLEAN:
        return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNUMBER:
        return numberText(L, index);
    case LUA_TSTRING:
        return "\"" + escapedBytes(bytesAt(L, index), true) + "\"";
    case LUA_TTABLE:
        return previewOf(L, index, chunk, fileName);
    case LUA_TFUNCTION:
        return functionText(L, index, chunk, fileName);
    // The order of the tests matters: a coroutine that has not started and one that has finished
    // both report LUA_OK. With no active call, an empty stack means finished, while a waiting
    // function means not yet started.
    case LUA_TTHREAD: {
        lua_State *thread = lua_tothread(L, index);
        const int status = lua_status(thread);
        lua_Debug ar;
        const char *state = status == LUA_YIELD                 ? "suspended"
                            : status != LUA_OK                  ? "dead"
                            : thread == L                       ? "running"
                            : lua_getstack(thread, 0, &ar) != 0 ? "normal"
                            : lua_gettop(thread) == 0           ? "dead"
                                                                : "suspended";
        return std::string("coroutine (") + state + ")";
    }
    default:
        return luaL_typename(L, index);
    }
}

std::string typeText(lua_State *L, int index)
{
    return lua_type(L, index) == LUA_TTHREAD ? "coroutine" : luaL_typename(L, index);
}

// Only a string at the top level loses its quotes; strings inside a table's preview keep theirs.
std::string plainText(lua_State *L, int index, const char *chunk, const std::string &fileName)
{
    if (lua_type(L, index) == LUA_TSTRING)
        return escapedBytes(bytesAt(L, index), false);
    return valueText(L, index, chunk, fileName);
}

std::string keyName(lua_State *L, int index)
{
    if (lua_type(L, index) == LUA_TSTRING) {
        const std::string_view name = bytesAt(L, index);
        if (isIdentifier(name))
            return std::string(name);
        return "[\"" + escapedBytes(name, true) + "\"]";
    }
    // Numbers and booleans never reach the function or table text, so no chunk or file name is
    // needed.
    if (lua_type(L, index) == LUA_TNUMBER || lua_type(L, index) == LUA_TBOOLEAN)
        return "[" + valueText(L, index, nullptr, {}) + "]";
    char address[64];
    std::snprintf(address, sizeof address, "[%s: %p]", luaL_typename(L, index),
                  lua_topointer(L, index));
    return address;
}

// The limit applies while traversing, before sorting: with limit 2 and keys met as c, a, b, the
// result is a, c with *more set, not the two smallest.
void sortedKeys(lua_State *L, int index, bool skipArray, std::size_t limit, bool *more)
{
    index = lua_absindex(L, index);
    const lua_Integer length = static_cast<lua_Integer>(lua_rawlen(L, index));
    lua_newtable(L);
    const int keys = lua_gettop(L);
    std::vector<KeyOrder> orders;
    *more = false;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // Drops the value and leaves the key on top, where the checks read it and the next
        // lua_next needs it.
        lua_pop(L, 1);
        if (skipArray && lua_isinteger(L, -1)) {
            const lua_Integer key = lua_tointeger(L, -1);
            if (key >= 1 && key <= length)
                continue;
        }
        // Tested only with another key in hand, so exactly limit keys leave *more false. The pop
        // removes the key of the abandoned traversal.
        if (orders.size() == limit) {
            *more = true;
            lua_pop(L, 1);
            break;
        }
        orders.push_back(orderOf(L, -1, static_cast<int>(orders.size()) + 1));
        // lua_rawseti pops what it stores, so a copy is stored and the original continues the
        // traversal.
        lua_pushvalue(L, -1);
        lua_rawseti(L, keys, static_cast<lua_Integer>(orders.size()));
    }
    std::stable_sort(orders.begin(), orders.end());
    // The sorted array replaces the unsorted one.
    lua_createtable(L, static_cast<int>(orders.size()), 0);
    for (std::size_t i = 0; i < orders.size(); ++i) {
        // Positions count from 1 as in the Lua array; for keys met as b, a the sorted positions
        // are 2, 1.
        lua_rawgeti(L, keys, orders[i].position);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
    }
    // Removes the unsorted array from beneath, leaving only the sorted one on top.
    lua_remove(L, keys);
}

} // namespace emul
