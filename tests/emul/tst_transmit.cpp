// Com2 and the transmit path: joining messages, the 2047-byte limit, long messages and a
// full queue.
#include "harness.h"

#include <numeric>

namespace emultest
{
namespace
{

// A message of the given length that differs from its neighbours.
std::string filler(std::size_t length, int seed)
{
    std::string text(length, ' ');
    // The letters run through the alphabet, starting 7 places further for each seed: seed 0 starts
    // at a, seed 1 at h. Seeds 26 apart give the same text. There is never a CR or LF in it, so
    // splitting a snapshot at line breaks cannot cut a message.
    for (std::size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>('a' + (seed * 7 + static_cast<int>(i)) % 26);
    return text;
}

std::string withoutSeparators(std::string text)
{
    // Each round removes one CR LF, so the loop ends when none is left.
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.erase(at, 2);
    return text;
}

class Transmit : public TerminalTest
{
protected:
    // Takes snapshots until Com2 has nothing more to give; returns its texts.
    std::vector<std::string> drainComTwo()
    {
        std::vector<std::string> pieces;
        // The bound turns a port that never runs empty into a failure instead of a hang.
        for (int i = 0; i < 1000; ++i) {
            std::string piece = snapshot().ports[Com2];
            if (piece.empty())
                return pieces;
            pieces.push_back(std::move(piece));
        }
        ADD_FAILURE() << "Com2 never ran empty";
        return pieces;
    }
};

TEST_F(Transmit, MessagesSentBetweenSnapshotsAreJoinedWithCrLf)
{
    startOnline();
    receive(Com1, "CLS");
    receive(Com1, "INPUTS?");
    receive(Com1, "WHAT");
    EXPECT_EQ(snapshot().ports[Com1], "OK\r\nOK INPUTS 0000\r\nERR unknown command");
    // No call came in between, so anything here would be text handed out twice.
    EXPECT_EQ(snapshot().ports[Com1], "") << "handed out once only";
}

struct ComTwoCase {
    const char *name;
    std::string text;
    std::string line; // line 2 afterwards, unpadded
    std::string echo;
};

void PrintTo(const ComTwoCase &c, std::ostream *out)
{
    *out << c.name;
}

class ComTwo : public TerminalTest, public ::testing::WithParamInterface<ComTwoCase>
{
};

// The display and the echo treat the same text differently, so each case gives both. Com1 must
// stay empty: device text gets no answer on the host's port.
TEST_P(ComTwo, TextIsShownOnLineTwoAndEchoed)
{
    startOnline();
    receive(Com2, GetParam().text);
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.lines[2], padded(GetParam().line));
    EXPECT_EQ(shot.ports[Com2], GetParam().echo);
    EXPECT_EQ(shot.ports[Com1], "");
}

// The display cuts at 20 columns and shows a question mark for each control character, while the
// echo keeps the full length. Only CR and LF change in the echo, one blank for each, so a device's
// text can never look like the CR LF that separates two messages.
INSTANTIATE_TEST_SUITE_P(
    Table, ComTwo,
    ::testing::Values(
        ComTwoCase{"Short", "weight 12.5 kg", "weight 12.5 kg", "weight 12.5 kg"},
        ComTwoCase{"CutToTheLine", "0123456789abcdefghijKLMNOP", "0123456789abcdefghij",
                   "0123456789abcdefghijKLMNOP"},
        ComTwoCase{"LineBreaksBecomeBlanksInTheEcho", "a\rb\nc\r\n", "a?b?c??", "a b c  "},
        ComTwoCase{"ControlCharactersAreEchoedAsTheyCame", "\x01x\x7F", "?x?", "\x01x\x7F"},
        ComTwoCase{"CodePage1250", "\x8A\xE8\xFD", "\x8A\xE8\xFD", "\x8A\xE8\xFD"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Transmit, ComTwoTextDuringTheStartUpIsKeptForTheReadyScreen)
{
    InitEmulator(0);
    receive(Com2, "early");
    EXPECT_EQ(snapshot().lines[2], padded("early"));
    advance(1000);
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.status & 0x01, 0x01);
    EXPECT_EQ(shot.lines[2], padded("early"));
    // The text was handed out during the start-up; the ready screen shows it again but must not
    // echo it a second time.
    EXPECT_EQ(log(Com2), std::vector<std::string>{"early"});
}

TEST_F(Transmit, EverythingArrivesInOrderWithinTheBufferAndOnlyLongMessagesAreSplit)
{
    startOnline();
    // The lengths gather around the limit of 2047 and its double, 4094, with short ones between
    // them to tempt joining. Together they make 23579 bytes, well below the 64 KiB queue, so
    // nothing may be dropped.
    const std::vector<std::size_t> lengths{1,    100,  2045, 2046, 2047, 2048, 3000,
                                           4094, 4096, 10,   2047, 1,    2044};
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        sent.push_back(filler(lengths[i], static_cast<int>(i)));
        receive(Com2, sent.back());
    }

    const std::vector<std::string> pieces = drainComTwo();
    for (const std::string &piece : pieces)
        EXPECT_LE(piece.size(), 2047u);

    // Nothing lost, doubled or reordered.
    const std::string all = std::accumulate(pieces.begin(), pieces.end(), std::string());
    // The pieces are put together before the separators are removed, so it does not matter where
    // the snapshots were cut.
    EXPECT_EQ(withoutSeparators(all), std::accumulate(sent.begin(), sent.end(), std::string()));

    // A message that fits into one buffer arrives whole, as one line of one snapshot.
    for (const std::string &message : sent) {
        // Longer messages have to be cut, so they are covered only by the comparison of the whole
        // stream.
        if (message.size() > 2047)
            continue;
        int found = 0;
        for (const std::string &piece : pieces)
            for (const std::string &line : splitLines(piece))
                found += line == message;
        // Exactly one match is possible because messages of equal length have different seeds: the
        // two one-byte messages are a and z.
        EXPECT_EQ(found, 1) << "message of " << message.size() << " bytes";
    }
}

// Two messages at the edge of one snapshot's 2047 bytes.
struct JoinCase {
    const char *name;
    std::size_t first;
    std::size_t second;
    // When false, each message comes whole in a snapshot of its own; the second is not cut to fill
    // up the first.
    bool together; // in one text, CR LF between them
};

void PrintTo(const JoinCase &c, std::ostream *out)
{
    *out << c.name;
}

class TransmitJoin : public Transmit, public ::testing::WithParamInterface<JoinCase>
{
};

TEST_P(TransmitJoin, TwoMessagesShareASnapshotOnlyIfBothAndTheirSeparatorFit)
{
    const auto [name, first, second, together] = GetParam();
    startOnline();
    const std::string a = filler(first, 1);
    const std::string b = filler(second, 2);
    receive(Com2, a);
    receive(Com2, b);
    const std::vector<std::string> expected =
        together ? std::vector<std::string>{a + "\r\n" + b} : std::vector<std::string>{a, b};
    EXPECT_EQ(drainComTwo(), expected);
}

// The separator counts towards the limit: 1000 + 2 + 1045 is 2047 and fits, one byte more makes
// 2048 and does not. Likewise 1 + 2 + 2044 fits and 1 + 2 + 2045 does not.
INSTANTIATE_TEST_SUITE_P(Table, TransmitJoin,
                         ::testing::Values(JoinCase{"FillTheBufferExactly", 1000, 1045, true},
                                           JoinCase{"OneByteMoreSplitsThem", 1000, 1046, false},
                                           JoinCase{"ShortFirstFillsItExactly", 1, 2044, true},
                                           JoinCase{"ShortFirstOneByteMore", 1, 2045, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Transmit, AFullQueueDropsNewMessagesAndSaysHowManyWereLost)
{
    startOnline();
    // 1000-byte messages: 65 fill the 64 KiB queue, the other 5 are dropped.
    std::vector<std::string> sent;
    // Nothing is read during the loop, so the queue only grows. After 65 messages it holds 65000
    // of 65536 bytes, and the 536 left are too few for another 1000.
    for (int i = 0; i < 70; ++i) {
        sent.push_back(filler(1000, i));
        receive(Com2, sent.back());
    }
    std::vector<std::string> received;
    for (const std::string &piece : drainComTwo())
        for (std::string &line : splitLines(piece))
            received.push_back(std::move(line));

    // The 65 messages and the notice. It must be an ASSERT, as the next line steps 65 elements
    // into the vector.
    ASSERT_EQ(received.size(), 66u);
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + 65, sent.begin()));
    EXPECT_EQ(received.back(), "*** 5 messages lost: transmit queue full ***");

    // Empties the log, so that the check below sees only what comes after the loss; the notice
    // must not be repeated.
    clearLogs();
    receive(Com2, "after");
    EXPECT_EQ(log(Com2), std::vector<std::string>{"after"}) << "room again once handed out";
}

// A queue of 64 KiB filled to the byte, then small messages past it.
struct FullCase {
    const char *name;
    int extra;          // one-byte messages sent after the queue is full
    const char *notice; // the last line handed out after the queued messages, or null
};

void PrintTo(const FullCase &c, std::ostream *out)
{
    *out << c.name;
}

class TransmitFull : public Transmit, public ::testing::WithParamInterface<FullCase>
{
};

TEST_P(TransmitFull, AQueueFilledToItsCapacityLosesNothing)
{
    const auto [name, extra, notice] = GetParam();
    startOnline();
    std::vector<std::string> sent;
    // 64 times 1024 is exactly 65536, so the separators added on handing out do not count towards
    // the queue's capacity. Two such messages with their separator would take 2050 bytes, so each
    // comes in its own snapshot.
    for (int i = 0; i < 64; ++i) {
        sent.push_back(filler(1024, i));
        receive(Com2, sent.back());
    }
    // With no byte free, even a one-byte message is lost.
    for (int i = 0; i < extra; ++i)
        receive(Com2, "x");

    std::vector<std::string> received;
    for (const std::string &piece : drainComTwo())
        for (std::string &line : splitLines(piece))
            received.push_back(std::move(line));
    // Guards the iterator arithmetic below, which would run past the end if messages were missing.
    ASSERT_GE(received.size(), sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), received.begin()))
        << "every message that fits is handed out, in order";
    const std::vector<std::string> rest(received.begin() + static_cast<std::ptrdiff_t>(sent.size()),
                                        received.end());
    // Whatever follows the queued messages must be the notice alone, or nothing when none was
    // lost.
    EXPECT_EQ(rest, notice ? std::vector<std::string>{notice} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransmitFull,
    ::testing::Values(FullCase{"FilledToTheByte", 0, nullptr},
                      FullCase{"OneMessageMore", 1, "*** 1 message lost: transmit queue full ***"},
                      FullCase{"TwoMessagesMore", 2,
                               "*** 2 messages lost: transmit queue full ***"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Transmit, PortsAreIndependent)
{
    startOnline();
    // Too long for one snapshot: 2047 bytes go out and 953 wait. The backlog on Com2 must not hold
    // up the answer on Com1 or its trace line.
    receive(Com2, filler(3000, 1));
    receive(Com1, "VERSION?");
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.ports[Com1], "OK VERSION 1.0");
    EXPECT_EQ(shot.ports[Com2].size(), 2047u);
    EXPECT_EQ(shot.ports[Internal], "CMD VERSION? -> OK VERSION 1.0");
}

} // namespace
} // namespace emultest
