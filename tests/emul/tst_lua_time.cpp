// The CPU time one library call may spend in a Lua application, however the application
// spends it: Lua code, library functions that run in C (where the count hook never fires),
// the allocator. Each runaway below, reached through each of the library functions that run
// the application, must end that call with the time budget's error. (The data are small, so
// that setting them up stays well within a call's time on a slow, busy test machine, where
// touching 8 MiB of fresh memory alone took 75 ms; each loop ran for hours before, whatever
// its size.)
#include "luaapp.h"

#include <algorithm>

#include <tuple>

namespace emultest
{
namespace
{

using Lines = std::vector<std::string>;

const std::string TimeBudget = "time budget exceeded (100 ms of CPU time per library call)";

struct Runaway {
    const char *name;
    std::string setup; // run at load, before the work is defined
    std::string work;  // the body of work(), on one line: line 2 of the script
    // Work the sandbox charges as instructions may reach the instruction budget first.
    bool charged = false;
};

// How the work is reached: the library function that runs it.
struct Trigger {
    const char *name;
    std::string hook; // Lua that makes the work run at that call
    void (*call)(LuaAppTest &);
};

void PrintTo(const Runaway &r, std::ostream *out)
{
    *out << r.name;
}

void PrintTo(const Trigger &t, std::ostream *out)
{
    *out << t.name;
}

class CallTime : public LuaAppTest,
                 public ::testing::WithParamInterface<std::tuple<Runaway, Trigger>>
{
public:
    using LuaAppTest::advance;
    using LuaAppTest::press;
    using LuaAppTest::receive;
    using LuaAppTest::setWall;
    using LuaAppTest::snapshot;
};

TEST_P(CallTime, EndsTheCallWithTheTimeBudgetError)
{
    const auto &[runaway, trigger] = GetParam();
    start(runaway.setup + "\nlocal function work() " + runaway.work + " end\n" + trigger.hook);
    trigger.call(*this);
    const std::string error = appError();
    if (!runaway.charged || error != "app.lua:2: instruction budget exceeded") {
        EXPECT_EQ(error, "app.lua:2: " + TimeBudget);
    }
    EXPECT_EQ(snapshot().lines[0], padded("APPLICATION ERROR"));
}

const Runaway Runaways[] = {
    {"Upper", "local s = ('x'):rep(256 << 10)", "while true do local t = s:upper() end"},
    {"Sort", "local t = {} for i = 1, 20000 do t[i] = (i * 7919) % 100003 end",
     "while true do table.sort(t) table.sort(t, function(a, b) return a > b end) end", true},
    {"Concat", "local s = ('x'):rep(128 << 10)", "while true do local t = s .. s end"},
    {"Rep", "", "while true do local t = ('ab'):rep(128 << 10) end"},
    {"Gsub", "local s = ('x'):rep(64 << 10)", "while true do s:gsub('x', 'yy') end", true},
    {"TableConcat", "local t = {} for i = 1, 20000 do t[i] = 'abc' end",
     "while true do local s = table.concat(t, ',') end", true},
    {"InsertAtTheFront", "local t = {} for i = 1, 20000 do t[i] = i end",
     "while true do table.insert(t, 1, 0) table.remove(t, 1) end", true},
    {"CaughtByPcall", "local s = ('x'):rep(256 << 10)",
     "while true do pcall(function() while true do local t = s:upper() end end) end"},
};

const Trigger Triggers[] = {
    {"InitEmulator", "work()", [](LuaAppTest &) {}},
    {"TerminalKeyPress", "function on_key() work() end",
     [](LuaAppTest &t) { static_cast<CallTime &>(t).press('k'); }},
    {"DataSendToPort", "function on_receive() work() end",
     [](LuaAppTest &t) { static_cast<CallTime &>(t).receive(Com2, "12 kg"); }},
    {"SetPinState", "function on_input() work() end", [](LuaAppTest &) { SetPinState(0b0001); }},
    {"GetTerminalDataTimer", "terminal.after(10, work)",
     [](LuaAppTest &t) { static_cast<CallTime &>(t).advance(10); }},
    {"GetTerminalDataClock", "function on_clock() work() end",
     [](LuaAppTest &t) {
         static_cast<CallTime &>(t).setWall({2024, 3, 15, 9, 30, 5});
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, CallTime,
                         ::testing::Combine(::testing::ValuesIn(Runaways),
                                            ::testing::ValuesIn(Triggers)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

using CallTimeShare = LuaAppTest;

// Timers too small for the count hook to see one by one: 200 due together, each upper-
// casing 1 MiB (a millisecond or more on any machine, so that 200 of them outlast one
// call's share). The call that finds them due runs some and leaves the rest to the next
// calls, in order, and none fails.
TEST_F(CallTimeShare, ManySmallTimersDueTogetherAreSpreadOverCalls)
{
    start("local s = ('x'):rep(1 << 20) local done = 0\n"
          "for i = 1, 200 do terminal.after(1, function() local t = s:upper() done = done + 1 "
          "if done % 10 == 0 then print(done) end end) end\n"
          "function on_key() print('key', done) end");
    advance(1);
    press('k');
    // The snapshot that reads the trace is a library call too, and runs some more.
    Lines rest = trace();
    const auto key = std::find_if(rest.begin(), rest.end(), [](const std::string &line) {
        return line.rfind("key\t", 0) == 0;
    });
    ASSERT_NE(key, rest.end());
    const int ranFirst = std::stoi(key->substr(4));
    EXPECT_GT(ranFirst, 0);
    EXPECT_LT(ranFirst, 200) << "the first calls ran every timer";
    rest.erase(key);
    for (int call = 0; call < 2000 && (rest.empty() || rest.back() != "200"); ++call)
        for (const std::string &line : trace())
            rest.push_back(line);
    EXPECT_EQ(appError(), "");
    Lines tens;
    for (int n = 10; n <= 200; n += 10)
        tens.push_back(std::to_string(n));
    EXPECT_EQ(rest, tens);
}

// The call's time is shared by everything in it: timers of a few instructions each are
// charged too, so that a call that finds many due stops starting them past 20 ms.
TEST_F(CallTimeShare, TimersDueTogetherWaitForTheNextCallPastTheirShareOfTheCall)
{
    start("for n = 1, 5 do terminal.after(10, function()\n"
          "  local t0 = os.clock() while os.clock() - t0 < 0.015 do end print(n)\n"
          "end) end");
    advance(10);
    const Lines first = trace();
    EXPECT_GE(first.size(), 1u);
    EXPECT_LE(first.size(), 2u) << "a third timer would start past 20 ms";
    Lines all = first;
    for (int call = 0; call < 5; ++call)
        for (const std::string &line : trace())
            all.push_back(line);
    EXPECT_EQ(all, (Lines{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(appError(), "");
}

} // namespace
} // namespace emultest
