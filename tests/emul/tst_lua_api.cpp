// The `terminal` table of a Lua application, one call per row, and its events, timers and
// errors, through the six functions with the test's clocks.
#include "luaapp.h"

namespace emultest
{
namespace
{

using Lines = std::vector<std::string>;

// One row: a script that does its work while loading, and what it must leave behind on the ports,
// the display and the status word.
struct ApiCase {
    const char *name;
    std::string script;  // run when the application loads
    Lines trace;         // the internal port afterwards (print writes there)
    // A blank display that is to be checked is written as four empty strings, not as an empty
    // list.
    Lines screen;        // the display, unpadded; empty: not checked
    // 0 is a value that gets checked, as in the row that switches the terminal offline, so "not
    // checked" has to be negative.
    std::int32_t status; // the status word; -1: not checked
    // These have defaults so that most rows can omit them, but they are compared in every row: an
    // omitted port must have sent nothing.
    Lines com1 = {}, com2 = {};
};

void PrintTo(const ApiCase &c, std::ostream *out)
{
    *out << c.name;
}

class ApiCall : public LuaAppTest, public ::testing::WithParamInterface<ApiCase>
{
};

TEST_P(ApiCall, DoesWhatItSays)
{
    const ApiCase &c = GetParam();
    // Inputs 1 and 3 are high and 2 and 4 low before the script loads; the row that lists the
    // inputs expects this pattern.
    SetPinState(0b0101);
    start(c.script);
    const Snapshot shot = snapshot();
    EXPECT_EQ(trace(), c.trace);
    if (!c.screen.empty()) {
        EXPECT_EQ(screen(), c.screen);
    }
    if (c.status >= 0) {
        EXPECT_EQ(shot.status, c.status);
    }
    EXPECT_EQ(log(Com1), c.com1);
    EXPECT_EQ(log(Com2), c.com2);
}

// Writing at column 17 leaves three of the twenty columns, so 'abcdef' shows as "abc". Line breaks
// in a sent text become spaces, and an empty text sends no message. A display line holding byte
// 129 measures 21 bytes, because that one character takes two in UTF-8. 100001 repeats of 'ab'
// with a separator make 200002 + 100000 = 300002 bytes. Literals such as "po\xE8" "et" are split
// because a C++ hex escape takes in every hex digit that follows, and 'e' is one.
INSTANTIATE_TEST_SUITE_P(
    Table, ApiCall,
    ::testing::Values(
        ApiCase{"NothingDoneIsABlankOnlineTerminal", "", {}, {"", "", "", ""}, 0x01},
        ApiCase{"WriteCutsAtTheLineEnd",
                "terminal.display.write(1, 17, 'abcdef')",
                {},
                {"", "                 abc", "", ""},
                0x01},
        ApiCase{"WriteShowsControlCharactersAsQuestionMarks",
                "terminal.display.write(0, 0, 'a\\1b\\127\u010d')",
                {},
                {"a?b?\xE8", "", "", ""},
                -1},
        // Texts are UTF-8, in the terminal's code page 1250 on the display and the ports.
        ApiCase{"WriteConvertsUtf8",
                "terminal.display.write(0, 0, 'Žluťoučký kůň €') "
                "print(terminal.display.line(0) == 'Žluťoučký kůň €     ')",
                {"true"},
                {"\x8Elu\x9Dou\xE8k\xFD k\xF9\xF2 \x80", "", "", ""},
                -1},
        ApiCase{"RawFunctionsTakeAndGiveBytes",
                "terminal.raw.write(0, 0, 'po\\232et') terminal.raw.send('com1', '\\129\\232') "
                "print(terminal.raw.line(0) == 'po\\232et' .. (' '):rep(15), "
                "terminal.display.line(0) == 'počet' .. (' '):rep(15))",
                {"true\ttrue"},
                {"po\xE8"
                 "et",
                 "", "", ""},
                -1,
                {"\x81\xE8"}},
        ApiCase{"SendConvertsUtf8",
                "terminal.send('com2', 'počet: 5 ks, 20 °C')",
                {},
                {},
                -1,
                {},
                {"po\xE8"
                 "et: 5 ks, 20 \xB0"
                 "C"}},
        // The five bytes code page 1250 leaves undefined are C1 controls in UTF-8, both ways.
        ApiCase{"UndefinedBytesGoBothWays",
                "local s = '\\u{81}\\u{83}\\u{88}\\u{90}\\u{98}' terminal.send('com1', s) "
                "terminal.raw.write(0, 0, '\\129') print(#terminal.display.line(0))",
                {"21"},
                {},
                -1,
                {"\x81\x83\x88\x90\x98"}},
        ApiCase{"PrintPassesWhatItCannotConvert",
                "print('počet', '\\232', 'a → b')",
                {"po\xE8"
                 "et\t\xE8\ta ? b"},
                {},
                -1},
        ApiCase{"WriteTakesNumbers",
                "terminal.display.write(3, 0, 12.5)",
                {},
                {"", "", "", "12.5"},
                -1},
        ApiCase{"ClearBlanksAll",
                "for r = 0, 3 do terminal.display.write(r, 0, 'x') end terminal.display.clear()",
                {},
                {"", "", "", ""},
                -1},
        ApiCase{"LineGivesTwentyCharacters",
                "terminal.display.write(2, 3, 'abc') print('[' .. terminal.display.line(2) .. ']')",
                {"[   abc              ]"},
                {},
                -1},
        ApiCase{"CursorMovesAndShows",
                "terminal.display.cursor(2, 19) terminal.display.show_cursor(true)",
                {},
                {},
                0x03},
        ApiCase{"OutputSwitchesAndTellsWhetherItChanged",
                "print(terminal.output(2, true), terminal.output(2, true), terminal.output(2), "
                "terminal.output(3))",
                {"true\tfalse\ttrue\tfalse"},
                {},
                0x01 | 0x08},
        ApiCase{"OutputsOneToFour",
                "terminal.output(1, true) terminal.output(4, true)",
                {},
                {},
                0x01 | 0x04 | 0x20},
        ApiCase{"RelaySwitches",
                "print(terminal.relay(2, true), terminal.relay(1)) terminal.relay(1, true) "
                "terminal.relay(1, false)",
                {"true\tfalse"},
                {},
                0x01 | 0x80},
        ApiCase{"OnlineSwitches",
                "print(terminal.online(), terminal.online(false), terminal.online(false))",
                {"true\ttrue\tfalse"},
                {},
                0x00},
        ApiCase{"InputsListsTheLevelsInputOneFirst",
                "local t = terminal.inputs() print(#t, t[1], t[2], t[3], t[4])",
                {"4\ttrue\tfalse\ttrue\tfalse"},
                {},
                -1},
        ApiCase{"SendTransmitsOneMessagePerCall",
                "terminal.send('com1', 'a') terminal.send('com1', 'b\\r\\nc') "
                "terminal.send('com2', 7) terminal.send('int', 'note') terminal.send('com1', '')",
                {"note"},
                {},
                -1,
                {"a", "b  c"},
                {"7"}},
        ApiCase{"NowIsTheMonotonicClock", "print(terminal.now())", {"50000"}, {}, -1},
        ApiCase{"NumberIsOneUnlessSet",
                "print(terminal.number(), math.type(terminal.number()))",
                {"1\tinteger"},
                {},
                -1},
        ApiCase{"PrintJoinsWithTabsOnTheInternalPort",
                "print('a', 1, nil, true, 2.5)",
                {"a\t1\tnil\ttrue\t2.5"},
                {},
                -1},
        ApiCase{"OsDateAndTimeFollowTheTerminalsWallClock",
                "print(os.date('%Y-%m-%d %H:%M:%S'), os.time() == os.time{year = 2024, month = "
                "3, day = 15, hour = 9, min = 30, sec = 0}, os.date('%H:%M', os.time{year = 2000, "
                "month = 1, day = 1, hour = 7, min = 5}))",
                {"2024-03-15 09:30:00\ttrue\t07:05"},
                {},
                -1},
        ApiCase{"LoadRunsTextChunks", "print(load('return 6 * 7')())", {"42"}, {}, -1},
        ApiCase{"LoadRefusesBinaryChunksWhateverTheMode",
                "print(load('\\27LuaT\\0\\25\\147\\13\\10\\26\\10', 'x', 'b'))",
                {"nil\tattempt to load a binary chunk (mode is 't')"},
                {},
                -1},
        ApiCase{"EmptyRepeatsCostNothing", "print(#string.rep('', 1e15))", {"0"}, {}, -1},
        ApiCase{"RepeatAsLuas",
                "print(('ab'):rep(3, ','), ('x'):rep(0), ('x'):rep(-2), ('ab'):rep(1, ','), "
                "('a'):rep(5), (''):rep(3, '-'), ('xyz'):rep(4, ''), #('ab'):rep(100001, '.'), "
                "('ab'):rep(100001, '.'):sub(-7)) "
                "print(pcall(string.rep, 'ab', math.maxinteger)) print(pcall(string.rep, {}, 2))",
                {"ab,ab,ab\t\t\tab\taaaaa\t--\txyzxyzxyzxyz\t300002\tb.ab.ab",
                 "false\tresulting string too large",
                 "false\tbad argument #1 to 'string.rep' (string expected, got table)"},
                {},
                -1},
        ApiCase{"ScriptCanCatchItsOwnErrors",
                "print(pcall(error, 'mine')) print(select('#', pcall(string.rep)))",
                {"false\tmine", "2"},
                {},
                0x01},
        ApiCase{"SafeLibrariesAreThere",
                "print(type(string.format), type(table.sort), type(math.floor), "
                "type(utf8.char), type(os.clock), #utf8.char(0x10D))",
                {"function\tfunction\tfunction\tfunction\tfunction\t2"},
                {},
                -1},
        // Coroutines as in Lua: values both ways, yields from inside pcall and xpcall.
        ApiCase{"CoroutinesPassValuesBothWays",
                "local co = coroutine.create(function(a) local b = coroutine.yield(a + 1) "
                "return b * 2 end) print(coroutine.resume(co, 1)) print(coroutine.resume(co, 5)) "
                "print(coroutine.status(co), coroutine.resume(co)) "
                "local gen = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end) "
                "print(gen(), gen(), gen())",
                {"true\t2", "true\t10", "dead\tfalse\tcannot resume dead coroutine", "1\t2\t3"},
                {},
                -1},
        ApiCase{"CoroutinesYieldAcrossPcallAndXpcall",
                "local co = coroutine.wrap(function() "
                "print(pcall(function() return coroutine.yield('in pcall') end)) "
                "print(xpcall(function() return coroutine.yield('in xpcall') end, print)) "
                "print(pcall(function() coroutine.yield('then') error('late', 0) end)) end) "
                "print(co()) print(co('a')) print(co('b')) co()",
                {"in pcall", "true\ta", "in xpcall", "true\tb", "then", "false\tlate"},
                {},
                -1},
        ApiCase{"CoroutineErrorsReachTheirCaller",
                "print(coroutine.resume(coroutine.create(function() error('boom', 0) end))) "
                "print(pcall(function() coroutine.wrap(function() error('boom') end)() end)) "
                "print(pcall(coroutine.resume, 1))",
                {"false\tboom", "false\tapp.lua:1: app.lua:1: boom",
                 "false\tbad argument #1 to 'coroutine.resume' (coroutine expected, got number)"},
                {},
                -1},
        ApiCase{"UnsafeFunctionsAreGone",
                "print(io, debug, package, require, dofile, loadfile, os.execute, os.getenv, "
                "os.exit, os.remove, string.dump, warn)",
                {"nil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil"},
                {},
                -1}),
    [](const auto &info) { return std::string(info.param.name); });

// A bad argument stops the application with a message that names the call and the argument.
struct BadCallCase {
    std::string call;
    std::string message; // after "app.lua:1: "
};

// The tests are named by row number alone, so this is what tells a reader of a failure which call
// it was.
void PrintTo(const BadCallCase &c, std::ostream *out)
{
    *out << c.call;
}

class BadCall : public LuaAppTest, public ::testing::WithParamInterface<BadCallCase>
{
};

// Checks the same error in two places: the complete text from appError() and the part of it that
// fits on the display.
TEST_P(BadCall, StopsTheApplicationNamingTheCallAndArgument)
{
    start("local f = function() end\n" + GetParam().call);
    const std::string expected = "app.lua:2: " + GetParam().message;
    EXPECT_EQ(appError(), expected);
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.lines[0], padded("APPLICATION ERROR"));
    // The three rows under the heading hold 60 characters. Adding 60 blanks and cutting at 60
    // gives the expected text for short and long messages alike: "app.lua:2: terminal.output: n 5
    // not in 1-4" has 42 characters and is followed by 18 blanks, while a longer message is cut
    // off.
    EXPECT_EQ(shot.lines[1] + shot.lines[2] + shot.lines[3],
              (expected + std::string(60, ' ')).substr(0, 60));
    // The application starts online with 0x01, so a zero here means that the error itself took the
    // terminal offline.
    EXPECT_EQ(shot.status, 0) << "offline, cursor hidden";
}

// Rows and columns count from 0, outputs and relays from 1. Arguments are not converted: '1' is no
// number and 1 is no boolean. A one-shot timer may have 0 ms, a repeating one needs at least 1,
// and 2^31 is one past the largest value. Long strings are shortened in the message with their
// full size given, so that a script cannot make the message huge. s:byte({}) blames argument 1 and
// string.byte('x', {}) argument 2, because a method call does not count the string itself. Tests
// are named by position, so a row added in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, BadCall,
    ::testing::Values(
        BadCallCase{"terminal.display.write(7, 0, 'x')",
                    "terminal.display.write: row 7 not in 0-3"},
        BadCallCase{"terminal.display.write(0, 20, 'x')",
                    "terminal.display.write: column 20 not in 0-19"},
        BadCallCase{"terminal.display.write(0, -1, 'x')",
                    "terminal.display.write: column -1 not in 0-19"},
        BadCallCase{"terminal.display.write(1.5, 0, 'x')",
                    "terminal.display.write: row must be a whole number, got 1.5"},
        BadCallCase{"terminal.display.write('1', 0, 'x')",
                    "terminal.display.write: row must be a whole number, got '1'"},
        BadCallCase{"terminal.display.write(0, 0)",
                    "terminal.display.write: text must be a string, got no value"},
        BadCallCase{"terminal.display.write(0, 0, 'x', 1)",
                    "terminal.display.write: 3 arguments expected, got 4"},
        BadCallCase{"terminal.display.clear(1)",
                    "terminal.display.clear: 0 arguments expected, got 1"},
        BadCallCase{"terminal.display.line(4)", "terminal.display.line: row 4 not in 0-3"},
        BadCallCase{"terminal.display.cursor(0)",
                    "terminal.display.cursor: column must be a whole number, got no value"},
        BadCallCase{"terminal.display.cursor(0, 25)",
                    "terminal.display.cursor: column 25 not in 0-19"},
        BadCallCase{"terminal.display.show_cursor(1)",
                    "terminal.display.show_cursor: on must be true or false, got 1"},
        BadCallCase{"terminal.output(5, true)", "terminal.output: n 5 not in 1-4"},
        BadCallCase{"terminal.output(0)", "terminal.output: n 0 not in 1-4"},
        BadCallCase{"terminal.output(1, 'on')",
                    "terminal.output: on must be true or false, got 'on'"},
        BadCallCase{"terminal.relay(3, true)", "terminal.relay: n 3 not in 1-2"},
        BadCallCase{"terminal.relay(1, 0)", "terminal.relay: ms 0 not in 1-2147483647"},
        BadCallCase{"terminal.relay(1, 'x')",
                    "terminal.relay: second argument must be true, false or milliseconds, got 'x'"},
        BadCallCase{"terminal.online('yes')",
                    "terminal.online: on must be true or false, got 'yes'"},
        BadCallCase{"terminal.inputs(1)", "terminal.inputs: 0 arguments expected, got 1"},
        BadCallCase{"terminal.send('com9', 'x')", "terminal.send: unknown port 'com9'"},
        BadCallCase{"terminal.send(1, 'x')",
                    "terminal.send: port must be \"com1\", \"com2\" or \"int\", got number"},
        BadCallCase{"terminal.send('com1', {})", "terminal.send: text must be a string, got table"},
        BadCallCase{"terminal.after(-1, f)", "terminal.after: ms -1 not in 0-2147483647"},
        BadCallCase{"terminal.after(10)", "terminal.after: fn must be a function, got no value"},
        BadCallCase{"terminal.every(0, f)", "terminal.every: ms 0 not in 1-2147483647"},
        BadCallCase{"terminal.every(2^31, f)", "terminal.every: ms 2147483648 not in 1-2147483647"},
        BadCallCase{"terminal.cancel('x')", "terminal.cancel: id must be a whole number, got 'x'"},
        BadCallCase{"terminal.send('com1', 'a → b')",
                    "terminal.send: text has '?' (U+2192), which code page 1250 does not have"},
        BadCallCase{"terminal.display.write(0, 0, 'x\\232y')",
                    "terminal.display.write: text is not UTF-8 (byte 0xE8 at 2; the terminal.raw "
                    "functions take code page 1250 bytes)"},
        BadCallCase{"terminal.raw.write(0, 30, 'x')", "terminal.raw.write: column 30 not in 0-19"},
        BadCallCase{"terminal.raw.send('com4', 'x')", "terminal.raw.send: unknown port 'com4'"},
        BadCallCase{"terminal.send(('x'):rep(100), 'x')",
                    "terminal.send: unknown port 'xxxxxxxxxxxxxxxxxx... (100 bytes in all)'"},
        BadCallCase{"terminal.output(1, ('y'):rep(1e6))",
                    "terminal.output: on must be true or false, got "
                    "'yyyyyyyyyyyyyy... (1000000 bytes in all)'"},
        // Library functions the sandbox wraps place and name their errors as Lua's own do.
        BadCallCase{"os.date('%')", "bad argument #1 to 'date' (invalid conversion specifier '%')"},
        BadCallCase{"os.date('%Ez')",
                    "bad argument #1 to 'date' (invalid conversion specifier '%Ez')"},
        BadCallCase{"os.time({})", "field 'year' missing in date table"},
        BadCallCase{"table.insert(1, 2)",
                    "bad argument #1 to 'insert' (table expected, got number)"},
        BadCallCase{"table.insert({}, 5, 1)",
                    "bad argument #2 to 'insert' (position out of bounds)"},
        BadCallCase{"table.concat({{}})", "invalid value (table) at index 1 in table for 'concat'"},
        BadCallCase{"local s = 'x' s:byte({})",
                    "bad argument #1 to 'byte' (number expected, got table)"},
        BadCallCase{"string.byte('x', {})",
                    "bad argument #2 to 'byte' (number expected, got table)"},
        BadCallCase{"utf8.len('x', 5)",
                    "bad argument #2 to 'len' (initial position out of bounds)"},
        BadCallCase{"setmetatable(1, {})",
                    "bad argument #1 to 'setmetatable' (table expected, got number)"}),
    [](const auto &info) { return "Row" + std::to_string(info.index); });

// An error names where it was raised, then the application's frames that called that one,
// so that an error in a helper also tells which call of the helper it was.
struct CallersCase {
    std::string name;
    std::string script;
    // The complete text with its place, unlike in BadCallCase, because some errors here have no
    // place at all.
    std::string message;
};

void PrintTo(const CallersCase &c, std::ostream *out)
{
    *out << c.name;
}

class ErrorCallers : public LuaAppTest, public ::testing::WithParamInterface<CallersCase>
{
};

TEST_P(ErrorCallers, AreListedAfterTheMessage)
{
    start(GetParam().script);
    EXPECT_EQ(appError(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorCallers,
    ::testing::Values(
        CallersCase{"ABadCallInAHelper",
                    "local function show(row) terminal.display.write(row, 0, 'x') end\n"
                    "local function report(n) show(n) end\n"
                    "report(7)\n",
                    "app.lua:1: terminal.display.write: row 7 not in 0-3 (called from app.lua:2 "
                    "in report, app.lua:3)"},
        CallersCase{"AnEventsHelper",
                    "local function show(row) terminal.display.write(row, 0, 'x') end\n"
                    "function on_start() show(9) end\n",
                    "app.lua:1: terminal.display.write: row 9 not in 0-3 (called from app.lua:2)"},
        CallersCase{"RaisedAtTheCallersLevel",
                    "local function check(x) if not x then error('bad x', 2) end end\n"
                    "local function use() check(false) end\n"
                    "use()\n",
                    "app.lua:2: bad x (called from app.lua:3)"},
        CallersCase{"DeepCallsAreCut",
                    "local function f(n) if n == 0 then error('deep') end f(n - 1) end\n"
                    "f(10)\n",
                    "app.lua:1: deep (called from app.lua:1 in f, app.lua:1 in f, app.lua:1 in f, "
                    "app.lua:1 in f, ...)"},
        CallersCase{"NoCallersNoList", "error('alone')\n", "app.lua:1: alone"},
        CallersCase{"AMessageWithoutAPlace", "local function f() error('no place', 0) end\nf()\n",
                    "no place"},
        CallersCase{"AnErrorObject", "local function f() error({}) end\nf()\n",
                    "error object is a table value"}),
    [](const auto &info) { return info.param.name; });

using LuaEvents = LuaAppTest;

TEST_F(LuaEvents, OnStartRunsAfterTheScriptIsLoaded)
{
    // The test clock stands at 50000 when the application starts, and it has not moved by the time
    // on_start runs.
    start("print('load') function on_start() print('start', terminal.now()) end");
    EXPECT_EQ(trace(), (Lines{"load", "start\t50000"}));
}

TEST_F(LuaEvents, OnKeyGetsEachKeyCode)
{
    start("function on_key(code) print(code) end");
    press('a');
    press(200);
    // The highest code must arrive as 255 and not as -1, which a signed char would give.
    press(0xFF);
    // Neither of these two calls carries a single code: together they leave one trace entry and no
    // call of on_key.
    TerminalKeyPress("ab");
    TerminalKeyPress(nullptr);
    EXPECT_EQ(trace(), (Lines{"97", "200", "255", "KEY ? IGNORED"}))
        << "a key text that is not one code is traced by the library, not handed on";
}

TEST_F(LuaEvents, OnKeyGetsTheCharacterAsUtf8)
{
    // "char and #char" prints nil when there is no character; taking the length of nil would stop
    // the application.
    start("function on_key(code, char) print(code, char, char and #char) end");
    press('a');
    press(0xE8);  // č
    press(0x81);  // undefined in code page 1250: U+0081
    press(200);   // F1, not È
    press(Enter); // a named key
    press(7);     // a control code
    // The length shows the UTF-8 size the script sees, two bytes for č, while print turns the
    // character back into one code page byte, so the trace holds \xE8. Code 200 would be È as a
    // character, but it is the F1 key, and keys and control codes come without a character.
    EXPECT_EQ(trace(), (Lines{"97\ta\t1", "232\t\xE8\t2", "129\t\x81\t2", "200\tnil\tnil",
                              "13\tnil\tnil", "7\tnil\tnil"}));
}

TEST_F(LuaEvents, OnReceiveGetsUtf8TextAndTheBytes)
{
    start("function on_receive(port, text, cut, bytes) "
          "print(#text, #bytes, text == 'počet °', bytes == 'po\\232et \\176') end");
    // The literal is split so that the 'e' is not read as a further digit of the hex escape.
    receive(Com2, "po\xE8"
                  "et \xB0");
    // Seven characters arrive as seven bytes; in UTF-8 č and ° take two each, which makes nine.
    EXPECT_EQ(trace(), (Lines{"9\t7\ttrue\ttrue"}));
}

// The third argument tells the script that the end of a long message is missing, which it could
// not see from the text.
TEST_F(LuaEvents, OnReceiveGetsThePortTheTextAndWhetherItWasCut)
{
    start("function on_receive(port, text, cut) print(port, #text, text:sub(1, 5), cut) end");
    receive(Com1, "hello");
    // The line end is kept in what the script receives: seven characters and CR LF make the length
    // 9.
    receive(Com2, "12.5 kg\r\n");
    receive(Internal, "OUT 1 ON");
    // 4096 bytes of a message are handed on; the rest is dropped and cut is true.
    receive(Com1, std::string(5000, 'x'));
    // An empty message raises no event, so five calls leave four lines in the trace.
    receive(Com1, "");
    EXPECT_EQ(trace(), (Lines{"com1\t5\thello\tfalse", "com2\t9\t12.5 \tfalse",
                              "int\t8\tOUT 1\tfalse", "com1\t4096\txxxxx\ttrue"}));
}

TEST_F(LuaEvents, OnInputGetsEachChangeInputOneFirst)
{
    start("function on_input(n, on) print(n, on) end");
    // From all low, inputs 2 and 4 go high, which makes two events in the order of their numbers.
    SetPinState(0b1010);
    // The same levels again are no change and raise nothing.
    SetPinState(0b1010);
    // Input 1 goes high and input 4 low; input 2 stays high and is not reported.
    SetPinState(0b0011);
    EXPECT_EQ(trace(), (Lines{"2\ttrue", "4\ttrue", "1\ttrue", "4\tfalse"}));
}

TEST_F(LuaEvents, OnClockRunsWhenTheWallClockSecondChanges)
{
    start("function on_clock() print(os.date('%H:%M:%S')) end");
    // Moves the monotonic clock that timers use, but not the wall clock, so even five seconds
    // bring no on_clock.
    advance(5000);
    EXPECT_EQ(trace(), Lines{}) << "the wall clock stood still";
    setWall({2024, 3, 15, 9, 30, 1});
    EXPECT_EQ(trace(), Lines{"09:30:01"});
    // A second reading with the wall clock unchanged must not run the event again.
    EXPECT_EQ(trace(), Lines{}) << "once per change";
}

TEST_F(LuaEvents, EventsTheScriptDoesNotDefineAreSkipped)
{
    start("x = 1");
    press('a');
    receive(Com1, "hi");
    SetPinState(1);
    setWall({2025, 1, 1, 0, 0, 0});
    EXPECT_EQ(trace(), Lines{});
    // Still online: a missing handler is passed over and does not count as an application error,
    // which would have left 0.
    EXPECT_EQ(snapshot().status, 0x01);
}

TEST_F(LuaEvents, RestartStartsAFreshApplication)
{
    // A global kept from the first run would make n print 2, and a timer kept from it would print
    // "timer" twice.
    start("n = (n or 0) + 1 print(n) terminal.output(1, true) "
          "terminal.after(10, function() print('timer') end)");
    // Starts the emulator again with the same script, without going through start().
    InitEmulator(0);
    advance(100);
    // The first start's trace went with the restart; its timer went with its state.
    EXPECT_EQ(trace(), (Lines{"1", "timer"}));
    // Output 1 is on because the second run of the script switched it on again.
    EXPECT_EQ(snapshot().status, 0x01 | 0x04);
}

using LuaTimers = LuaAppTest;

// Timers do not run by themselves as time passes: one that is due waits for the next call into the
// library, here the one that reads the trace.
TEST_F(LuaTimers, AfterRunsOnceAtTheFirstCallAtOrAfterItsTime)
{
    start("terminal.after(100, function() print('due', terminal.now()) end)");
    // The timer is due at 50100 and the clock now reads 50099.
    advance(99);
    EXPECT_EQ(trace(), Lines{});
    // The clock jumps over the due time to 50104, and the function sees this later time, not the
    // one it was set for.
    advance(5);
    EXPECT_EQ(trace(), Lines{"due\t50104"});
    // Reading again much later shows that the timer was removed once it had run.
    advance(1000);
    EXPECT_EQ(trace(), Lines{});
}

TEST_F(LuaTimers, EveryKeepsItsPhaseAndRunsMissedPeriodsOnce)
{
    start("terminal.every(100, function() print(terminal.now()) end)");
    advance(100);
    // The snapshots in this test are taken for the call they make, which gives a due timer its
    // chance to run; their results are not used.
    snapshot();
    advance(100);
    snapshot();
    advance(350); // three periods missed: one call, then back on the 100 ms grid
    snapshot();
    advance(50);
    snapshot();
    // After 50200 the timer was due at 50300, 50400 and 50500, and these become one run at 50550.
    // The next is at 50600 and not at 50650, since periods count from the original grid and not
    // from the late run.
    EXPECT_EQ(trace(), (Lines{"50100", "50200", "50550", "50600"}));
}

TEST_F(LuaTimers, DueTimersRunByTimeThenByAge)
{
    start("terminal.after(50, function() print('a') end) "
          "terminal.after(50, function() print('b') end) "
          "terminal.after(10, function() print('c') end)");
    // At 60 ms all three are due at once: "c" was due first, at 10, and "a" goes before "b"
    // because it was set earlier for the same time.
    advance(60);
    EXPECT_EQ(trace(), (Lines{"c", "a", "b"}));
}

TEST_F(LuaTimers, CancelStopsATimerAndTellsWhetherOneRan)
{
    // The first cancel finds the timer running; the second finds it already gone, and 999 is no
    // timer, so both give false without an error.
    start("local id = terminal.every(10, function() print('tick') end) "
          "function on_key() print(terminal.cancel(id), terminal.cancel(id), terminal.cancel(999)) "
          "end");
    // The timer gets its one tick here, before the key makes the script cancel it.
    advance(10);
    press('x');
    // Time for ten more ticks, none of which may show up in the trace.
    advance(100);
    EXPECT_EQ(trace(), (Lines{"tick", "true\tfalse\tfalse"}));
}

// If a new timer with 0 ms ran within the same call, one that keeps setting itself again would
// never let that call return.
TEST_F(LuaTimers, ATimerSetByATimerRunsOnALaterCall)
{
    start("terminal.after(0, function() print('first') terminal.after(0, function() "
          "print('second') end) end)");
    // The clock does not move between the two readings; the second timer needs a further call, not
    // more time.
    EXPECT_EQ(trace(), Lines{"first"});
    EXPECT_EQ(trace(), Lines{"second"});
}

TEST_F(LuaTimers, ATimerCancelledByAnEarlierOneInTheSameCallDoesNotRun)
{
    // b is declared before the first function so that the function shares the variable, which gets
    // its id only afterwards.
    start("local b terminal.after(5, function() print('a') terminal.cancel(b) end) "
          "b = terminal.after(5, function() print('b') end)");
    // Both timers are due in this call. The older one runs first and cancels the other, so a due
    // timer has to be checked again just before it runs.
    advance(5);
    EXPECT_EQ(trace(), Lines{"a"});
}

TEST_F(LuaTimers, RelayPulseEndsByItself)
{
    // A number as the second argument switches the relay on for that many milliseconds, where true
    // or false would switch it for good.
    start("function on_key() terminal.relay(1, 250) end");
    press('x');
    EXPECT_EQ(snapshot().status, 0x01 | 0x40);
    // One millisecond short of the 250, relay 1 (0x40) must still be on.
    advance(249);
    EXPECT_EQ(snapshot().status, 0x01 | 0x40);
    advance(1);
    EXPECT_EQ(snapshot().status, 0x01);
}

TEST_F(LuaTimers, SwitchingARelayEndsItsPulse)
{
    // The second call switches the relay on for good and must drop the end of the pulse, which
    // would otherwise switch it off at 100 ms.
    start("terminal.relay(2, 100) terminal.relay(2, true)");
    advance(500);
    EXPECT_EQ(snapshot().status, 0x01 | 0x80);
}

TEST_F(LuaTimers, TheNumberOfTimersIsBounded)
{
    // A thousand per call, so that each call stays well within its time in every build.
    start("local f = function() end\n"
          "function on_key() for i = 1, 1000 do terminal.after(1000000, f) end end");
    // Ten keys set 10 × 1000 timers, all due 1,000,000 ms ahead, so none runs during the test and
    // makes room for another.
    for (int call = 0; call < 10; ++call)
        press('k');
    // The limit itself is still allowed, so there must be no error yet.
    EXPECT_EQ(appError(), "") << "10,000 timers are allowed";
    // The first timer set by this key would be number 10,001, and it stops the application.
    press('k');
    EXPECT_EQ(appError(), "app.lua:2: terminal.after: too many timers (10000 running)");
}

} // namespace
} // namespace emultest
