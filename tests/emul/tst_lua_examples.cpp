// The example applications in examples/apps, through the six functions.
#include "luaapp.h"

namespace emultest
{
namespace
{

using Lines = std::vector<std::string>;

// Taken from a path fixed at build time, so the tests run the example scripts from that folder and
// not copies of them.
const std::filesystem::path Examples = EMUL_EXAMPLES_DIR;

class Weighing : public LuaAppTest
{
protected:
    // The base set-up has to come first because startFile needs its emulator. Clearing the logs
    // last keeps what the application wrote while starting out of the exact log and trace
    // comparisons in the tests.
    void SetUp() override
    {
        LuaAppTest::SetUp();
        startFile(Examples / "weighing.lua");
        clearLogs();
    }
};

TEST_F(Weighing, ShowsEachReadingAsNetWeight)
{
    EXPECT_EQ(screen(),
              (Lines{"WEIGHING STATION", "Net       --- kg", "Tare     0.0 kg", "Max       off"}));
    receive(Com2, "12.5 kg");
    EXPECT_EQ(screen()[1], "Net     12.5 kg");
    // A leading space, a missing decimal and a line end are all accepted. The weight is shown with
    // one decimal and right-aligned, so 130 becomes 130.0 and takes one space less than 12.5.
    receive(Com2, " 130 kg\r\n");
    EXPECT_EQ(screen()[1], "Net    130.0 kg");
}

TEST_F(Weighing, AnUnreadableReadingIsTracedAndKeepsTheLastWeight)
{
    receive(Com2, "12.5 kg");
    receive(Com2, "12,7 lb");
    EXPECT_EQ(screen()[1], "Net     12.5 kg");
    EXPECT_EQ(trace(), Lines{"BAD READING 12,7 lb"});
}

TEST_F(Weighing, F1PrintsATicketLineOnComOne)
{
    // The refused press uses up no ticket number: the first ticket after a reading is still 1. One
    // reading can be printed repeatedly, and both tickets carry the same time because the test
    // does not advance the clock.
    press(F1);
    EXPECT_EQ(screen()[0], "NO WEIGHT TO PRINT");
    EXPECT_EQ(log(Com1), Lines{});
    receive(Com2, "12.5 kg");
    press(F1);
    press(F1);
    EXPECT_EQ(log(Com1), (Lines{"TICKET 1 2024-03-15 09:30:00 NET 12.5 kg TARE 0.0 kg",
                                "TICKET 2 2024-03-15 09:30:00 NET 12.5 kg TARE 0.0 kg"}));
    EXPECT_EQ(screen()[0], "TICKET 2 PRINTED");
}

TEST_F(Weighing, F2TaresTheScale)
{
    receive(Com2, "2.5 kg");
    press(F2);
    EXPECT_EQ(screen(), (Lines{"TARED", "Net      0.0 kg", "Tare     2.5 kg", "Max       off"}));
    // The tare stays in force for later readings: 14.0 on the scale less the tare of 2.5 gives the
    // 11.5 on the ticket.
    receive(Com2, "14.0 kg");
    press(F1);
    EXPECT_EQ(log(Com1), Lines{"TICKET 1 2024-03-15 09:30:00 NET 11.5 kg TARE 2.5 kg"});
}

TEST_F(Weighing, RelayOneClosesOverTheLimitSetFromComOne)
{
    EXPECT_EQ(ask("LIMIT 50"), "OK LIMIT 50.0 kg");
    EXPECT_EQ(ask("limit?"), "LIMIT 50.0 kg");
    EXPECT_EQ(screen()[3], "Max     50.0 kg");
    receive(Com2, "50.0 kg");
    EXPECT_EQ(snapshot().status & 0x40, 0) << "at the limit is not over it";
    receive(Com2, "50.1 kg");
    EXPECT_EQ(snapshot().status & 0x40, 0x40);
    // Taring at 50.1 also lowers later net weights, so the 120 below counts as 69.9, which is
    // still over 50 and closes the relay again.
    press(F2); // tared: the net weight is 0
    EXPECT_EQ(snapshot().status & 0x40, 0);
    receive(Com2, "120 kg");
    EXPECT_EQ(snapshot().status & 0x40, 0x40);
    EXPECT_EQ(ask("LIMIT OFF"), "OK LIMIT OFF");
    EXPECT_EQ(snapshot().status & 0x40, 0);
    // Only changes of the relay are traced. The reading of exactly 50.0 left it open and so adds
    // no line.
    EXPECT_EQ(trace(), (Lines{"RELAY 1 ON", "RELAY 1 OFF", "RELAY 1 ON", "RELAY 1 OFF"}));
    EXPECT_EQ(ask("LIMIT fifty"), "ERR use LIMIT <kg>, LIMIT OFF or LIMIT?");
}

TEST_F(Weighing, ASilentScaleIsShownAsLostAndOpensTheRelay)
{
    ask("LIMIT 10");
    receive(Com2, "20 kg");
    advance(2999);
    receive(Com2, "20 kg"); // each reading restarts the wait
    // By now 5998 ms have passed in all but only 2999 since the last reading, so the relay is
    // still closed. One more millisecond completes the 3000 ms of silence.
    advance(2999);
    EXPECT_EQ(snapshot().status & 0x40, 0x40);
    advance(1);
    EXPECT_EQ(screen()[0], "SCALE: NO SIGNAL");
    EXPECT_EQ(screen()[1], "Net       --- kg");
    EXPECT_EQ(snapshot().status & 0x40, 0);
}

class DataEntry : public LuaAppTest
{
protected:
    void SetUp() override
    {
        LuaAppTest::SetUp();
        startFile(Examples / "dataentry.lua");
        clearLogs();
    }

    // Expects the first menu item to be selected and leaves it selected again, since it goes up as
    // often as it went down. Here 0 is Operator, 1 is Batch and 2 is Quantity.
    void fill(int downs, std::string_view text)
    {
        for (int i = 0; i < downs; ++i)
            press(Down);
        press(Enter);
        type(text);
        press(Enter);
        for (int i = 0; i < downs; ++i)
            press(Up);
    }
};

TEST_F(DataEntry, ArrowKeysMoveThroughTheMenuAndScrollIt)
{
    EXPECT_EQ(screen(), (Lines{"DATA ENTRY", ">Operator", " Batch", " Quantity"}));
    press(Down);
    press(Down);
    // Three rows show four items, so the third step down scrolls the list by one.
    press(Down);
    EXPECT_EQ(screen(), (Lines{"DATA ENTRY", " Batch", " Quantity", ">Send record"}));
    press(Down);
    EXPECT_EQ(screen()[3], ">Send record") << "stops at the last item";
    for (int i = 0; i < 5; ++i)
        press(Up);
    EXPECT_EQ(screen(), (Lines{"DATA ENTRY", ">Operator", " Batch", " Quantity"}));
}

TEST_F(DataEntry, EnterEditsAFieldAndEnterKeepsOrEscapeDropsTheText)
{
    press(Enter);
    type("ANA");
    // Left puts the cursor between N and A, and the new N is inserted there. With the bracket in
    // column 0, the cursor then stands in column 4, on the last A.
    press(Left);
    type("N");
    Snapshot shot = snapshot();
    EXPECT_EQ(shot.lines[1], padded("[ANNA      ]"));
    EXPECT_EQ(shot.row, 1);
    EXPECT_EQ(shot.column, 4);
    EXPECT_EQ(shot.status & 0x02, 0x02) << "cursor shown while editing";
    press(Enter);
    EXPECT_EQ(screen()[1], ">Operator ANNA");
    press(Enter);
    press(Backspace);
    press(Escape);
    EXPECT_EQ(screen()[1], ">Operator ANNA");
}

TEST_F(DataEntry, QuantityTakesDigitsOnlyAndFieldsTheirWidth)
{
    fill(2, "12a3.4");
    fill(1, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(screen(),
              (Lines{"DATA ENTRY", ">Operator", " Batch    ABCDEFGHIJ", " Quantity 1234"}));
}

TEST_F(DataEntry, SendRecordTransmitsACompleteRecordOnly)
{
    fill(0, "ANNA");
    fill(2, "250");
    for (int i = 0; i < 3; ++i)
        press(Down);
    press(Enter);
    EXPECT_EQ(screen()[0], "MISSING BATCH");
    EXPECT_EQ(log(Com1), Lines{});
    // The refused send leaves the selection on the last item, so it must go back to the top before
    // fill can count its steps.
    for (int i = 0; i < 3; ++i)
        press(Up);
    fill(1, "B-17");
    for (int i = 0; i < 3; ++i)
        press(Down);
    press(Enter);
    EXPECT_EQ(log(Com1), Lines{"REC operator=ANNA;batch=B-17;quantity=250"});
    EXPECT_EQ(trace(), Lines{"RECORD 1"});
    EXPECT_EQ(screen(), (Lines{"RECORD 1 SENT", " Batch", " Quantity", ">Send record"}))
        << "the fields are emptied for the next record";
}

} // namespace
} // namespace emultest
