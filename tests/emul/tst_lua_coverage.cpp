// Coverage of Lua applications through the library's coverage extension (em_coverage.h): which
// lines ran and how often, each function's entries, every line Lua can stop on listed, a new
// text starting afresh.
#include "luaapp.h"

#include "coverage.h"
#include "tavrik/em_coverage.h"

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

namespace emultest
{
namespace
{

using Lines = std::vector<std::string>;
using LineCounts = std::map<int, std::uint64_t>;
using FunctionCounts = std::map<std::string, std::uint64_t>;

// One file's record of the extension's text.
struct Record {
    std::string hash;
    long long loadedAt = 0;
    // A map by name keeps one entry for a name, so two functions written under the same name would
    // show here as one, with the later count.
    FunctionCounts functions;                             // by name
    std::map<std::string, std::pair<int, int>> positions; // by name: first and last line
    LineCounts lines;
};

// The extension's text, read back: records by path; fails the test on anything malformed.
std::map<std::string, Record> readCoverage()
{
    // A null buffer asks for the length alone, which does not include the closing NUL.
    const int64_t length = EmulReadCoverage(nullptr, 0);
    EXPECT_GE(length, 0);
    // One byte more than the length, for the NUL, and filled with 0x5A so that a NUL found at the
    // end must have been written by the call. The max keeps a negative length from becoming a huge
    // size after EXPECT_GE has reported it.
    std::string text(static_cast<std::size_t>(std::max<int64_t>(length, 0)) + 1, '\x5A');
    EXPECT_EQ(EmulReadCoverage(text.data(), static_cast<int64_t>(text.size())), length);
    EXPECT_EQ(text.back(), '\0');
    // Drops the NUL, which would otherwise be read as part of the last line.
    text.pop_back();
    std::map<std::string, Record> records;
    std::istringstream in(text);
    std::string line;
    // Points into the map between a "file" line and its "end", and is null outside them, so that a
    // stray "line" or "function" falls through to the failure below. Elements of a std::map stay
    // in place when others are added.
    Record *record = nullptr;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "file") {
            // The path is all that follows "file ", five characters; reading it with >> would cut
            // it at the first space.
            record = &records[line.substr(5)];
        } else if (kind == "text" && record != nullptr) {
            fields >> record->hash >> record->loadedAt;
        } else if (kind == "function" && record != nullptr) {
            int first = 0, last = 0;
            std::uint64_t count = 0;
            fields >> first >> last >> count;
            std::string name;
            // The name is the rest of the line, since it can hold a space, as "main chunk" does.
            // std::ws drops only the blank before it.
            std::getline(fields >> std::ws, name);
            record->functions[name] = count;
            record->positions[name] = {first, last};
        } else if (kind == "line" && record != nullptr) {
            int number = 0;
            std::uint64_t count = 0;
            fields >> number >> count;
            // rbegin is the greatest line so far, so a line number that comes twice fails as well
            // as one out of order.
            EXPECT_TRUE(record->lines.empty() || record->lines.rbegin()->first < number)
                << "lines ascend: " << line;
            record->lines[number] = count;
        } else if (kind == "end") {
            record = nullptr;
        } else {
            ADD_FAILURE() << "unexpected line in the coverage text: " << line;
        }
    }
    return records;
}

// The using declarations make the fixture's calls public, because the scenarios in CountCase are
// plain functions that work on it from outside through a reference.
class LuaCoverage : public LuaAppTest
{
public:
    using LuaAppTest::advance;
    using LuaAppTest::press;
    using LuaAppTest::receive;

    // Rewrites the application file with a write time one second later, so that even a
    // coarse file system clock sees the change.
    void rewrite(const std::string &script)
    {
        const auto path = dir_ / "app.lua";
        // Taken before the file is written, since writing sets a new time; the later time is then
        // built on the old one and not on the clock.
        const auto before = std::filesystem::last_write_time(path);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
        std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
    }
    // A library call, so that what has come due runs.
    void tick() { snapshot(); }

    // The record of this test's application file.
    Record record()
    {
        const auto records = readCoverage();
        const auto found = records.find((dir_ / "app.lua").string());
        EXPECT_NE(found, records.end()) << "no record of app.lua";
        // EXPECT_NE does not end the function, so a missing record gives an empty one here instead
        // of reading through end().
        return found == records.end() ? Record{} : found->second;
    }

protected:
    void SetUp() override
    {
        LuaAppTest::SetUp();
        // The store is shared by the tests of the process, so each begins with an empty one. The
        // reset also ends counting, so EmulStartCoverage has to come after it, and before the test
        // starts its application.
        emul::coverageStore().reset();
        EmulStartCoverage();
    }
    void TearDown() override
    {
        LuaAppTest::TearDown();
        emul::coverageStore().reset();
    }
};

// A small application, what happens to it, and the counts it must give: every line Lua can
// stop on (lines not listed cannot be stopped on) and every function's entries.
struct CountCase {
    const char *name;
    std::string script;
    // A plain function pointer, so a scenario's lambda can capture nothing and gets the fixture as
    // its argument.
    void (*scenario)(LuaCoverage &);
    LineCounts lines;
    FunctionCounts functions;
};

void PrintTo(const CountCase &c, std::ostream *out)
{
    *out << c.name;
}

// LuaCoverage is already a gtest test class, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Counts : public LuaCoverage, public ::testing::WithParamInterface<CountCase>
{
};

TEST_P(Counts, AreWhatTheScenarioRan)
{
    const CountCase &c = GetParam();
    start(c.script);
    c.scenario(*this);
    const Record r = record();
    // Whole maps are compared: a line that can be stopped on but did not run must be listed with
    // 0, and a line without code must not be listed at all.
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.functions, c.functions);
}

// Lua counts a line each time the script comes to it: a loop's lines once per pass, a
// statement over several lines once for each move between them. A function is made at its last
// line and stored at its first (a local one is only made); the file's last line also holds the
// end of its main chunk; a numeric for loop's end is its first line.
INSTANTIATE_TEST_SUITE_P(
    Table, Counts,
    ::testing::Values(CountCase{"OnlyATimer",
                                "local ticks = 0\n"                // 1
                                "terminal.every(100, function()\n" // 2
                                "  ticks = ticks + 1\n"            // 3
                                "end)\n",                          // 4
                                [](LuaCoverage &t) {
                                    for (int i = 0; i < 3; ++i) {
                                        t.advance(100);
                                        t.tick();
                                    }
                                },
                                {{1, 1}, {2, 2}, {3, 3}, {4, 5}},
                                {{"main chunk", 1}, {"function@2", 3}}},
                      CountCase{"OnlyOnReceive",
                                "function on_receive(port, text)\n" // 1
                                "  print(port, text)\n"             // 2
                                "end\n"                             // 3
                                "function on_key(code)\n"           // 4
                                "  print(code)\n"                   // 5
                                "end\n",                            // 6
                                [](LuaCoverage &t) {
                                    t.receive(Com1, "a");
                                    t.receive(Com2, "b");
                                },
                                {{1, 1}, {2, 2}, {3, 3}, {4, 1}, {5, 0}, {6, 2}},
                                {{"main chunk", 1}, {"on_receive", 2}, {"on_key", 0}}},
                      CountCase{"OnlyInACoroutine",
                                "local gen = coroutine.wrap(function()\n" // 1
                                "  for i = 1, 3 do\n"                     // 2
                                "    coroutine.yield(i)\n"                // 3
                                "  end\n"                                 // 4
                                "end)\n"                                  // 5
                                "function on_key()\n"                     // 6
                                "  print(gen())\n"                        // 7
                                "end\n",                                  // 8
                                [](LuaCoverage &t) {
                                    t.press('a');
                                    t.press('b');
                                },
                                {{1, 2}, {2, 2}, {3, 2}, {5, 1}, {6, 1}, {7, 2}, {8, 4}},
                                {{"main chunk", 1}, {"function@1", 1}, {"on_key", 2}}},
                      CountCase{"AFunctionNeverCalled",
                                "local function unused(a)\n" // 1
                                "  if a then\n"              // 2
                                "    return 1\n"             // 3
                                "  end\n"                    // 4
                                "  return 2\n"               // 5
                                "end\n"                      // 6
                                "print('loaded')\n",         // 7
                                [](LuaCoverage &) {},
                                {{2, 0}, {3, 0}, {5, 0}, {6, 1}, {7, 1}},
                                {{"main chunk", 1}, {"unused", 0}}},
                      CountCase{"AMultiLineStatement",
                                "print(1,\n"    // 1
                                "  2,\n"        // 2
                                "  3)\n"        // 3
                                "local t = {\n" // 4
                                "  a = 1,\n"    // 5
                                "}\n",          // 6
                                [](LuaCoverage &) {},
                                {{1, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}},
                                {{"main chunk", 1}}},
                      CountCase{"ALineAfterAnApplicationError",
                                "function on_key(code)\n" // 1
                                "  print('before')\n"     // 2
                                "  error('stop')\n"       // 3
                                "  print('after')\n"      // 4
                                "end\n",                  // 5
                                [](LuaCoverage &t) {
                                    t.press('a');
                                    t.press('b'); // the stopped application gets no more keys
                                },
                                {{1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 2}},
                                {{"main chunk", 1}, {"on_key", 1}}},
                      CountCase{"ALoopOncePerPass",
                                "local n = 0\n"     // 1
                                "for i = 1, 4 do\n" // 2
                                "  n = n + i\n"     // 3
                                "end\n"             // 4
                                "while n > 0 do\n"  // 5
                                "  n = n - 5\n"     // 6
                                "end\n",            // 7
                                [](LuaCoverage &) {},
                                {{1, 1}, {2, 5}, {3, 4}, {5, 3}, {6, 2}, {7, 1}},
                                {{"main chunk", 1}}},
                      CountCase{"ATailCallEntersItsFunction",
                                "local function leaf(n)\n"   // 1
                                "  return n\n"               // 2
                                "end\n"                      // 3
                                "local function caller(n)\n" // 4
                                "  return leaf(n)\n"         // 5
                                "end\n"                      // 6
                                "print(caller(1))\n",        // 7
                                [](LuaCoverage &) {},
                                {{2, 1}, {3, 1}, {5, 1}, {6, 1}, {7, 1}},
                                {{"main chunk", 1}, {"leaf", 1}, {"caller", 1}}},
                      CountCase{"EveryStartOfTheSameTextAdds",
                                "function on_key()\n" // 1
                                "  print('key')\n"    // 2
                                "end\n",              // 3
                                [](LuaCoverage &t) {
                                    t.press('a');
                                    InitEmulator(0);
                                    t.press('b');
                                    t.press('c');
                                },
                                {{1, 2}, {2, 3}, {3, 7}},
                                {{"main chunk", 2}, {"on_key", 3}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LuaCoverage, ALiveReloadStartsTheNewTextAfresh)
{
    start("function on_key()\n"
          "  print('one')\n"
          "end\n");
    press('a');
    press('b');
    EXPECT_EQ(trace(), (Lines{"one", "one"}));
    const Record before = record();
    // Shows that the old text had counts of its own, without which the fresh numbers below would
    // say little.
    ASSERT_EQ(before.lines.at(2), 2u);
    rewrite("local n = 0\n"
            "function on_key()\n"
            "  n = n + 1\n"
            "  print('two', n)\n"
            "end\n");
    advance(1000);
    press('a');
    // The reload comes before the key is handled, so the key already meets the new text, and n
    // starts from 0 again. trace() gives what was written since it was last read, so the two lines
    // of "one" are not repeated.
    EXPECT_EQ(trace(), (Lines{"APP RELOAD app.lua", "two\t1"}));
    const Record after = record();
    EXPECT_EQ(after.lines, (LineCounts{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 3}}));
    EXPECT_EQ(after.functions, (FunctionCounts{{"main chunk", 1}, {"on_key", 1}}));
    EXPECT_NE(after.hash, before.hash);
    // Not strictly greater, since both loads may fall on the same reading of the clock.
    EXPECT_GE(after.loadedAt, before.loadedAt);
}

TEST_F(LuaCoverage, AReloadOfTheSameTextCountsOn)
{
    const std::string script = "function on_key()\n"
                               "  print('key')\n"
                               "end\n";
    start(script);
    press('a');
    EXPECT_EQ(trace(), Lines{"key"});
    rewrite(script); // a new write time, the same text
    advance(1000);
    press('b');
    EXPECT_EQ(trace(), (Lines{"APP RELOAD app.lua", "key"}));
    EXPECT_EQ(record().lines, (LineCounts{{1, 2}, {2, 2}, {3, 6}}));
}

TEST_F(LuaCoverage, ChunksTheScriptLoadsAreNotTheFile)
{
    start("local f = load('return 1 +\\n 2', '=other')\n"
          "print(f())\n");
    EXPECT_EQ(trace(), Lines{"3"});
    const auto records = readCoverage();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.begin()->second.lines, (LineCounts{{1, 1}, {2, 1}}));
    EXPECT_EQ(records.begin()->second.functions, (FunctionCounts{{"main chunk", 1}}));
}

TEST_F(LuaCoverage, AFileThatDoesNotCompileHasNoRecord)
{
    start("x = = 1");
    // Checked first, so that the missing record is known to go with a script that failed to
    // compile.
    ASSERT_NE(appError(), "");
    EXPECT_EQ(readCoverage().count((dir_ / "app.lua").string()), 0u);
}

TEST_F(LuaCoverage, TheBudgetsStillEndAnEndlessLoop)
{
    // Counting makes the script slower, so the time budget may end it first.
    start("print(debug, coroutine.running() ~= nil)\n"
          "while true do end\n");
    const Lines lines = trace();
    ASSERT_EQ(lines.size(), 2u);
    // The script sees no debug library while its lines are counted, and coroutine.running still
    // works.
    EXPECT_EQ(lines[0], "nil\ttrue");
    EXPECT_TRUE(
        lines[1] == "APP ERROR app.lua:2: instruction budget exceeded" ||
        lines[1] ==
            "APP ERROR app.lua:2: time budget exceeded (100 ms of CPU time per library call)")
        << lines[1];
    EXPECT_GT(record().lines.at(2), 1000u);
}

TEST_F(LuaCoverage, TheFileIsNamedAsGivenAndEscaped)
{
    // The name holds a percent sign and a line break. Unescaped, the break would split the "file"
    // line of a text that is read line by line, and a bare % could be taken for the start of an
    // escape.
    const auto path = dir_ / "50% of\nit.lua";
    std::ofstream(path, std::ios::binary) << "x = 1\n";
    startFile(path);
    const auto records = readCoverage();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.begin()->first, (dir_ / "50%25 of%0Ait.lua").string());
    EXPECT_EQ(records.begin()->second.lines, (LineCounts{{1, 1}}));
}

TEST_F(LuaCoverage, FunctionsAreNamedByTheirDefinitions)
{
    start("local M = {}\n"                                // 1
          "function M.go(x) return x end\n"               // 2
          "function M:stop() end\n"                       // 3
          "local function helper() end\n"                 // 4
          "local cb = function() end\n"                   // 5
          "M.handler = function() end\n"                  // 6
          "local t = { key = function() end }\n"          // 7
          "terminal.after(1, function() end)\n"           // 8
          "local a, b = function() end, function() end\n" // 9
          "function helper() end\n"                       // 10: a second helper
          "function f() end function g() end\n");         // 11
    std::map<std::string, std::pair<int, int>> expected = {
        {"main chunk", {0, 0}},
        {"M.go", {2, 2}},
        {"M:stop", {3, 3}},
        {"helper", {4, 4}},
        {"cb", {5, 5}},
        {"M.handler", {6, 6}},
        {"key", {7, 7}},
        {"function@8", {8, 8}},
        {"function@9", {9, 9}},
        {"helper@10", {10, 10}},
        {"function@11", {11, 11}},
    };
    EXPECT_EQ(record().positions, expected);
}

TEST_F(LuaCoverage, LinesAreNumberedAsLuaCountsThem)
{
    // A line break is \n, \r, \r\n or \n\r, for the counts and for the names alike.
    start("local a = 1\r"      // 1
          "local b = 2\r\n"    // 2
          "function f()\n"     // 3
          "  return a + b\n\r" // 4
          "end\n"              // 5
          "print(f())");       // 6
    EXPECT_EQ(trace(), Lines{"3"});
    const Record r = record();
    EXPECT_EQ(r.lines, (LineCounts{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}));
    EXPECT_EQ(r.positions,
              (std::map<std::string, std::pair<int, int>>{{"main chunk", {0, 0}}, {"f", {3, 5}}}));
}

TEST_F(LuaCoverage, NothingIsCountedBeforeTheExtensionStarts)
{
    // Undoes the start made in SetUp, so that this application is loaded with nothing counting.
    emul::coverageStore().reset();
    start("x = 1\n");
    EmulStartCoverage();
    // An application that was already loaded is not taken up by starting the extension, so the
    // text is still empty.
    EXPECT_EQ(EmulReadCoverage(nullptr, 0), 0);
    InitEmulator(0); // from the next start on
    EXPECT_EQ(record().lines, (LineCounts{{1, 1}}));
}

TEST_F(LuaCoverage, TheTextIsCopiedOnlyWhenItFits)
{
    start("x = 1\n");
    const int64_t length = EmulReadCoverage(nullptr, 0);
    ASSERT_GT(length, 0);
    // Eight bytes more than the text and all of one value, so a write beyond the size given to the
    // call would show.
    std::string buffer(static_cast<std::size_t>(length) + 8, '\x5A');
    // The size is one short of text and NUL together. The call still returns the length, from
    // which a caller can tell how much to provide, and the buffer keeps its fill.
    EXPECT_EQ(EmulReadCoverage(buffer.data(), length), length) << "no room for the NUL";
    EXPECT_EQ(buffer, std::string(buffer.size(), '\x5A'));
    EXPECT_EQ(EmulReadCoverage(buffer.data(), length + 1), length);
    EXPECT_EQ(buffer[static_cast<std::size_t>(length)], '\0');
    EXPECT_EQ(buffer.substr(0, 5), "file ");
    // The byte after the NUL still has its fill: the call wrote length + 1 bytes and no more.
    EXPECT_EQ(buffer[static_cast<std::size_t>(length) + 1], '\x5A');
}

} // namespace
} // namespace emultest
