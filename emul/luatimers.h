// The timers of a Lua application (terminal.after and terminal.every): their due times in
// order, and their functions, kept in the Lua state's registry.
#ifndef EMUL_LUATIMERS_H
#define EMUL_LUATIMERS_H

#include "clock.h"

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace emul
{

class LuaTimers
{
public:
    // Makes the registry's table of timer functions in a new state.
    static void openRegistry(lua_State *L);

    std::size_t size() const { return timers_.size(); }
    // A new timer running the function at stack index function, due at due and then every
    // period (zero: once); its id.
    std::uint64_t add(lua_State *L, int function, MonoTime due, MonoTime period);
    // Whether the timer was running.
    bool cancel(lua_State *L, lua_Integer id);

    bool anyDue(MonoTime now) const { return !queue_.empty() && queue_.begin()->first <= now; }
    // When the earliest timer is due; none without timers.
    std::optional<MonoTime> nextDue() const
    {
        return queue_.empty() ? std::nullopt : std::optional<MonoTime>(queue_.begin()->first);
    }
    // The timers due at now, earliest first (in order of age among equals).
    std::vector<std::uint64_t> due(MonoTime now) const;
    // Pushes the function of a due timer and sets its next time (or forgets it, if it runs
    // once); false, nothing pushed, when it was cancelled meanwhile.
    bool take(lua_State *L, std::uint64_t id, MonoTime now);

    // Every timer gone, as the state they lived in closes.
    void clear();

private:
    struct Timer {
        MonoTime due;
        MonoTime period; // zero: runs once
    };

    void forgetFunction(lua_State *L, std::uint64_t id);

    std::set<std::pair<MonoTime, std::uint64_t>> queue_; // timers by due time, then age
    std::unordered_map<std::uint64_t, Timer> timers_;
    std::uint64_t nextId_ = 1;
};

} // namespace emul

#endif // EMUL_LUATIMERS_H
