// The host link on Com1 and the service commands on the internal port.
#include "harness.h"

namespace emultest
{
namespace
{

using Commands = TerminalTest;

struct AnswerCase {
    std::string command;
    std::string answer;
};

void PrintTo(const AnswerCase &c, std::ostream *out)
{
    *out << '"' << c.command << "\" -> \"" << c.answer << '"';
}

class CommandAnswers : public TerminalTest, public ::testing::WithParamInterface<AnswerCase>
{
};

TEST_P(CommandAnswers, AnswerOnComOneAndTraceTheExchange)
{
    startOnline();
    const auto &[command, answer] = GetParam();
    EXPECT_EQ(ask(command), answer);

    std::string traced = command;
    while (!traced.empty() && (traced.back() == '\r' || traced.back() == '\n'))
        traced.pop_back();
    const std::vector<std::string> trace = log(Internal);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "CMD " + traced + " -> " + answer);
}

const std::string Ok = "OK";
const std::string Unknown = "ERR unknown command";
const std::string Bad = "ERR bad argument";
const std::string Range = "ERR out of range";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandAnswers,
    ::testing::Values(
        AnswerCase{"CLS", Ok}, AnswerCase{"cls", Ok}, AnswerCase{"  CLS  ", Ok},
        AnswerCase{"CLS\r\n", Ok}, AnswerCase{"CLS now", Bad},
        // TEXT row column text
        AnswerCase{"TEXT 0 0 hi", Ok}, AnswerCase{"text 3 19 long text", Ok},
        AnswerCase{"TEXT 4 0 x", Range}, AnswerCase{"TEXT 0 20 x", Range},
        AnswerCase{"TEXT -1 0 x", Range}, AnswerCase{"TEXT 99999999999999999999 0 x", Range},
        AnswerCase{"TEXT 0 0", Bad}, AnswerCase{"TEXT 0 0 ", Bad}, AnswerCase{"TEXT 0", Bad},
        AnswerCase{"TEXT a 0 x", Bad}, AnswerCase{"TEXT 0 1x x", Bad}, AnswerCase{"TEXT", Bad},
        // CURSOR row column | ON | OFF
        AnswerCase{"CURSOR 3 19", Ok}, AnswerCase{"CURSOR 0 0", Ok}, AnswerCase{"CURSOR ON", Ok},
        AnswerCase{"cursor off", Ok}, AnswerCase{"CURSOR 4 0", Range},
        AnswerCase{"CURSOR 0 20", Range}, AnswerCase{"CURSOR 1", Bad},
        AnswerCase{"CURSOR 1 2 3", Bad}, AnswerCase{"CURSOR MAYBE", Bad},
        AnswerCase{"CURSOR ON now", Bad}, AnswerCase{"CURSOR", Bad},
        // OUT n ON|OFF
        AnswerCase{"OUT 1 ON", Ok}, AnswerCase{"out 4 off", Ok}, AnswerCase{"OUT 0 ON", Range},
        AnswerCase{"OUT 5 ON", Range}, AnswerCase{"OUT 1", Bad}, AnswerCase{"OUT x ON", Bad},
        AnswerCase{"OUT 1 HALF", Bad}, AnswerCase{"OUT 1 ON 2", Bad},
        // RELAY n ON|OFF|milliseconds
        AnswerCase{"RELAY 1 ON", Ok}, AnswerCase{"RELAY 2 OFF", Ok}, AnswerCase{"RELAY 1 1", Ok},
        AnswerCase{"RELAY 2 60000", Ok}, AnswerCase{"RELAY 1 0", Range},
        AnswerCase{"RELAY 1 60001", Range}, AnswerCase{"RELAY 1 -5", Range},
        AnswerCase{"RELAY 3 ON", Range}, AnswerCase{"RELAY 0 100", Range},
        AnswerCase{"RELAY 1 5x", Bad}, AnswerCase{"RELAY 1", Bad}, AnswerCase{"RELAY ON", Bad},
        // ONLINE ON|OFF
        AnswerCase{"ONLINE ON", Ok}, AnswerCase{"Online Off", Ok}, AnswerCase{"ONLINE", Bad},
        AnswerCase{"ONLINE YES", Bad},
        // Queries
        AnswerCase{"INPUTS?", "OK INPUTS 0000"}, AnswerCase{"inputs?", "OK INPUTS 0000"},
        AnswerCase{"INPUTS? 1", Bad}, AnswerCase{"VERSION?", "OK VERSION 1.0"},
        AnswerCase{"VERSION? now", Bad}, AnswerCase{"NUMBER?", "OK NUMBER 1"},
        AnswerCase{"number?", "OK NUMBER 1"}, AnswerCase{"NUMBER? 2", Bad},
        // SEND COM2|INT text
        AnswerCase{"SEND COM2 hi", Ok}, AnswerCase{"send int hi there", Ok},
        AnswerCase{"SEND COM1 hi", Bad}, AnswerCase{"SEND COM3 hi", Bad},
        AnswerCase{"SEND COM2", Bad}, AnswerCase{"SEND", Bad},
        // Unknown
        AnswerCase{"HELLO", Unknown}, AnswerCase{"CLSX", Unknown}, AnswerCase{"INPUTS", Unknown},
        AnswerCase{"TEXT0 0 x", Unknown}, AnswerCase{"\x01", Unknown}));

TEST_F(Commands, TextIsWrittenInPlaceCutAtTheLineEndWithControlCharactersShownAsQuestionMarks)
{
    startOnline();
    EXPECT_EQ(ask("TEXT 0 15 Hello World"), "OK");
    EXPECT_EQ(ask("TEXT 2 3  two  blanks"), "OK");
    EXPECT_EQ(ask("TEXT 3 0 a\tb\x01"
                  "c\x7F\xE8"),
              "OK");
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.lines[0], "Tavrik T4 TermiHello");
    EXPECT_EQ(shot.lines[2], padded("    two  blanks")) << "blanks after the separator stay";
    EXPECT_EQ(shot.lines[3], padded("a?b?c?\xE8"));
}

TEST_F(Commands, HostTextOnTheInputLineStaysUntilTheNextKey)
{
    startOnline();
    type("ab");
    EXPECT_EQ(ask("TEXT 3 0 HOST"), "OK");
    EXPECT_EQ(snapshot().lines[3], padded("HOST"));
    press('c');
    EXPECT_EQ(snapshot().lines[3], padded("abc"));
}

TEST_F(Commands, CursorIsMovedAndHiddenUntilAKeyOrCls)
{
    startOnline();
    type("ab");
    EXPECT_EQ(ask("CURSOR 1 5"), "OK");
    Snapshot shot = snapshot();
    EXPECT_EQ(shot.row, 1);
    EXPECT_EQ(shot.column, 5);

    EXPECT_EQ(ask("CURSOR OFF"), "OK");
    EXPECT_EQ(snapshot().status, 0x01);
    press(Left);
    shot = snapshot();
    EXPECT_EQ(shot.row, 3) << "an edit brings the cursor back to the input";
    EXPECT_EQ(shot.column, 1);
    EXPECT_EQ(shot.status, 0x01) << "but does not show it";

    EXPECT_EQ(ask("CURSOR ON"), "OK");
    EXPECT_EQ(snapshot().status, 0x03);
}

TEST_F(Commands, ClsRestoresTheTerminalsOwnScreen)
{
    startOnline();
    type("ab");
    receive(Com2, "device message");
    for (const char *command :
         {"TEXT 0 0 XXXXXXXX", "TEXT 1 0 YYYY", "TEXT 3 5 ZZ", "CURSOR 0 7", "CURSOR OFF"})
        ASSERT_EQ(ask(command), "OK") << command;

    EXPECT_EQ(ask("CLS"), "OK");
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.lines[0], padded("Tavrik T4 Terminal"));
    EXPECT_EQ(shot.lines[1], "2024-03-15  09:30:00");
    EXPECT_EQ(shot.lines[2], padded(""));
    EXPECT_EQ(shot.lines[3], padded("ab")) << "the operator's input is kept";
    EXPECT_EQ(shot.row, 3);
    EXPECT_EQ(shot.column, 2);
    EXPECT_EQ(shot.status, 0x03);
}

TEST_F(Commands, OutputSwitchesAreTracedOnlyWhenTheyChange)
{
    startOnline();
    EXPECT_EQ(ask("OUT 2 ON"), "OK");
    EXPECT_EQ(snapshot().status, 0x03 | 0x08);
    EXPECT_EQ(log(Internal), (std::vector<std::string>{"OUT 2 ON", "CMD OUT 2 ON -> OK"}));

    EXPECT_EQ(ask("OUT 2 ON"), "OK");
    EXPECT_EQ(log(Internal), (std::vector<std::string>{"CMD OUT 2 ON -> OK"}));

    EXPECT_EQ(ask("OUT 4 ON"), "OK");
    EXPECT_EQ(ask("OUT 2 OFF"), "OK");
    EXPECT_EQ(snapshot().status, 0x03 | 0x20);
}

TEST_F(Commands, RelayOnAndOffSwitchTheRelays)
{
    startOnline();
    EXPECT_EQ(ask("RELAY 2 ON"), "OK");
    EXPECT_EQ(snapshot().status, 0x03 | 0x80);
    EXPECT_EQ(ask("RELAY 1 ON"), "OK");
    EXPECT_EQ(ask("RELAY 2 OFF"), "OK");
    EXPECT_EQ(snapshot().status, 0x03 | 0x40);
    EXPECT_EQ(log(Internal), (std::vector<std::string>{"RELAY 2 ON", "CMD RELAY 2 ON -> OK",
                                                       "RELAY 1 ON", "CMD RELAY 1 ON -> OK",
                                                       "RELAY 2 OFF", "CMD RELAY 2 OFF -> OK"}));
}

TEST_F(Commands, OnlineSwitchesTheOnlineBit)
{
    startOnline();
    EXPECT_EQ(ask("ONLINE OFF"), "OK");
    EXPECT_EQ(snapshot().status, 0x02);
    EXPECT_EQ(ask("ONLINE ON"), "OK");
    EXPECT_EQ(snapshot().status, 0x03);
    EXPECT_EQ(log(Internal), (std::vector<std::string>{"ONLINE OFF", "CMD ONLINE OFF -> OK",
                                                       "ONLINE ON", "CMD ONLINE ON -> OK"}));
}

class InputsQuery : public TerminalTest,
                    public ::testing::WithParamInterface<std::pair<int32_t, std::string>>
{
};

TEST_P(InputsQuery, ListsTheLevelsInputOneFirst)
{
    startOnline();
    SetPinState(GetParam().first);
    clearLogs();
    EXPECT_EQ(ask("INPUTS?"), "OK INPUTS " + GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Table, InputsQuery,
                         ::testing::Values(std::pair<int32_t, std::string>{0b0001, "1000"},
                                           std::pair<int32_t, std::string>{0b0101, "1010"},
                                           std::pair<int32_t, std::string>{0b1000, "0001"},
                                           std::pair<int32_t, std::string>{0b1111, "1111"}));

TEST_F(Commands, SendTransmitsTheRestOfTheLineOnComTwoOrTheInternalPort)
{
    startOnline();
    EXPECT_EQ(ask("SEND COM2 hello  world "), "OK");
    EXPECT_EQ(ask("SEND INT note to self"), "OK");
    EXPECT_EQ(log(Com2), std::vector<std::string>{"hello  world "});
    EXPECT_EQ(log(Internal),
              (std::vector<std::string>{"CMD SEND COM2 hello  world  -> OK", "note to self",
                                        "CMD SEND INT note to self -> OK"}));
}

TEST_F(Commands, CommandsDuringTheStartUpAreAnsweredBusy)
{
    InitEmulator(0);
    clearLogs();
    EXPECT_EQ(ask("OUT 1 ON"), "ERR busy");
    EXPECT_EQ(snapshot().status, 0);
    EXPECT_EQ(log(Internal), std::vector<std::string>{"CMD OUT 1 ON -> ERR busy"});
    advance(1000);
    EXPECT_EQ(ask("OUT 1 ON"), "OK");
}

TEST_F(Commands, BlankTextsAreNoCommandAndGetNoAnswer)
{
    startOnline();
    for (const char *text : {"", " ", "  \t ", "\r\n", "\n"})
        receive(Com1, text);
    EXPECT_EQ(log(Com1), std::vector<std::string>{});
    EXPECT_EQ(log(Internal), std::vector<std::string>{});
}

TEST_F(Commands, TheInternalPortRunsServiceCommandsAnsweredInTheTrace)
{
    startOnline();
    receive(Internal, "OUT 3 ON");
    receive(Internal, "bogus");
    receive(Internal, "INPUTS?");
    receive(Internal, " ");
    EXPECT_EQ(snapshot().status, 0x03 | 0x10);
    EXPECT_EQ(log(Internal), (std::vector<std::string>{"OUT 3 ON", "SVC OUT 3 ON -> OK",
                                                       "SVC bogus -> ERR unknown command",
                                                       "SVC INPUTS? -> OK INPUTS 0000"}));
    EXPECT_EQ(log(Com1), std::vector<std::string>{});
}

} // namespace
} // namespace emultest
