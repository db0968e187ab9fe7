// The next-due extension of the built libemul.so (EmulNextDue), called as a program calls it,
// with the clock driven through EmulSetClock: what it names for the start-up, pulses, the
// clock line, Lua timers, on_clock and the file's look, and, millisecond by millisecond, that
// nothing the program can see changes before the moment it names.
#include "luafile.h"
#include "tavrik/em_clock.h"
#include "tavrik/em_dll.h"
#include "tavrik/em_nextdue.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace
{

// 2026-01-01T08:00:00Z
constexpr std::int64_t NewYearEight = 1767254400000;

// Everything a program sees of one snapshot.
struct Snapshot {
    std::array<std::string, 4> lines;
    std::int32_t column = 0, row = 0, status = 0;
    std::array<std::string, 3> ports;
    bool operator==(const Snapshot &) const = default;
    // Nothing new since the last one: the same screen and lamps, no text transmitted.
    bool sameAs(const Snapshot &last) const
    {
        return lines == last.lines && column == last.column && row == last.row &&
               status == last.status && ports == std::array<std::string, 3>{};
    }
};

Snapshot snapshot()
{
    std::array<std::array<char, EMUL_LINE_SIZE>, 4> lines{};
    std::array<std::array<char, EMUL_PORT_BUF_SIZE>, 3> ports{};
    Snapshot s;
    GetTerminalData(lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(), &s.column,
                    &s.row, &s.status, ports[0].data(), ports[1].data(), ports[2].data());
    for (int i = 0; i < 4; ++i)
        s.lines[i] = lines[i].data();
    for (int i = 0; i < 3; ++i)
        s.ports[i] = ports[i].data();
    return s;
}

void useUtc()
{
    setenv("TZ", "UTC0", 1);
    tzset();
}

// A Lua application in a file of its own, run by the next InitEmulator.
struct LuaFile : emultest::LuaFile {
    explicit LuaFile(const std::string &source) : emultest::LuaFile("next-due", source) {}
};

TEST(NextDue, NothingBeforeTheTerminalIsSwitchedOn)
{
    EXPECT_EQ(EmulNextDue(), -1);
}

TEST(NextDue, TheStartUpThenTheClockLinesSecond)
{
    useUtc();
    const std::int64_t start = NewYearEight + 250;
    EmulSetClock(start);
    InitEmulator(0);
    EXPECT_EQ(EmulNextDue(), 1000) << "the start-up's second";
    // Counted from the clock's moment, without a call in between.
    EmulSetClock(start + 400);
    EXPECT_EQ(EmulNextDue(), 600);
    EmulSetClock(start + 999);
    EXPECT_EQ(EmulNextDue(), 1);
    EmulSetClock(start + 1000);
    EXPECT_EQ(EmulNextDue(), 0) << "due now, before the call that ends the start-up";
    EXPECT_EQ(snapshot().lines[1], "2026-01-01  08:00:01");
    // 08:00:01.250: the next second shows in 750 ms.
    EXPECT_EQ(EmulNextDue(), 750);
    EmulSetClock(start + 1749);
    EXPECT_EQ(EmulNextDue(), 1);
    EmulSetClock(start + 1750);
    EXPECT_EQ(EmulNextDue(), 1000) << "a second turned: the line waits for a call to show it";
    EXPECT_EQ(snapshot().lines[1], "2026-01-01  08:00:02");
}

TEST(NextDue, ARelayPulsesEnd)
{
    useUtc();
    EmulSetClock(NewYearEight);
    InitEmulator(0);
    EmulSetClock(NewYearEight + 1000);
    snapshot();
    DataSendToPort(0, "RELAY 1 300");
    EXPECT_EQ(EmulNextDue(), 300) << "before the clock line's next second";
    DataSendToPort(0, "RELAY 2 200");
    EXPECT_EQ(EmulNextDue(), 200) << "the earlier pulse";
    EmulSetClock(NewYearEight + 1200);
    EXPECT_EQ(EmulNextDue(), 0);
    EXPECT_EQ(snapshot().status & 0xC0, 0x40) << "relay 2 open again, relay 1 still closed";
    EXPECT_EQ(EmulNextDue(), 100);
    DataSendToPort(0, "RELAY 1 OFF");
    EXPECT_EQ(EmulNextDue(), 800) << "no pulse left: the clock line's second";
}

struct LuaDueCase {
    const char *name;
    const char *source;
    std::int64_t due; // just after the start
};

class LuaDue : public testing::TestWithParam<LuaDueCase>
{
};

// Just after the start (the script has run), at 08:00:00.400, so that the clock line's second
// is 600 ms away.
TEST_P(LuaDue, NamesTheEarliestThing)
{
    useUtc();
    const LuaFile app(GetParam().source);
    EmulSetClock(NewYearEight + 400);
    InitEmulator(0);
    EXPECT_EQ(EmulNextDue(), GetParam().due);
}

INSTANTIATE_TEST_SUITE_P(
    Applications, LuaDue,
    testing::Values(
        LuaDueCase{"FilesLook", "terminal.display.write(0, 0, 'idle')", 1000},
        LuaDueCase{"Timer", "terminal.after(300, function() end)", 300},
        LuaDueCase{"TimerAfterTheLook", "terminal.after(3000, function() end)", 1000},
        LuaDueCase{"RepeatingTimer", "terminal.every(70, function() end)", 70},
        LuaDueCase{"TimerDueNow", "terminal.after(0, function() end)", 0},
        LuaDueCase{"CancelledTimer", "terminal.cancel(terminal.after(50, function() end))", 1000},
        LuaDueCase{"Pulse", "terminal.relay(2, 450)", 450},
        LuaDueCase{"OnClock", "function on_clock() end", 600},
        LuaDueCase{"OnClockOfAStoppedApplication", "function on_clock() end\nerror('x')", 1000}),
    [](const testing::TestParamInfo<LuaDueCase> &info) { return info.param.name; });

TEST(NextDue, AStoppedApplicationLooksAtItsFileAndEndsItsPulse)
{
    useUtc();
    const LuaFile app("function on_clock() end\n"
                      "function on_key() terminal.relay(1, 250) error('stop') end");
    EmulSetClock(NewYearEight + 400);
    InitEmulator(0);
    snapshot();
    TerminalKeyPress("a");
    EXPECT_EQ(EmulNextDue(), 250) << "the pulse still ends; on_clock no longer runs";
    EmulSetClock(NewYearEight + 650);
    EXPECT_EQ(snapshot().status & 0x40, 0);
    EXPECT_EQ(EmulNextDue(), 750) << "the file's look, a second after the start";
}

// A program that sleeps until the moment named sees every change a program calling every
// millisecond sees, at the same moment: over a few seconds of a terminal with pulses, timers,
// on_clock and keys, nothing changes in between, and (for the built-in application, which
// does something visible at each) something changes at each moment named.
struct WalkCase {
    const char *name;
    const char *app;     // a Lua application's source; null: the built-in application
    const char *example; // or one of the example applications
    bool everyMomentShows;
    const char *lineTwoAtEnd; // the display's line 2 at the end, if the case says
};

class NothingChangesBeforeDue : public testing::TestWithParam<WalkCase>
{
};

TEST_P(NothingChangesBeforeDue, MillisecondByMillisecond)
{
    useUtc();
    std::optional<LuaFile> app;
    if (GetParam().app)
        app.emplace(GetParam().app);
    if (GetParam().example)
        setenv("EMUL_APP", (std::string(EMUL_EXAMPLES_DIR) + "/" + GetParam().example).c_str(), 1);
    const std::int64_t start = NewYearEight + 137;
    EmulSetClock(start);
    InitEmulator(0);
    Snapshot last = snapshot();
    std::int64_t dueAt = start + EmulNextDue();
    int moments = 0;
    int changes = 0;
    for (std::int64_t t = start + 1; t <= start + 6000; ++t) {
        EmulSetClock(t);
        // Things handed over at a few moments: a pulse, keys, then the pulse again.
        if (t == start + 1500)
            DataSendToPort(0, "RELAY 2 333");
        if (t == start + 2222)
            TerminalKeyPress("\xC8"); // F1
        if (t == start + 4000)
            DataSendToPort(0, "RELAY 1 77");
        const bool handed = t == start + 1500 || t == start + 2222 || t == start + 4000;
        const Snapshot now = snapshot();
        const bool changed = !now.sameAs(last);
        if (!handed) {
            ASSERT_FALSE(changed && t < dueAt) << "a change at +" << t - start
                                               << " ms before the moment named, +" << dueAt - start;
            if (t == dueAt) {
                ++moments;
                if (GetParam().everyMomentShows) {
                    EXPECT_TRUE(changed) << "nothing at the moment named, +" << t - start;
                }
            }
        }
        changes += changed;
        last = now;
        const std::int64_t until = EmulNextDue();
        ASSERT_GE(until, 0);
        dueAt = t + until;
    }
    EXPECT_GE(moments, 6) << "the start-up's end and a clock line second each second at least";
    EXPECT_GE(changes, 6) << "the clock line's second, each second at least";
    if (GetParam().lineTwoAtEnd) {
        EXPECT_EQ(last.lines[2].substr(0, 7), GetParam().lineTwoAtEnd) << "the application ran";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Applications, NothingChangesBeforeDue,
    testing::Values(WalkCase{"BuiltIn", nullptr, nullptr, true, nullptr},
                    // Besides, it looks at its file once a second, which shows nothing.
                    WalkCase{"T4InLua", nullptr, "t4.lua", false, nullptr},
                    WalkCase{"TimersAndClock",
                             "local n = 0\n"
                             "terminal.every(70, function() n = n + 1 terminal.display.write(2, 0, "
                             "'tick ' .. n) end)\n"
                             "terminal.after(1234, function() terminal.relay(1, 100) end)\n"
                             "function on_clock() terminal.display.write(3, 0, os.date('%S')) end\n"
                             "function on_receive(port, text)\n"
                             "  local ms = tonumber(text:match('(%d+)$'))\n"
                             "  terminal.after(ms, function() print('late ' .. ms) end)\n"
                             "end\n"
                             "function on_key() terminal.relay(2, 10) end",
                             nullptr, false, "tick 85"}),
    [](const testing::TestParamInfo<WalkCase> &info) { return info.param.name; });

} // namespace
