// The built libemul.so, called as the front panel calls it, on the real clocks. It checks
// only what does not depend on how fast the machine is.
#include "tavrik/em_dll.h"

#include <array>
#include <gtest/gtest.h>
#include <string>

namespace
{

TEST(SharedLibrary, AnswersThroughItsSixFunctions)
{
    char version[EMUL_VERSION_SIZE] = {};
    char info[EMUL_INFO_SIZE] = {};
    GetEmulVersion(version, info);
    EXPECT_STREQ(version, "1.0");

    InitEmulator(0);
    SetPinState(0b0001);
    TerminalKeyPress("\xC8"); // F1: taken or, during the start-up, ignored; traced either way
    DataSendToPort(1, "device");

    std::array<std::array<char, EMUL_LINE_SIZE>, 4> lines{};
    std::array<std::array<char, EMUL_PORT_BUF_SIZE>, 3> ports{};
    int32_t column = -1, row = -1, status = -1;
    GetTerminalData(lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(), &column,
                    &row, &status, ports[0].data(), ports[1].data(), ports[2].data());

    EXPECT_EQ(std::string(lines[0].data()), "Tavrik T4 Terminal  ");
    EXPECT_EQ(std::string(lines[2].data()), "device              ");
    EXPECT_EQ(std::string(ports[0].data()), "IN 1 ON");
    EXPECT_EQ(std::string(ports[1].data()), "device");
    const std::string trace(ports[2].data());
    EXPECT_EQ(trace.rfind("START 1.0\r\n", 0), 0u) << trace;
    EXPECT_NE(trace.find("IN 1 ON\r\nKEY 200"), std::string::npos) << trace;
    // Online, the cursor and Output 1 (if F1 came after the start-up) are all it may show.
    EXPECT_EQ(status & ~(0x01 | 0x02 | 0x04), 0);
}

} // namespace
