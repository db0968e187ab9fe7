// The terminal's number from EMUL_TERMINAL_NUMBER, read at each start: what NUMBER? answers
// and terminal.number() gives, for each kind of value.
#include "harness.h"

#include <cstdlib>
#include <optional>

namespace emultest
{
namespace
{

struct NumberCase {
    const char *name;
    // Unset and empty are separate cases, which a plain string could not tell apart.
    std::optional<std::string> value; // none: unset
    std::string answer;
};

void PrintTo(const NumberCase &c, std::ostream *out)
{
    *out << c.name;
}

class TerminalNumber : public TerminalTest, public ::testing::WithParamInterface<NumberCase>
{
protected:
    // The environment belongs to the whole process, so a number left behind would be read by the
    // next test that starts a terminal.
    void TearDown() override
    {
        unsetenv("EMUL_TERMINAL_NUMBER");
        TerminalTest::TearDown();
    }
};

TEST_P(TerminalNumber, AnsweredToTheHost)
{
    const NumberCase &c = GetParam();
    // The variable has to be in place before startOnline, since the start reads it. The else
    // branch matters too: the test program may have inherited a value from its own environment.
    if (c.value)
        setenv("EMUL_TERMINAL_NUMBER", c.value->c_str(), 1);
    else
        unsetenv("EMUL_TERMINAL_NUMBER");
    startOnline();
    EXPECT_EQ(ask("NUMBER?"), c.answer);
}

// Only plain decimal digits with a value from 0 to 999999 count; anything else gives 1. Zero is a
// number of its own, not a sign of failure. The last cases are those a lenient conversion would
// let through: strtol accepts a sign, a leading blank and trailing letters, and with base 0 would
// read 0x10 as 16.
INSTANTIATE_TEST_SUITE_P(Values, TerminalNumber,
                         ::testing::Values(NumberCase{"Unset", std::nullopt, "OK NUMBER 1"},
                                           NumberCase{"Seven", "7", "OK NUMBER 7"},
                                           NumberCase{"Zero", "0", "OK NUMBER 0"},
                                           NumberCase{"LeadingZeros", "000042", "OK NUMBER 42"},
                                           NumberCase{"TheLargest", "999999", "OK NUMBER 999999"},
                                           NumberCase{"PastTheLargest", "1000000", "OK NUMBER 1"},
                                           NumberCase{"Empty", "", "OK NUMBER 1"},
                                           NumberCase{"Negative", "-3", "OK NUMBER 1"},
                                           NumberCase{"Plus", "+3", "OK NUMBER 1"},
                                           NumberCase{"Trailing", "7x", "OK NUMBER 1"},
                                           NumberCase{"Blank", " 7", "OK NUMBER 1"},
                                           NumberCase{"Hex", "0x10", "OK NUMBER 1"}),
                         [](const ::testing::TestParamInfo<NumberCase> &info) {
                             return info.param.name;
                         });

// The number is read at every start, as the application is.
TEST_F(TerminalTest, NumberIsReadAtEachStart)
{
    setenv("EMUL_TERMINAL_NUMBER", "12", 1);
    startOnline();
    EXPECT_EQ(ask("NUMBER?"), "OK NUMBER 12");
    // Changed while the terminal runs, so the old number must still be answered; only the second
    // startOnline picks up 13.
    setenv("EMUL_TERMINAL_NUMBER", "13", 1);
    EXPECT_EQ(ask("NUMBER?"), "OK NUMBER 12") << "until the next start";
    startOnline();
    EXPECT_EQ(ask("NUMBER?"), "OK NUMBER 13");
    // This test uses the plain fixture, whose TearDown is not the one above, so it removes the
    // variable itself.
    unsetenv("EMUL_TERMINAL_NUMBER");
}

} // namespace
} // namespace emultest
