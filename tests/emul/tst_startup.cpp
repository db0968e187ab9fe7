// Switching on, the start screen, going online, restarting and the clock line.
#include "harness.h"

#include <climits>

namespace emultest
{
namespace
{

using StartUp = TerminalTest;

// No call here starts the terminal. The key and the texts for all three ports have to be dropped,
// not queued: a waiting answer, echo or trace line would show up in the ports of the snapshot.
TEST_F(StartUp, BeforeTheFirstStartTheTerminalIsBlankOfflineAndDeaf)
{
    press('a');
    receive(Com1, "VERSION?");
    receive(Com2, "device text");
    receive(Internal, "OUT 1 ON");

    const Snapshot shot = snapshot();
    for (const std::string &line : shot.lines)
        EXPECT_EQ(line, padded(""));
    EXPECT_EQ(shot.row, 0);
    EXPECT_EQ(shot.column, 0);
    EXPECT_EQ(shot.status, 0);
    for (const std::string &sent : shot.ports)
        EXPECT_EQ(sent, "");
}

TEST_F(StartUp, InputLevelsSetBeforeTheStartAreKeptButNotReported)
{
    // Bit 0 is input 1, and INPUTS? lists input 1 first, so the answer reads as the mirror image
    // of the binary literal: 0b1010 sets inputs 2 and 4 and gives 0101.
    SetPinState(0b1010);
    InitEmulator(0);
    advance(1000);
    EXPECT_EQ(log(Com1), std::vector<std::string>{});
    EXPECT_EQ(ask("INPUTS?"), "OK INPUTS 0101");
}

class StartUpWithMode : public TerminalTest, public ::testing::WithParamInterface<int32_t>
{
};

TEST_P(StartUpWithMode, ShowsTheStartScreenThenGoesOnlineAfterOneSecond)
{
    InitEmulator(GetParam());
    Snapshot shot = snapshot();
    EXPECT_EQ(shot.lines[0], padded("Tavrik T4 Terminal"));
    EXPECT_EQ(shot.lines[1], padded("Firmware 1.0"));
    EXPECT_EQ(shot.lines[2], padded(""));
    EXPECT_EQ(shot.lines[3], padded("Starting..."));
    EXPECT_EQ(shot.status, 0) << "offline, cursor hidden";

    // One millisecond short of the second, then the last one: the pair pins the end of the
    // start-up to exactly 1000 ms after InitEmulator.
    advance(999);
    EXPECT_EQ(snapshot().status, 0);

    advance(1);
    shot = snapshot();
    // 0x01 is online and 0x02 the cursor; both come on in the same step.
    EXPECT_EQ(shot.status, 0x03) << "online, cursor shown";
    EXPECT_EQ(shot.lines[0], padded("Tavrik T4 Terminal"));
    EXPECT_EQ(shot.lines[1], "2024-03-15  09:30:00");
    EXPECT_EQ(shot.lines[2], padded(""));
    EXPECT_EQ(shot.lines[3], padded(""));
    EXPECT_EQ(shot.row, 3);
    EXPECT_EQ(shot.column, 0);
    EXPECT_EQ(log(Internal), (std::vector<std::string>{"START 1.0", "ONLINE ON"}));
    EXPECT_EQ(log(Com1), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(AnyModeActsAsZero, StartUpWithMode,
                         ::testing::Values(0, 1, -1, INT32_MIN, INT32_MAX));

TEST_F(StartUp, ALongSilenceStillEndsTheStartUpOnTheNextCall)
{
    InitEmulator(0);
    // An hour in one step passes the 1000 ms mark without landing on it, so the end has to be
    // found as reached or passed, not as an exact match.
    advance(3'600'000);
    EXPECT_EQ(snapshot().status, 0x03);
}

TEST_F(StartUp, RestartClearsEverythingButTheInputLevels)
{
    startOnline();
    receive(Com1, "OUT 1 ON");
    // A five-second pulse, still running at the restart. The 11 seconds that follow go past the
    // moment it would have ended, so a surviving pulse would leave a line in the trace.
    receive(Com1, "RELAY 2 5000");
    receive(Com2, "device");
    type("abc");
    press(Enter);
    type("xy");
    SetPinState(0b0001);
    // 0x04 is Output 1 and 0x80 relay 2. This is an ASSERT because the checks after the restart
    // prove nothing unless there was something to clear.
    ASSERT_EQ(snapshot().status, 0x03 | 0x04 | 0x80);
    clearLogs();
    receive(Com1, "SEND COM2 queued"); // left unread in the queues at the restart

    InitEmulator(0);
    Snapshot shot = snapshot();
    EXPECT_EQ(shot.status, 0);
    EXPECT_EQ(shot.lines[2], padded("")) << "the device message is gone";
    EXPECT_EQ(shot.ports[Com1], "");
    EXPECT_EQ(shot.ports[Com2], "");
    EXPECT_EQ(shot.ports[Internal], "START 1.0");

    advance(1000);
    shot = snapshot();
    EXPECT_EQ(shot.status, 0x03);
    EXPECT_EQ(shot.lines[3], padded("")) << "the typed input is gone";
    press(Up);
    EXPECT_EQ(snapshot().lines[3], padded("")) << "the history is gone";
    advance(10'000);
    // KEY 210 is the Up key pressed above.
    EXPECT_EQ(log(Internal), (std::vector<std::string>{"START 1.0", "ONLINE ON", "KEY 210"}))
        << "no pulse left to end";
    EXPECT_EQ(ask("INPUTS?"), "OK INPUTS 1000");
}

TEST_F(StartUp, ClockLineFollowsTheWallClockAndOutlastsHostTextOnlyUntilItChanges)
{
    startOnline();
    setWall({2024, 12, 31, 23, 59, 59});
    EXPECT_EQ(snapshot().lines[1], "2024-12-31  23:59:59");

    // The text covers only the first four columns, the year; the rest of the clock line stays as
    // it was drawn.
    EXPECT_EQ(ask("TEXT 1 0 host"), "OK");
    advance(400); // the same second: the host text stays
    EXPECT_EQ(snapshot().lines[1], "host-12-31  23:59:59");

    // A new second redraws the whole line, and the host's text goes with it.
    setWall({2025, 1, 1, 0, 0, 0});
    EXPECT_EQ(snapshot().lines[1], "2025-01-01  00:00:00");
}

} // namespace
} // namespace emultest
