// Reading a compiled chunk's functions and lines from its dump, against what Lua itself says
// of each function that runs (lua_getinfo "L"), and damaged dumps.
#include "luachunk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace
{

using FunctionLines = std::map<std::pair<int, int>, std::vector<int>>;

// Lets State own a Lua state through unique_ptr, so lua_close runs on each way out of a function,
// also when an ASSERT macro returns early.
struct StateCloser {
    void operator()(lua_State *L) const { lua_close(L); }
};
using State = std::unique_ptr<lua_State, StateCloser>;

// The leading = tells Lua to show the rest as the name just as it stands, but event->source keeps
// the = sign. recordLines compares with this whole text, so the loader and the hook must share it.
const char chunkName[] = "=chunk";

// Keeps the active lines of every function of the chunk that is entered.
void recordLines(lua_State *L, lua_Debug *event)
{
    if (lua_getinfo(L, "SL", event) == 0 || std::string(event->source) != chunkName) {
        lua_pop(L, 1);
        return;
    }
    std::vector<int> lines;
    lua_pushnil(L);
    // The line numbers are the table's keys, at -2. Only the value is popped, because lua_next
    // needs the key to find the next one; at the end it has taken the key itself, and just the
    // table is left to pop.
    while (lua_next(L, -2) != 0) {
        lines.push_back(static_cast<int>(lua_tointeger(L, -2)));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    // lua_next goes through a table in no set order, while the vectors are later compared place by
    // place.
    std::sort(lines.begin(), lines.end());
    // A hook is given no pointer of its caller's, so the map's address travels in the registry,
    // where linesOfWhatRan stores it before it sets the hook.
    lua_getfield(L, LUA_REGISTRYINDEX, "seen");
    auto *seen = static_cast<FunctionLines *>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    (*seen)[{event->linedefined, event->lastlinedefined}] = lines;
}

// The source run in a plain state, with a stand-in for every global it calls that is not
// Lua's: the lines of each of its functions that ran, as Lua gives them.
FunctionLines linesOfWhatRan(const std::string &source)
{
    State state(luaL_newstate());
    lua_State *L = state.get();
    luaL_openlibs(L);
    // Anything the examples call on `terminal` (and print) does nothing and gives nothing.
    EXPECT_EQ(luaL_dostring(L, "local anything = setmetatable({}, {__index = function(t) "
                               "return t end, __call = function() end}) "
                               "terminal = anything print = function() end"),
              LUA_OK);
    FunctionLines seen;
    lua_pushlightuserdata(L, &seen);
    lua_setfield(L, LUA_REGISTRYINDEX, "seen");
    EXPECT_EQ(luaL_loadbufferx(L, source.data(), source.size(), chunkName, "t"), LUA_OK);
    // The call mask gives an event as a function is entered, so a function that is defined but not
    // called leaves no entry in the map.
    lua_sethook(L, &recordLines, LUA_MASKCALL, 0);
    EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK) << lua_tostring(L, -1);
    return seen;
}

// Compiles the source without running it; chunkFunctions then reads the function left on top of
// the stack. A failure is recorded here and gives an empty vector, so callers assert on the size
// before they index.
std::vector<emul::ChunkFunction> functionsOf(const std::string &source)
{
    State state(luaL_newstate());
    EXPECT_EQ(luaL_loadbufferx(state.get(), source.data(), source.size(), chunkName, "t"), LUA_OK);
    const auto functions = emul::chunkFunctions(state.get());
    EXPECT_TRUE(functions.has_value());
    return functions.value_or(std::vector<emul::ChunkFunction>{});
}

std::string dumpOf(const std::string &source)
{
    State state(luaL_newstate());
    EXPECT_EQ(luaL_loadstring(state.get(), source.c_str()), LUA_OK);
    std::string dump;
    // Lua hands the dump over in pieces, so the writer appends each one, and its 0 means go on.
    // The last argument, 0, keeps the debug information, which is where the line numbers are.
    lua_dump(
        state.get(),
        [](lua_State *, const void *bytes, std::size_t size, void *out) {
            static_cast<std::string *>(out)->append(static_cast<const char *>(bytes), size);
            return 0;
        },
        &dump, 0);
    return dump;
}

// A function of more than 128 instructions and one with a gap of 300 lines, where Lua keeps
// absolute lines among the steps.
std::string longFunctions()
{
    std::ostringstream out;
    out << "local function long(x)\n";
    for (int i = 0; i < 200; ++i)
        out << "  x = x + " << i << "\n";
    out << "  return x\nend\nlocal function gap(x)\n  x = x + 1\n";
    // With the line end before them these make a step of 301 lines from the addition to the
    // return, more than fits in the signed byte Lua keeps for a step.
    out << std::string(300, '\n');
    out << "  return x\nend\nprint(long(1), gap(2))\n";
    return out.str();
}

struct ChunkCase {
    const char *name;
    std::string source;
};

void PrintTo(const ChunkCase &c, std::ostream *out)
{
    *out << c.name;
}

class ChunkLines : public ::testing::TestWithParam<ChunkCase>
{
};

// The two sides are matched by the pair of first and last line, so functions of one source that
// share both would share one entry. The loop goes from what ran to what was read: functions that
// were not entered are not compared.
TEST_P(ChunkLines, AreLuasOwnForEveryFunctionThatRuns)
{
    const std::vector<emul::ChunkFunction> functions = functionsOf(GetParam().source);
    ASSERT_FALSE(functions.empty());
    EXPECT_EQ(functions.front().firstLine, 0) << "the main chunk first";
    FunctionLines read;
    for (const emul::ChunkFunction &f : functions)
        read[{f.firstLine, f.lastLine}] = f.lines;
    const FunctionLines ran = linesOfWhatRan(GetParam().source);
    ASSERT_FALSE(ran.empty());
    for (const auto &[where, lines] : ran) {
        // Fatal, because read.at below would throw on a key that is not there.
        ASSERT_EQ(read.count(where), 1u) << "function " << where.first << "-" << where.second;
        EXPECT_EQ(read.at(where), lines) << "function " << where.first << "-" << where.second;
    }
}

std::string example(const char *name)
{
    std::ifstream in(std::string(EMUL_EXAMPLES_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChunkLines,
    ::testing::Values(
        ChunkCase{"Statements", "local x = 1\nif x then\n  x = 2\nelse\n  x = 3\nend\n"},
        ChunkCase{"NestedAndVararg",
                  "local function outer(...)\n  local n = select('#', ...)\n"
                  "  local function inner(a)\n    return function(b)\n      return a + b\n"
                  "    end\n  end\n  return inner(n)(1)\nend\nprint(outer(1, 2, 3))\n"},
        ChunkCase{"MethodsAndTables",
                  "local M = {}\nfunction M:go(x)\n  self.x = x\n  return self\nend\n"
                  "local t = {f = function() return 1 end, 2.5, 'text', 1 << 40}\n"
                  "M:go(t.f())\n"},
        // Every kind of constant the dump holds.
        ChunkCase{"Constants", "local t = {}\nt.a = true t.b = false t.c = nil t.d = 1.5\n"
                               "t.e = 9007199254740993 t.f = 'short'\n"
                               "t.g = 'a long string of more than forty bytes, kept apart'\n"},
        ChunkCase{"OneLine", "local function f() return 1 end print(f())"},
        ChunkCase{"LongFunctions", longFunctions()},
        ChunkCase{"BuiltInApplication", example("t4.lua")},
        ChunkCase{"Weighing", example("weighing.lua")},
        ChunkCase{"DataEntry", example("dataentry.lua")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ChunkDump, ListsFunctionsThatNeverRun)
{
    const auto functions = functionsOf("local function never()\n"
                                       "  return 1\n"
                                       "end\n");
    ASSERT_EQ(functions.size(), 2u);
    EXPECT_EQ(functions[1].firstLine, 1);
    EXPECT_EQ(functions[1].lastLine, 3);
    EXPECT_EQ(functions[1].lines, (std::vector<int>{2, 3}));
}

TEST(ChunkDump, NotALuaFunctionHasNone)
{
    State state(luaL_newstate());
    lua_pushcfunction(state.get(), [](lua_State *) { return 0; });
    EXPECT_FALSE(emul::chunkFunctions(state.get()));
    // The number goes on top of the C function, so the second call meets a value that is no
    // function at all.
    lua_pushinteger(state.get(), 1);
    EXPECT_FALSE(emul::chunkFunctions(state.get()));
}

TEST(ChunkDump, ACutDumpIsRefusedAtEveryLength)
{
    const std::string dump = dumpOf(longFunctions());
    // The whole dump has to be readable first, or the refusals of its shorter forms would prove
    // nothing.
    ASSERT_TRUE(emul::readChunkDump(dump));
    for (std::size_t length = 0; length < dump.size(); ++length)
        EXPECT_FALSE(emul::readChunkDump(std::string_view(dump).substr(0, length)))
            << "cut at " << length;
    EXPECT_FALSE(emul::readChunkDump(dump + "x")) << "a byte too many";
}

TEST(ChunkDump, AnyChangedByteIsReadWithinTheDump)
{
    // Whatever a damaged byte makes of the dump, reading stays within it (the sanitizer build
    // would see a read past its end) and lines stay positive.
    const std::string dump = dumpOf("local function f(...)\n  return 'x', 1.5, ...\nend\n"
                                    "print(f(1))\n");
    for (std::size_t at = 0; at < dump.size(); ++at) {
        // As signed bytes these are 0, 127, -128 and -1, so the top bit is tried both set and
        // clear. A changed dump may be read or refused; value_or turns a refusal into an empty
        // list.
        for (const unsigned char value : {0x00, 0x7F, 0x80, 0xFF}) {
            std::string damaged = dump;
            damaged[at] = static_cast<char>(value);
            const auto functions = emul::readChunkDump(damaged);
            for (const emul::ChunkFunction &f :
                 functions.value_or(std::vector<emul::ChunkFunction>{})) {
                for (const int line : f.lines) {
                    EXPECT_GE(line, 0) << "byte " << at;
                }
            }
        }
    }
}

} // namespace
