// The functions follow Lua 5.4's lcorolib.c (MIT licence) in what they do, with the error
// passed on after each resume.
#include "luacoroutines.h"

namespace emul
{
namespace
{

const CoroutineGuards &guardsOf(lua_State *L, int upvalue)
{
    return *static_cast<const CoroutineGuards *>(lua_touserdata(L, lua_upvalueindex(upvalue)));
}

// Resumes co with narg arguments from L's top: the number of results moved to L, or -1 with
// the error on L's top.
int resume(lua_State *L, lua_State *co, int narg, const CoroutineGuards &guards)
{
    if (!lua_checkstack(co, narg)) {
        lua_pushliteral(L, "too many arguments to resume");
        return -1;
    }
    lua_xmove(L, co, narg);
    guards.prepare(L, co);
    int results = 0;
    const int status = lua_resume(co, L, narg, &results);
    if (status == LUA_OK || status == LUA_YIELD) {
        if (!lua_checkstack(L, results + 1)) {
            lua_pop(co, results);
            lua_pushliteral(L, "too many results to resume");
            return -1;
        }
        lua_xmove(co, L, results);
        return results;
    }
    lua_xmove(co, L, 1);
    guards.passOnStop(L, status);
    return -1;
}

// coroutine.resume(co, ...): true and what it yielded or returned, or false and its error.
int safeResume(lua_State *L)
{
    lua_State *co = lua_tothread(L, 1);
    luaL_argexpected(L, co != nullptr, 1, "coroutine");
    const int results = resume(L, co, lua_gettop(L) - 1, guardsOf(L, 1));
    if (results < 0) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    lua_insert(L, -(results + 1));
    return results + 1;
}

// The function coroutine.wrap gives: resumes its coroutine (upvalue 1) and raises its errors.
int resumeWrapped(lua_State *L)
{
    lua_State *co = lua_tothread(L, lua_upvalueindex(1));
    const int results = resume(L, co, lua_gettop(L), guardsOf(L, 2));
    if (results >= 0)
        return results;
    int status = lua_status(co);
    if (status != LUA_OK && status != LUA_YIELD) {
        status = lua_resetthread(co); // closes its to-be-closed variables
        lua_xmove(co, L, 1);
    }
    if (status != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
        luaL_where(L, 1);
        lua_insert(L, -2);
        lua_concat(L, 2);
    }
    return lua_error(L);
}

// coroutine.wrap(f): as coroutine.create(f), wrapped in a function that resumes it.
int safeWrap(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_State *co = lua_newthread(L);
    lua_pushvalue(L, 1);
    lua_xmove(L, co, 1);
    lua_pushvalue(L, lua_upvalueindex(1)); // the guards
    lua_pushcclosure(L, &resumeWrapped, 2);
    return 1;
}

} // namespace

void openCoroutineFunctions(lua_State *L, int coroutine, const CoroutineGuards *guards)
{
    void *guardsData = const_cast<CoroutineGuards *>(guards);
    lua_pushlightuserdata(L, guardsData);
    lua_pushcclosure(L, &safeResume, 1);
    lua_setfield(L, coroutine, "resume");
    lua_pushlightuserdata(L, guardsData);
    lua_pushcclosure(L, &safeWrap, 1);
    lua_setfield(L, coroutine, "wrap");
}

} // namespace emul
