// The operator's keyboard: editing the input line, sending it, history, function keys.
#include "harness.h"

namespace emultest
{
namespace
{

using Keys = TerminalTest;

// One row of the table: the keys are pressed one by one on an empty input line, and the line and
// cursor they leave are compared.
struct EditCase {
    const char *name;
    std::vector<std::uint8_t> keys;
    std::string line; // the input line afterwards, unpadded
    int column;       // the cursor afterwards, on row 3
};

// GoogleTest finds this overload through the type's namespace and shows the row's name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const EditCase &c, std::ostream *out)
{
    *out << c.name;
}

// Each char becomes an unsigned byte, so a character above 0x7F gives its code 128-255 and not a
// negative number.
std::vector<std::uint8_t> codes(std::string_view text)
{
    // The braces pick the constructor from an iterator range, because string_view iterators do not
    // convert to a byte.
    return {text.begin(), text.end()};
}

// Lets a row chain text and special keys: codes("ac") + {Left} + codes("b") presses a, c, Left, b.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class KeyEditing : public TerminalTest, public ::testing::WithParamInterface<EditCase>
{
};

TEST_P(KeyEditing, EditsTheInputLine)
{
    startOnline();
    for (const std::uint8_t code : GetParam().keys)
        press(code);
    const Snapshot shot = snapshot();
    // The full width is compared, so a character left behind by a deletion or by Escape fails the
    // row.
    EXPECT_EQ(shot.lines[3], padded(GetParam().line));
    EXPECT_EQ(shot.row, 3);
    EXPECT_EQ(shot.column, GetParam().column);
    // Bit 0 is online and bit 1 the shown cursor; the mask leaves the output and relay bits out.
    EXPECT_EQ(shot.status & 0x03, 0x03);
}

// With "ac" typed, Left puts the cursor at 1, so "b" lands between the two and the cursor ends at
// 2. A 20th character would push the cursor to column 20, past the last column 19, hence the limit
// of nineteen. In the history row, a stored empty line would make Up show a blank instead of
// "sent".
INSTANTIATE_TEST_SUITE_P(
    Table, KeyEditing,
    ::testing::Values(
        EditCase{"Typing", codes("ab c"), "ab c", 4},
        EditCase{"BackspaceAtTheEnd", codes("abc") + std::vector<std::uint8_t>{Backspace}, "ab", 2},
        EditCase{"BackspaceInTheMiddle", codes("abc") + std::vector<std::uint8_t>{Left, Backspace},
                 "ac", 1},
        EditCase{"BackspaceAtTheStartDoesNothing",
                 codes("a") + std::vector<std::uint8_t>{Left, Backspace}, "a", 0},
        EditCase{"LeftStopsAtTheStart", codes("ab") + std::vector<std::uint8_t>{Left, Left, Left},
                 "ab", 0},
        EditCase{"RightStopsAtTheEnd",
                 codes("ab") + std::vector<std::uint8_t>{Left, Right, Right, Right}, "ab", 2},
        EditCase{"InsertsAtTheCursor", codes("ac") + std::vector<std::uint8_t>{Left} + codes("b"),
                 "abc", 2},
        EditCase{"EscapeClears", codes("abc") + std::vector<std::uint8_t>{Left, Escape}, "", 0},
        EditCase{"HoldsNineteenCharactersSoTheCursorStaysOnTheLine",
                 codes("abcdefghijklmnopqrstuvwxyz"), "abcdefghijklmnopqrs", 19},
        EditCase{"FullLineRefusesInsertsInTheMiddleToo",
                 codes("abcdefghijklmnopqrs") + std::vector<std::uint8_t>{Left} + codes("X"),
                 "abcdefghijklmnopqrs", 18},
        EditCase{"CodePage1250Letters", {0xE8, 0x9A, 0xA0, 0xFF}, "\xE8\x9A\xA0\xFF", 4},
        EditCase{"UnknownCodesAndDelAreIgnored",
                 {1, 5, 9, 10, 31, 127, 'a', 0xD0, 0xDD},
                 "a\xD0\xDD",
                 3},
        // The codes right beside the key ranges 200-203, 210-213, 220 and 222 (0xCC is Ě).
        EditCase{"CodesBesideTheKeysAreCharacters",
                 {199, 204, 209, 214, 219, 221, 223, 255},
                 "\xC7\xCC\xD1\xD6\xDB\xDD\xDF\xFF",
                 8},
        EditCase{"EmptyEnterIsNotKeptInTheHistory",
                 codes("sent") + std::vector<std::uint8_t>{Enter, Enter, Up}, "sent", 4},
        EditCase{"FunctionKeysLeaveTheInputAlone",
                 codes("a") + std::vector<std::uint8_t>{F1, F1, F9, F9}, "a", 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Keys, EnterSendsTheInputOnComOneAndClearsIt)
{
    startOnline();
    type("hello world");
    // With the cursor moved off the end, sending just the text before it would give "hello worl"
    // and fail.
    press(Left);
    press(Enter);
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.ports[Com1], "hello world") << "the whole line, wherever the cursor was";
    EXPECT_EQ(shot.lines[3], padded(""));
    EXPECT_EQ(shot.column, 0);
}

TEST_F(Keys, EnterOnAnEmptyInputSendsNothing)
{
    startOnline();
    press(Enter);
    // A line emptied by Backspace must behave like one never typed in.
    type("x");
    press(Backspace);
    press(Enter);
    EXPECT_EQ(log(Com1), std::vector<std::string>{});
    press(Up);
    EXPECT_EQ(snapshot().lines[3], padded("")) << "nothing went into the history";
}

TEST_F(Keys, UpAndDownStepThroughWhatWasSent)
{
    startOnline();
    for (const char *entry : {"one", "two", "two", "three"}) {
        type(entry);
        press(Enter);
    }
    // Reading a log also empties it, so the last check of this test sees just the entry sent
    // again.
    ASSERT_EQ(log(Com1), (std::vector<std::string>{"one", "two", "two", "three"}));

    // The repeated "two" is kept once; stepping stops at the oldest and ends on an empty line.
    const std::vector<std::pair<std::uint8_t, std::string>> steps{
        {Up, "three"}, {Up, "two"},     {Up, "one"}, {Up, "one"},
        {Down, "two"}, {Down, "three"}, {Down, ""},  {Down, ""}};
    for (const auto &[key, expected] : steps) {
        press(key);
        const Snapshot shot = snapshot();
        EXPECT_EQ(shot.lines[3], padded(expected)) << "after key " << int(key);
        EXPECT_EQ(shot.column, static_cast<int>(expected.size()));
    }

    // From the empty line below the newest entry, two steps up pass "three" and reach "two".
    press(Up);
    press(Up);
    press(Enter);
    EXPECT_EQ(log(Com1), std::vector<std::string>{"two"}) << "a recalled entry is sent again";
}

TEST_F(Keys, HistoryKeepsTheLastSixteenEntries)
{
    startOnline();
    for (int i = 0; i < 20; ++i) {
        type("entry " + std::to_string(i));
        press(Enter);
    }
    // Entries 4 to 19 are the sixteen kept; thirty presses run past the oldest, where Up must stay
    // put.
    for (int i = 0; i < 30; ++i)
        press(Up);
    EXPECT_EQ(snapshot().lines[3], padded("entry 4"));
}

struct SwitchCase {
    std::uint8_t key;
    // The bit of the status word that the key flips.
    std::int32_t bit;
    const char *name; // as traced, e.g. "OUT 1"
};

void PrintTo(const SwitchCase &c, std::ostream *out)
{
    *out << c.name;
}

class SwitchKeys : public TerminalTest, public ::testing::WithParamInterface<SwitchCase>
{
};

TEST_P(SwitchKeys, ToggleTheirOutputOrRelay)
{
    const auto [key, bit, name] = GetParam();
    const std::string code = "KEY " + std::to_string(key);
    startOnline();

    press(key);
    // The whole word is compared, so F3 must give exactly 0x13: online, cursor and output 3, with
    // no other output touched.
    EXPECT_EQ(snapshot().status, 0x03 | bit);
    EXPECT_EQ(log(Internal), (std::vector<std::string>{code, std::string(name) + " ON"}));

    press(key);
    EXPECT_EQ(snapshot().status, 0x03);
    EXPECT_EQ(log(Internal), (std::vector<std::string>{code, std::string(name) + " OFF"}));
    EXPECT_EQ(log(Com1), std::vector<std::string>{});
}

// The relay keys run against the bits: F9 is relay 1 (0x40) and F8 is relay 2 (0x80).
INSTANTIATE_TEST_SUITE_P(
    Table, SwitchKeys,
    ::testing::Values(SwitchCase{F1, 0x04, "OUT 1"}, SwitchCase{F2, 0x08, "OUT 2"},
                      SwitchCase{F3, 0x10, "OUT 3"}, SwitchCase{F4, 0x20, "OUT 4"},
                      SwitchCase{F9, 0x40, "RELAY 1"}, SwitchCase{F8, 0x80, "RELAY 2"}));

TEST_F(Keys, EveryKeyIsTraced)
{
    startOnline();
    press('A');
    press(Backspace);
    press(5);
    press(F2);
    // Four keys leave five entries, since F2 adds the switching after its own code.
    EXPECT_EQ(log(Internal), (std::vector<std::string>{"KEY 65", "KEY 8", "KEY 5 IGNORED",
                                                       "KEY 201", "OUT 2 ON"}));
}

TEST_F(Keys, TheKeyboardIsLockedWhileOffline)
{
    InitEmulator(0);
    // Drops what the start itself logged, so that the next check sees the two keys alone.
    clearLogs();
    press('a');
    press(F1);
    EXPECT_EQ(log(Internal), (std::vector<std::string>{"KEY 97 IGNORED", "KEY 200 IGNORED"}));

    advance(1000);
    EXPECT_EQ(ask("ONLINE OFF"), "OK");
    press('b');
    press(F9);
    Snapshot shot = snapshot();
    EXPECT_EQ(shot.lines[3], padded(""));
    EXPECT_EQ(shot.status, 0x02) << "offline, cursor shown, nothing switched";

    EXPECT_EQ(ask("ONLINE ON"), "OK");
    // A lone "c" afterwards shows that the keys pressed offline were dropped and not queued.
    press('c');
    shot = snapshot();
    EXPECT_EQ(shot.lines[3], padded("c"));
    EXPECT_EQ(shot.status, 0x03);
}

} // namespace
} // namespace emultest
