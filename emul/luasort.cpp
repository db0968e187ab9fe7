// The sorting algorithm is Lua 5.4's (ltablib.c, MIT licence), unchanged in what it does;
// the comparisons it makes are counted and charged in batches.
#include "luasort.h"

#include <climits>
#include <ctime>

namespace emul
{
namespace
{

using Index = unsigned int;
constexpr Index RandomLimit = 100u; // partitions smaller than this use the middle pivot

struct Sort : BatchedCharge<1024> {
    void set2(Index i, Index j)
    {
        lua_seti(L, 1, i);
        lua_seti(L, 1, j);
    }

    bool less(int a, int b)
    {
        step();
        if (lua_isnil(L, 2))
            return lua_compare(L, a, b, LUA_OPLT);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, a - 1); // -1 for the function
        lua_pushvalue(L, b - 2); // -2 for the function and a
        lua_call(L, 2, 1);
        const bool result = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return result;
    }

    Index partition(Index lo, Index up)
    {
        Index i = lo;     // incremented before first use
        Index j = up - 1; // decremented before first use
        // Invariant: a[lo .. i] <= P <= a[j .. up], a[up - 1] == P.
        for (;;) {
            while (lua_geti(L, 1, ++i), less(-1, -2)) {
                if (i == up - 1)
                    luaL_error(L, "invalid order function for sorting");
                lua_pop(L, 1);
            }
            while (lua_geti(L, 1, --j), less(-3, -1)) {
                if (j < i)
                    luaL_error(L, "invalid order function for sorting");
                lua_pop(L, 1);
            }
            if (j < i) {
                lua_pop(L, 1);
                set2(up - 1, i);
                return i;
            }
            set2(i, j);
        }
    }

    static Index choosePivot(Index lo, Index up, unsigned int rnd)
    {
        const Index r4 = (up - lo) / 4;
        return rnd % (r4 * 2) + (lo + r4);
    }

    static unsigned int randomPivot()
    {
        const std::clock_t c = std::clock();
        const std::time_t t = std::time(nullptr);
        return static_cast<unsigned int>(c) + static_cast<unsigned int>(t);
    }

    void sort(Index lo, Index up, unsigned int rnd)
    {
        while (lo < up) { // a loop for the tail call
            lua_geti(L, 1, lo);
            lua_geti(L, 1, up);
            if (less(-1, -2))
                set2(lo, up);
            else
                lua_pop(L, 2);
            if (up - lo == 1)
                break;
            Index p =
                (up - lo < RandomLimit || rnd == 0) ? (lo + up) / 2 : choosePivot(lo, up, rnd);
            lua_geti(L, 1, p);
            lua_geti(L, 1, lo);
            if (less(-2, -1)) {
                set2(p, lo);
            } else {
                lua_pop(L, 1);
                lua_geti(L, 1, up);
                if (less(-1, -2))
                    set2(p, up);
                else
                    lua_pop(L, 2);
            }
            if (up - lo == 2)
                break;
            lua_geti(L, 1, p);
            lua_pushvalue(L, -1);
            lua_geti(L, 1, up - 1);
            set2(p, up - 1);
            p = partition(lo, up);
            Index n;
            if (p - lo < up - p) {
                sort(lo, p - 1, rnd);
                n = p - lo;
                lo = p + 1;
            } else {
                sort(p + 1, up, rnd);
                n = up - p;
                up = p - 1;
            }
            if ((up - lo) / 128 > n) // too unbalanced: try another pivot
                rnd = randomPivot();
        }
    }
};

bool hasField(lua_State *L, const char *key, int n)
{
    lua_pushstring(L, key);
    return lua_rawget(L, -n) != LUA_TNIL;
}

// A table, or anything with __index, __newindex and __len, as Lua's table functions take.
void checkTable(lua_State *L)
{
    if (lua_type(L, 1) == LUA_TTABLE)
        return;
    int n = 1;
    if (lua_getmetatable(L, 1) && hasField(L, "__index", ++n) && hasField(L, "__newindex", ++n) &&
        hasField(L, "__len", ++n)) {
        lua_pop(L, n);
        return;
    }
    luaL_checktype(L, 1, LUA_TTABLE); // raises the error
}

int sort(lua_State *L)
{
    checkTable(L);
    const lua_Integer n = luaL_len(L, 1);
    if (n > 1) {
        luaL_argcheck(L, n < INT_MAX, 1, "array too big");
        if (!lua_isnoneornil(L, 2))
            luaL_checktype(L, 2, LUA_TFUNCTION);
        lua_settop(L, 2);
        Sort state{{L, reinterpret_cast<ChargeFunction>(lua_touserdata(L, lua_upvalueindex(1)))}};
        state.sort(1, static_cast<Index>(n), 0);
        state.settle();
    }
    return 0;
}

} // namespace

void openSortFunction(lua_State *L, ChargeFunction charge)
{
    lua_pushlightuserdata(L, reinterpret_cast<void *>(charge));
    lua_pushcclosure(L, &sort, 1);
    lua_setfield(L, -2, "sort");
}

} // namespace emul
