// Input changes reported to the host, and relay pulses run by the clock.
#include "harness.h"

#include <climits>

namespace emultest
{
namespace
{

struct InputCase {
    const char *name;
    int32_t from;
    int32_t to;
    std::vector<std::string> reports;
};

void PrintTo(const InputCase &c, std::ostream *out)
{
    *out << c.name;
}

class InputChanges : public TerminalTest, public ::testing::WithParamInterface<InputCase>
{
};

TEST_P(InputChanges, AreReportedOnComOneAndTracedInputOneFirst)
{
    startOnline();
    SetPinState(GetParam().from);
    clearLogs();
    SetPinState(GetParam().to);
    EXPECT_EQ(log(Com1), GetParam().reports);
    EXPECT_EQ(log(Internal), GetParam().reports);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InputChanges,
    ::testing::Values(
        InputCase{"TwoRise", 0, 0b0101, {"IN 1 ON", "IN 3 ON"}},
        InputCase{"OneFalls", 0b0101, 0b0100, {"IN 1 OFF"}},
        InputCase{"AllFall", 0b1111, 0, {"IN 1 OFF", "IN 2 OFF", "IN 3 OFF", "IN 4 OFF"}},
        InputCase{
            "RiseAndFallTogether", 0b1001, 0b0110, {"IN 1 OFF", "IN 2 ON", "IN 3 ON", "IN 4 OFF"}},
        InputCase{"NoChangeNoReport", 0b0011, 0b0011, {}},
        InputCase{"BitsAboveInputFourAreIgnored", 0, 0x7FFFFFF0, {}},
        InputCase{"OnlyTheLowFourBitsCount", 0, 0x11, {"IN 1 ON"}},
        InputCase{"NegativeMaskSetsAllFour", 0, -1, {"IN 1 ON", "IN 2 ON", "IN 3 ON", "IN 4 ON"}},
        InputCase{"MostNegativeMaskSetsNone", 0b0010, INT32_MIN, {"IN 2 OFF"}}),
    [](const auto &info) { return std::string(info.param.name); });

using Inputs = TerminalTest;

TEST_F(Inputs, ChangesDuringTheStartUpAreReportedToo)
{
    InitEmulator(0);
    clearLogs();
    SetPinState(0b1000);
    EXPECT_EQ(log(Com1), std::vector<std::string>{"IN 4 ON"});
}

using RelayPulse = TerminalTest;

TEST_F(RelayPulse, RelayIsOnForTheGivenTimeThenOff)
{
    startOnline();
    EXPECT_EQ(ask("RELAY 1 250"), "OK");
    EXPECT_EQ(snapshot().status, 0x03 | 0x40);
    advance(249);
    EXPECT_EQ(snapshot().status, 0x03 | 0x40);
    advance(1);
    EXPECT_EQ(snapshot().status, 0x03);
    EXPECT_EQ(log(Internal),
              (std::vector<std::string>{"RELAY 1 ON", "CMD RELAY 1 250 -> OK", "RELAY 1 OFF"}));
    EXPECT_EQ(log(Com1), std::vector<std::string>{}) << "the end of a pulse is not answered";
}

TEST_F(RelayPulse, EndsOnTheFirstCallAfterALongSilence)
{
    startOnline();
    EXPECT_EQ(ask("RELAY 2 100"), "OK");
    advance(60'000);
    press('x'); // any call advances the time
    EXPECT_EQ(log(Internal), (std::vector<std::string>{"RELAY 2 ON", "CMD RELAY 2 100 -> OK",
                                                       "RELAY 2 OFF", "KEY 120"}));
}

TEST_F(RelayPulse, ANewPulseRestartsTheTime)
{
    startOnline();
    EXPECT_EQ(ask("RELAY 2 1000"), "OK");
    advance(600);
    EXPECT_EQ(ask("RELAY 2 1000"), "OK");
    advance(999);
    EXPECT_EQ(snapshot().status, 0x03 | 0x80);
    advance(1);
    EXPECT_EQ(snapshot().status, 0x03);
}

struct CancelCase {
    const char *name;
    std::string command; // empty: press F9 instead
    std::int32_t status; // right after it and still after the pulse time
};

void PrintTo(const CancelCase &c, std::ostream *out)
{
    *out << c.name;
}

class PulseCancel : public TerminalTest, public ::testing::WithParamInterface<CancelCase>
{
};

TEST_P(PulseCancel, SwitchingTheRelayEndsThePulse)
{
    startOnline();
    EXPECT_EQ(ask("RELAY 1 300"), "OK");
    advance(100);
    if (GetParam().command.empty())
        press(F9);
    else
        EXPECT_EQ(ask(GetParam().command), "OK");
    EXPECT_EQ(snapshot().status, GetParam().status);
    advance(1000);
    EXPECT_EQ(snapshot().status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Table, PulseCancel,
                         ::testing::Values(CancelCase{"On", "RELAY 1 ON", 0x03 | 0x40},
                                           CancelCase{"Off", "RELAY 1 OFF", 0x03},
                                           CancelCase{"KeyF9", "", 0x03}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace emultest
