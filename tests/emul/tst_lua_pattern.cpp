// The budgeted pattern functions give the same results and errors as Lua's own, compared
// side by side in one Lua state on a table of subjects and patterns.
#include "luapattern.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{

// Units reported by the charge functions below, which receive only the Lua state and an amount and
// so have no other place for a total. It outlives each test, so a test that reads it or depends on
// the limit sets it to 0 first.
long long charged = 0;

// Never raises, so a pattern runs to its own result or error however much it costs.
void countCharge(lua_State *, long long units)
{
    charged += units;
}

// Raises on the first charge that takes the total above 1,000,000. lua_error does not return: it
// leaves the pattern function that made the charge and ends up in the protected call of
// luaL_dostring. The message is pushed without a position, so the test can compare the whole text.
void raiseAtLimit(lua_State *state, long long units)
{
    charged += units;
    if (charged > 1'000'000) {
        lua_pushliteral(state, "budget spent");
        lua_error(state);
    }
}

// Lets unique_ptr close the state on every way out of a test, including the early return of a
// failed ASSERT.
struct StateDeleter {
    void operator()(lua_State *state) const { lua_close(state); }
};

// The order matters: the library's functions must be saved in the global stock before
// openPatternFunctions replaces them, or the comparison would set the new functions against
// themselves. The string table is on top of the stack for that call and is popped afterwards.
std::unique_ptr<lua_State, StateDeleter> stateWith(emul::ChargeFunction charge)
{
    std::unique_ptr<lua_State, StateDeleter> state(luaL_newstate());
    luaL_openlibs(state.get());
    // stock = the library's own functions; string.* = the budgeted ones.
    luaL_dostring(state.get(), "stock = { find = string.find, match = string.match, "
                               "gmatch = string.gmatch, gsub = string.gsub }");
    lua_getglobal(state.get(), "string");
    emul::openPatternFunctions(state.get(), charge);
    lua_pop(state.get(), 1);
    return state;
}

// Runs each subject and pattern through 14 kinds of call, once with stock and once with mine, and
// compares the outcomes as text. show writes success, number of values, then type and value:
// finding "l+" in "hello world" gives "true|2|number:3|number:4". It strips the position from
// error messages. collect stops after 50 matches, so a faulty iterator cannot run on for ever. The
// raw string leaves escapes such as \0 to Lua. The script returns the number of comparisons and
// the first ten differences at most.
const char *const Comparison = R"lua(
local subjects = {
  "", "hello world", "  trim me  ", "key=value; other=2", "THE (quick) (brown) fox",
  "f(a(b)c)d", "12.5 kg", "-3.25e2 g", "a,b,,c", "abcabcabc", "aaa", "a.b-c", "]x[",
  "x\0y\0z", "\xE8\x9A\xA0", "line1\r\nline2\n", "%d", "$1.00", "ab^cd"
}
local patterns = {
  "", "o", "l+", "l*", "l-", "l?", "(o)(r)", "^%s*(.-)%s*$", "(%w+)=(%w+)", "%((%a+)%)",
  "%b()", "%f[%a]%a+", "%f[%A]", "(abc)%1", "()ll()", "%.", "a?a?a?aaa", "^([%d%.%-e]+)%s*(%a+)$",
  "[%a-]+", "[]]", "[^%s]+", "[a-c]+", "$", "^", "x$", "(a*(.)%w(%s*))", "%d+%.?%d*",
  "[\128-\255]+", "%z", "%%", "%$", "^(%w)", "(h)(e)(l)(l)(o)", ".-", ".-$", "[%]x]", "\0"
}
local bad = { "(", "%", "[a", "%b", "%f", "%fx", "(()", "%1", "a)", "%g(", "(.)%2",
  ("("):rep(40) .. ("x)"):rep(40) }

local function show(ok, ...)
  local n = select("#", ...)
  local t = { tostring(ok), tostring(n) }
  for i = 1, n do
    local v = select(i, ...)
    if type(v) == "string" and not ok then v = v:gsub("^[^:]*:%d+: ", "") end
    t[#t + 1] = type(v) .. ":" .. tostring(v)
  end
  return table.concat(t, "|")
end

local function collect(gm, s, p, init)
  local ok, it = pcall(gm, s, p, init)
  if not ok then return show(false, it) end
  local out = {}
  for i = 1, 50 do
    local r = table.pack(pcall(it))
    if not r[1] then out[#out + 1] = show(false, r[2]) break end
    if r[2] == nil then break end
    out[#out + 1] = show(table.unpack(r, 1, r.n))
  end
  return table.concat(out, ";")
end

local repl = { hello = "HI", o = false, ["12.5"] = 7 }
local function call(f, s, p, variant)
  if variant == 1 then return show(pcall(f.find, s, p)) end
  if variant == 2 then return show(pcall(f.find, s, p, 3)) end
  if variant == 3 then return show(pcall(f.find, s, p, -4)) end
  if variant == 4 then return show(pcall(f.find, s, p, 1, true)) end
  if variant == 5 then return show(pcall(f.match, s, p)) end
  if variant == 6 then return show(pcall(f.match, s, p, 2)) end
  if variant == 7 then return collect(f.gmatch, s, p) end
  if variant == 8 then return collect(f.gmatch, s, p, -3) end
  if variant == 9 then return show(pcall(f.gsub, s, p, "<%0>")) end
  if variant == 10 then return show(pcall(f.gsub, s, p, "%1-%%")) end
  if variant == 11 then return show(pcall(f.gsub, s, p, function(a, b) return b and (a .. b) or nil end)) end
  if variant == 12 then return show(pcall(f.gsub, s, p, repl)) end
  if variant == 13 then return show(pcall(f.gsub, s, p, "[%0]", 2)) end
  return show(pcall(f.find, s, p, 100))
end

local mine = { find = string.find, match = string.match, gmatch = string.gmatch, gsub = string.gsub }
local compared, differences = 0, {}
local function compare(s, p)
  for variant = 1, 14 do
    local a, b = call(stock, s, p, variant), call(mine, s, p, variant)
    compared = compared + 1
    if a ~= b and #differences < 10 then
      differences[#differences + 1] = string.format("%q %q #%d: %s ~= %s", s, p, variant, a, b)
    end
  end
end
for _, s in ipairs(subjects) do
  for _, p in ipairs(patterns) do compare(s, p) end
  for _, p in ipairs(bad) do compare(s, p) end
end
return compared, table.concat(differences, "\n")
)lua";

TEST(LuaPatterns, GiveTheSameResultsAndErrorsAsLuasOwn)
{
    const auto state = stateWith(&countCharge);
    charged = 0;
    ASSERT_EQ(luaL_dostring(state.get(), Comparison), LUA_OK) << lua_tostring(state.get(), -1);
    // Guards against a script that passes because it compared almost nothing: 19 subjects, 49
    // patterns and 14 variants make 13,034 comparisons. The count lies below the text of
    // differences on the stack, hence index -2.
    EXPECT_GT(lua_tointeger(state.get(), -2), 10'000);
    EXPECT_STREQ(lua_tostring(state.get(), -1), "");
    EXPECT_GT(charged, 0) << "the steps were charged";
}

TEST(LuaPatterns, AChargeThatRaisesEndsABacktrackingMatch)
{
    const auto state = stateWith(&raiseAtLimit);
    charged = 0;
    // The subject has no b, so the match fails only after trying the many ways to share 40 letters
    // among 20 repetitions. The limit is reached long before that.
    ASSERT_NE(
        luaL_dostring(state.get(), "return string.find(('a'):rep(40), ('a*'):rep(20) .. 'b')"),
        LUA_OK);
    EXPECT_STREQ(lua_tostring(state.get(), -1), "budget spent");
    EXPECT_GT(charged, 1'000'000);
    // The total passes the limit by no more than the last charge, so this bounds the size of a
    // single batch.
    EXPECT_LT(charged, 1'000'000 + 10'000) << "charged in small batches";
}

// An error escaping a gmatch iterator (here the recursion limit) leaves the iterator usable:
// the next call fails the same way instead of recursing without a limit. (Lua 5.4.4's own
// gmatch keeps the spent depth counter and overflows the C stack here, so it is not the
// reference in this case.)
TEST(LuaPatterns, AGmatchIteratorStartsAfreshAfterAnError)
{
    const auto state = stateWith(&countCharge);
    // countCharge does not stop anything, so only the depth limit can end these matches. For a
    // failed call pcall returns false and the message, and select(2, ...) keeps the message. The
    // fourth entry comes from a new iterator and shows that the state still matches normally after
    // three errors.
    ASSERT_EQ(luaL_dostring(state.get(), R"lua(
local next_match = string.gmatch(("a"):rep(1000000), ("a?"):rep(1000000))
local calls = {}
for i = 1, 3 do calls[i] = select(2, pcall(next_match)) end
local found = string.gmatch("xaab", "a+")
calls[4] = found()
return table.concat(calls, "; ")
)lua"),
              LUA_OK)
        << lua_tostring(state.get(), -1);
    EXPECT_STREQ(lua_tostring(state.get(), -1),
                 "pattern too complex; pattern too complex; pattern too complex; aa");
}

} // namespace
