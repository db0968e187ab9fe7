// The clock extension of the built libemul.so (EmulSetClock), called as a program calls it:
// the display's clock line, Lua timers, on_clock and os.time, os.date and os.clock follow
// the moment set, in the process's time zone.
#include "luafile.h"
#include "tavrik/em_clock.h"
#include "tavrik/em_dll.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

// 2026-01-01T08:00:00Z
constexpr std::int64_t NewYearEight = 1767254400000;

struct Snapshot {
    std::array<std::string, 4> lines;
    std::string internal;
};

Snapshot snapshot()
{
    std::array<std::array<char, EMUL_LINE_SIZE>, 4> lines{};
    std::array<std::array<char, EMUL_PORT_BUF_SIZE>, 3> ports{};
    int32_t column = 0, row = 0, status = 0;
    GetTerminalData(lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(), &column,
                    &row, &status, ports[0].data(), ports[1].data(), ports[2].data());
    return {{lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data()}, ports[2].data()};
}

void useTimeZone(const char *zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

// A Lua application in a file of its own, run by the next InitEmulator.
struct LuaFile : emultest::LuaFile {
    explicit LuaFile(const std::string &source) : emultest::LuaFile("clock-extension", source) {}
};

struct ClockLineCase {
    const char *name;
    const char *zone;
    std::int64_t moment;
    const char *line;
};

class ClockLine : public testing::TestWithParam<ClockLineCase>
{
};

// The built-in application's clock line (after its one-second start-up) in the time zone.
TEST_P(ClockLine, ShowsTheMomentSetInLocalTime)
{
    const ClockLineCase &c = GetParam();
    useTimeZone(c.zone);
    EmulSetClock(c.moment);
    InitEmulator(0);
    EXPECT_EQ(snapshot().lines[1], "Firmware 1.0        ") << "still starting";
    EmulSetClock(c.moment + 999);
    EXPECT_EQ(snapshot().lines[1], "Firmware 1.0        ") << "the start-up takes 1000 ms";
    EmulSetClock(c.moment + 1000);
    EXPECT_EQ(snapshot().lines[1], c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ClockLine,
    testing::Values(ClockLineCase{"Utc", "UTC0", NewYearEight, "2026-01-01  08:00:01"},
                    ClockLineCase{"FiveHoursWest", "EST5", NewYearEight, "2026-01-01  03:00:01"},
                    ClockLineCase{"HalfHourEast", "<+0530>-5:30", NewYearEight,
                                  "2026-01-01  13:30:01"},
                    // Just before midnight, and a second later the date turns.
                    ClockLineCase{"BeforeMidnight", "UTC0", 1767225598000, "2025-12-31  23:59:59"},
                    ClockLineCase{"AtMidnight", "UTC0", 1767225599000, "2026-01-01  00:00:00"},
                    ClockLineCase{"BeforeTheEpoch", "UTC0", -1000, "1970-01-01  00:00:00"}),
    [](const testing::TestParamInfo<ClockLineCase> &info) { return info.param.name; });

// A moment past 9999-12-31T23:59:59.999Z counts as that last moment.
TEST(ClockExtension, ClampsAtTheLastMoment)
{
    useTimeZone("UTC0");
    constexpr std::int64_t last = 253402300799999;
    EmulSetClock(last - 1000);
    InitEmulator(0);
    EmulSetClock(last - 1);
    EXPECT_EQ(snapshot().lines[1], "Firmware 1.0        ");
    EmulSetClock(INT64_MAX);
    EXPECT_EQ(snapshot().lines[1], "9999-12-31  23:59:59");
}

// Outside its calendar the wall clock stands at the nearer end, but time goes on: the
// start-up ends a second after it began.
struct OutsideCase {
    const char *name;
    std::int64_t start;
    const char *line; // a second later
};

class OutsideTheCalendar : public testing::TestWithParam<OutsideCase>
{
};

TEST_P(OutsideTheCalendar, TimeGoesOnWhereTheCalendarEnds)
{
    useTimeZone("UTC0");
    EmulSetClock(GetParam().start);
    InitEmulator(0);
    EmulSetClock(GetParam().start + 999);
    EXPECT_EQ(snapshot().lines[1], "Firmware 1.0        ");
    EmulSetClock(GetParam().start + 1000);
    EXPECT_EQ(snapshot().lines[1], GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, OutsideTheCalendar,
    testing::Values(
        OutsideCase{"AcrossTheLastMoment", EMUL_CLOCK_LATEST - 500, "9999-12-31  23:59:59"},
        OutsideCase{"PastTheLastMoment", EMUL_CLOCK_LATEST + 1, "9999-12-31  23:59:59"},
        OutsideCase{"BeforeTheFirstMoment", EMUL_CLOCK_EARLIEST - 2000, "0001-01-01  00:00:00"}),
    [](const testing::TestParamInfo<OutsideCase> &info) { return info.param.name; });

// A Lua timer and os.clock go on past the last moment; os.time and os.date stay at it.
TEST(ClockExtension, LuaTimersGoOnPastTheLastMoment)
{
    useTimeZone("UTC0");
    const LuaFile app(R"(
        terminal.after(3000, function()
            print(string.format("AFTER %s %d %.3f", os.date("%Y-%m-%dT%H:%M:%S"), os.time(),
                                os.clock()))
        end)
    )");
    EmulSetClock(EMUL_CLOCK_LATEST - 1000);
    InitEmulator(0);
    EmulSetClock(EMUL_CLOCK_LATEST + 1999);
    EXPECT_EQ(snapshot().internal, "") << "one millisecond early";
    EmulSetClock(EMUL_CLOCK_LATEST + 2000);
    EXPECT_EQ(snapshot().internal, "AFTER 9999-12-31T23:59:59 253402300799 3.000");
}

TEST(ClockExtension, DrivesLuaTimersAndTheOsClocks)
{
    useTimeZone("UTC0");
    const LuaFile app(R"(
        print("START " .. os.date("%Y-%m-%dT%H:%M:%S") .. " " .. os.time())
        terminal.after(30000, function()
            print(string.format("AFTER %s %.3f", os.date("!%H:%M:%S"), os.clock()))
        end)
        local seconds = 0
        function on_clock()
            seconds = seconds + 1
        end
        function on_key(code)
            print("SECONDS " .. seconds)
        end
    )");
    EmulSetClock(NewYearEight);
    InitEmulator(0);
    EXPECT_EQ(snapshot().internal, "START 2026-01-01T08:00:00 1767254400");

    EmulSetClock(NewYearEight + 29999);
    EXPECT_EQ(snapshot().internal, "") << "one millisecond early";
    EmulSetClock(NewYearEight + 30000);
    EXPECT_EQ(snapshot().internal, "AFTER 08:00:30 30.000");

    // on_clock ran once for the one change of second it saw, not once per second passed.
    TerminalKeyPress("a");
    EXPECT_EQ(snapshot().internal, "SECONDS 2");
}

} // namespace
