// Lua's pattern functions (string.find, match, gmatch, gsub) with a budget. Lua's own
// matcher runs in C, where no hook can stop it, and some patterns backtrack for a very long
// time (string.find(("a"):rep(40), ("a*"):rep(20) .. "b")). These are the same functions
// with the same results, but every matching step is charged, so that an application's
// instruction budget also ends a match that would not end.
#ifndef EMUL_LUAPATTERN_H
#define EMUL_LUAPATTERN_H

#include <lua.hpp>

namespace emul
{

// Takes units off the running call's budget; raises a Lua error once it is spent.
using ChargeFunction = void (*)(lua_State *state, long long units);

// Steps counted in C and charged in batches of Batch, since a charge reads the clocks.
template <long long Batch>
struct BatchedCharge {
    lua_State *L = nullptr;
    ChargeFunction charge = nullptr;
    long long steps = 0;

    void step(long long units = 1)
    {
        steps += units;
        if (steps >= Batch)
            settle();
    }
    void settle()
    {
        const long long units = steps;
        steps = 0;
        if (units > 0)
            charge(L, units);
    }
};

// Replaces find, match, gmatch and gsub in the table on top of the stack.
void openPatternFunctions(lua_State *state, ChargeFunction charge);

} // namespace emul

#endif // EMUL_LUAPATTERN_H
