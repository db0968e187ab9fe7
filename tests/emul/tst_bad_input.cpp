// Null pointers, bad ports, bad key texts, oversized texts and the caller's buffer sizes.
#include "harness.h"

#include <climits>
#include <cstring>

namespace emultest
{
namespace
{

using BadInput = TerminalTest;

TEST(Version, TextsFitTheirBuffersAndTheInfoHasTwoParts)
{
    // The 32 bytes past each documented size keep their fill value unless the library writes too
    // far, which the loops at the end check.
    std::vector<char> version(EMUL_VERSION_SIZE + 32, '\x5A');
    std::vector<char> info(EMUL_INFO_SIZE + 32, '\x5A');
    GetEmulVersion(version.data(), info.data());

    EXPECT_STREQ(version.data(), "1.0");
    const std::string text(info.data());
    EXPECT_EQ(text, "Tavrik T4 firmware 1.0\r4 x 20 display, 3 ports");
    // Strictly less, as the NUL needs a byte of the buffer too.
    EXPECT_LT(text.size(), static_cast<std::size_t>(EMUL_INFO_SIZE));
    EXPECT_NE(text.find('\r'), std::string::npos);
    for (std::size_t i = EMUL_VERSION_SIZE; i < version.size(); ++i)
        EXPECT_EQ(version[i], '\x5A') << "version byte " << i;
    for (std::size_t i = EMUL_INFO_SIZE; i < info.size(); ++i)
        EXPECT_EQ(info[i], '\x5A') << "info byte " << i;
}

// Each call with one null must still fill the other buffer, and the call with two must simply
// return.
TEST(Version, EitherBufferMayBeNull)
{
    char version[EMUL_VERSION_SIZE] = "unchanged";
    char info[EMUL_INFO_SIZE] = "unchanged";
    GetEmulVersion(nullptr, info);
    GetEmulVersion(version, nullptr);
    GetEmulVersion(nullptr, nullptr);
    EXPECT_STREQ(version, "1.0");
    EXPECT_STRNE(info, "unchanged");
}

TEST_F(BadInput, NullTextsAreIgnored)
{
    startOnline();
    TerminalKeyPress(nullptr);
    for (int32_t port = 0; port < 3; ++port)
        DataSendToPort(port, nullptr);
    // A port with a null buffer keeps its messages, so this call would not swallow a line caused
    // by the null texts: it would still show in the snapshot below.
    GetTerminalData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr);
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.status, 0x03);
    EXPECT_EQ(shot.lines[2], padded(""));
    for (const std::string &sent : shot.ports)
        EXPECT_EQ(sent, "");
}

// GetTerminalData with one of its ten pointers null: the rest is filled as usual, and a
// port whose buffer is missing keeps its messages for the next call.
class NullSnapshotArgument : public TerminalTest, public ::testing::WithParamInterface<int>
{
};

// The parameter is the position of the null pointer: 0 to 3 a display line, 4 the column, 5 the
// row, 6 the status, 7 to 9 a port. The input before the call gives each port something to send,
// so that a message lost or sent twice shows.
TEST_P(NullSnapshotArgument, LeavesTheOthersWorking)
{
    startOnline();
    type("ab");
    receive(Com1, "VERSION?");
    receive(Com2, "device");

    std::array<std::array<char, EMUL_LINE_SIZE>, 4> lines{};
    std::array<std::array<char, EMUL_PORT_BUF_SIZE>, 3> ports{};
    int32_t column = -1, row = -1, status = -1;
    // In the order of GetTerminalData's parameters. The array holds void pointers because the
    // types differ, and the casts in the call restore them.
    void *arguments[10] = {
        lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(), &column, &row,
        &status,         ports[0].data(), ports[1].data(), ports[2].data()};
    arguments[GetParam()] = nullptr;
    GetTerminalData(static_cast<char *>(arguments[0]), static_cast<char *>(arguments[1]),
                    static_cast<char *>(arguments[2]), static_cast<char *>(arguments[3]),
                    static_cast<int32_t *>(arguments[4]), static_cast<int32_t *>(arguments[5]),
                    static_cast<int32_t *>(arguments[6]), static_cast<char *>(arguments[7]),
                    static_cast<char *>(arguments[8]), static_cast<char *>(arguments[9]));

    const std::array<std::string, 4> expectedLines{
        padded("Tavrik T4 Terminal"), "2024-03-15  09:30:00", padded("device"), padded("ab")};
    for (int i = 0; i < 4; ++i) {
        if (i != GetParam()) {
            EXPECT_EQ(std::string(lines[i].data()), expectedLines[i]) << "line " << i;
        }
    }
    if (GetParam() != 4) {
        EXPECT_EQ(column, 2);
    }
    if (GetParam() != 5) {
        EXPECT_EQ(row, 3);
    }
    if (GetParam() != 6) {
        EXPECT_EQ(status, 0x03);
    }

    // Lines of one port are joined by CR LF, with none after the last.
    const std::array<std::string, 3> expectedPorts{
        "OK VERSION 1.0", "device", "KEY 97\r\nKEY 98\r\nCMD VERSION? -> OK VERSION 1.0"};
    // Taking a second snapshot tells the two cases apart. With parameter 8, Com2 had no buffer, so
    // "device" must come now, while Com1 and the internal port, already read, must be empty.
    const Snapshot later = snapshot();
    for (int i = 0; i < 3; ++i) {
        if (i + 7 == GetParam()) {
            EXPECT_EQ(later.ports[i], expectedPorts[i]) << "port " << i << " kept its messages";
        } else {
            EXPECT_EQ(std::string(ports[i].data()), expectedPorts[i]) << "port " << i;
            EXPECT_EQ(later.ports[i], "") << "port " << i;
        }
    }
}

// The end of Range is not included, so this gives 0 to 9, one for each pointer.
INSTANTIATE_TEST_SUITE_P(EachArgument, NullSnapshotArgument, ::testing::Range(0, 10));

class BadPort : public TerminalTest, public ::testing::WithParamInterface<int32_t>
{
};

TEST_P(BadPort, TextIsIgnored)
{
    startOnline();
    DataSendToPort(GetParam(), "OUT 1 ON");
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.status, 0x03);
    EXPECT_EQ(shot.lines[2], padded(""));
    for (const std::string &sent : shot.ports)
        EXPECT_EQ(sent, "");
}

// -1 and 3 lie just outside the valid ports 0 to 2; the extremes would show arithmetic on the
// number before it is checked.
INSTANTIATE_TEST_SUITE_P(Table, BadPort, ::testing::Values(-1, 3, 4, INT32_MIN, INT32_MAX));

class BadKeyText : public TerminalTest, public ::testing::WithParamInterface<std::string>
{
};

TEST_P(BadKeyText, IsTracedAndChangesNothing)
{
    startOnline();
    type("ab");
    // The trace of the two good keys must be out of the log, since the last check compares the log
    // whole.
    clearLogs();
    TerminalKeyPress(GetParam().c_str());
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.lines[3], padded("ab"));
    EXPECT_EQ(shot.column, 2);
    EXPECT_EQ(log(Internal), std::vector<std::string>{"KEY ? IGNORED"});
}

// "\xC8x" starts with the byte 200, the code of F1, so a valid first byte does not save a text of
// two. The names Text0 to Text4 are made from the index because gtest takes only letters, digits
// and underscores there.
INSTANTIATE_TEST_SUITE_P(Table, BadKeyText,
                         ::testing::Values(std::string(""), std::string("AB"), std::string("\xC8x"),
                                           std::string("65"), std::string(100'000, 'k')),
                         [](const auto &info) { return "Text" + std::to_string(info.index); });

// Of the 1048576 bytes sent, 4096 are kept: the 9 of "TEXT 2 0 " and 4087 of x, of which the
// display line shows 20. The loop gathers the internal port's text until a snapshot brings none.
TEST_F(BadInput, AMegabyteCommandIsCutToTheReceiveBuffer)
{
    startOnline();
    std::string command = "TEXT 2 0 ";
    command.resize(1 << 20, 'x');
    receive(Com1, command);

    // The trace line carries the 4096 bytes that arrived, so it takes several snapshots.
    Snapshot shot = snapshot();
    EXPECT_EQ(shot.ports[Com1], "OK");
    EXPECT_EQ(shot.lines[2], std::string(20, 'x'));
    std::string trace = shot.ports[Internal];
    while (!(shot = snapshot()).ports[Internal].empty())
        trace += shot.ports[Internal];
    EXPECT_EQ(trace, "RX COM1 CUT TO 4096 BYTES" // its own snapshot: the next line did not fit
                     "CMD " +
                         command.substr(0, 4096) + " -> OK");
}

TEST_F(BadInput, AMegabyteDeviceTextIsCutAndEchoedInPieces)
{
    startOnline();
    std::string text(1 << 20, 'y');
    text[0] = 'A';
    // The last byte that is kept. With the mark at the start, a cut one byte off or a shifted
    // piece shows in the comparison.
    text[4095] = 'Z';
    receive(Com2, text);
    std::vector<std::string> pieces;
    for (std::string piece; !(piece = snapshot().ports[Com2]).empty();)
        pieces.push_back(piece);
    // An ASSERT, because the lines below index the pieces. Each snapshot gives at most 2047
    // characters, so 4096 come as 2047 + 2047 + 2.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 2047u);
    EXPECT_EQ(pieces[1].size(), 2047u);
    EXPECT_EQ(pieces[0] + pieces[1] + pieces[2], text.substr(0, 4096));
    EXPECT_EQ(log(Internal), std::vector<std::string>{"RX COM2 CUT TO 4096 BYTES"});
}

TEST_F(BadInput, AMegabyteServiceCommandIsCutToo)
{
    startOnline();
    std::string command = "SEND COM2 ";
    command.resize(1 << 20, 'z');
    receive(Internal, command);
    std::string echoed;
    for (std::string piece; !(piece = snapshot().ports[Com2]).empty();)
        echoed += piece;
    // "SEND COM2 " takes 10 of the 4096 bytes kept, so 4086 are left to come out on Com2.
    EXPECT_EQ(echoed, std::string(4096 - 10, 'z'));
}

} // namespace
} // namespace emultest
