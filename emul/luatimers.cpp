/*
 * Keeps timers in two C++ containers, a set ordered by due time and a map by id, while their
 * functions sit in a registry table under the same id. Each change must keep all three in step. A
 * caller gets the ids from due and then passes them one by one to take.
 */
#include "luatimers.h"

namespace emul
{
namespace
{

// Only the address matters, as a registry key that no other code can hit by chance.
const char functionsKey = 0;

void pushFunctions(lua_State *L)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, &functionsKey);
}

} // namespace

void LuaTimers::openRegistry(lua_State *L)
{
    lua_newtable(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &functionsKey);
}

std::uint64_t LuaTimers::add(lua_State *L, int function, MonoTime due, MonoTime period)
{
    // Ids grow from 1 and are not reused, even after clear, so among equal due times the smaller
    // id is the older timer.
    const std::uint64_t id = nextId_++;
    pushFunctions(L);
    lua_pushvalue(L, function);
    lua_rawseti(L, -2, static_cast<lua_Integer>(id));
    lua_pop(L, 1);
    timers_.emplace(id, Timer{due, period});
    queue_.insert({due, id});
    return id;
}

bool LuaTimers::cancel(lua_State *L, lua_Integer id)
{
    const auto it = timers_.find(static_cast<std::uint64_t>(id));
    if (id <= 0 || it == timers_.end())
        return false;
    // The set is searched by the pair, so the due time must be the one queued.
    queue_.erase({it->second.due, it->first});
    timers_.erase(it);
    forgetFunction(L, static_cast<std::uint64_t>(id));
    return true;
}

std::vector<std::uint64_t> LuaTimers::due(MonoTime now) const
{
    std::vector<std::uint64_t> ids;
    for (const auto &[when, id] : queue_) {
        if (when > now)
            break;
        ids.push_back(id);
    }
    return ids;
}

bool LuaTimers::take(lua_State *L, std::uint64_t id, MonoTime now)
{
    const auto it = timers_.find(id);
    if (it == timers_.end())
        return false; // cancelled by an earlier timer
    Timer &timer = it->second;
    // Must come before due changes, or the old entry would not be found.
    queue_.erase({timer.due, id});
    pushFunctions(L);
    lua_rawgeti(L, -1, static_cast<lua_Integer>(id));
    lua_remove(L, -2);
    // Due at 1,000 with period 250 and taken at 1,600: 600 / 250 is 2, plus 1 is 3 periods, so
    // next at 1,750.
    if (timer.period.count() > 0) {
        // Missed periods after a long silence run once, and the timer keeps its phase.
        timer.due += timer.period * ((now - timer.due) / timer.period + 1);
        queue_.insert({timer.due, id});
    } else {
        timers_.erase(it);
        // The function is already on the stack, so dropping it from the table does not lose it.
        forgetFunction(L, id);
    }
    return true;
}

void LuaTimers::clear()
{
    queue_.clear();
    timers_.clear();
}

void LuaTimers::forgetFunction(lua_State *L, std::uint64_t id)
{
    pushFunctions(L);
    lua_pushnil(L);
    lua_rawseti(L, -2, static_cast<lua_Integer>(id));
    lua_pop(L, 1);
}

} // namespace emul
