#include "luawrapped.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace emul
{
namespace
{

// The message handler of callOriginal. A library function called from C cannot know
// its caller: its errors lack the script's file and line, and its argument errors name
// it '?' ("bad argument #1 to '?'"). Levels: 1 raised the error, 2 is the wrapper.
int placeError(lua_State *L)
{
    lua_Debug raiser, wrapper;
    if (lua_type(L, 1) != LUA_TSTRING || lua_getstack(L, 1, &raiser) == 0 ||
        lua_getstack(L, 2, &wrapper) == 0)
        return 1;
    lua_getinfo(L, "Sf", &raiser);
    lua_getinfo(L, "nf", &wrapper);
    const bool fromOriginal = *raiser.what == 'C' && lua_tocfunction(L, -1) != nullptr &&
                              lua_getupvalue(L, -1, 1) != nullptr && lua_rawequal(L, -1, -3);
    lua_settop(L, 1);
    if (!fromOriginal)
        return 1; // raised by Lua code, which placed it
    std::string message = lua_tostring(L, 1);
    constexpr std::string_view prefix = "bad argument #";
    const std::size_t nameAt = message.find(" to '?' (");
    if (message.rfind(prefix, 0) == 0 && nameAt != std::string::npos) {
        // As luaL_argerror says it when the script makes the call.
        int argument = std::atoi(message.c_str() + prefix.size());
        const std::string name = wrapper.name != nullptr ? wrapper.name : "?";
        const std::string reason = message.substr(nameAt + 8); // "(...)"
        if (std::strcmp(wrapper.namewhat, "method") == 0 && --argument == 0)
            message = "calling '" + name + "' on bad self " + reason;
        else
            message =
                std::string(prefix) + std::to_string(argument) + " to '" + name + "' " + reason;
    }
    luaL_where(L, 3);
    lua_pushlstring(L, message.data(), message.size());
    lua_concat(L, 2);
    return 1;
}

} // namespace

void wrapField(lua_State *L, int t, const char *name, lua_CFunction fn, int upvalues)
{
    lua_getfield(L, t, name);
    lua_rotate(L, -1 - upvalues, 1); // the original first
    lua_pushcclosure(L, fn, 1 + upvalues);
    lua_setfield(L, t, name);
}

int callOriginal(lua_State *L)
{
    lua_pushcfunction(L, &placeError);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_rotate(L, 1, 2); // handler, original, arguments
    if (lua_pcall(L, lua_gettop(L) - 2, LUA_MULTRET, 1) != LUA_OK)
        return lua_error(L);
    lua_remove(L, 1);
    return lua_gettop(L);
}

} // namespace emul
