// What a Lua application cannot do: reach outside its sandbox, run for ever, take all
// memory; what happens when it fails; reloading it when its file changes.
#include "luaapp.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace emultest
{
namespace
{

using Lines = std::vector<std::string>;

struct EscapeCase {
    const char *name;
    std::string script;
    std::string error; // the APP ERROR message
    // Or this one: a runaway that reaches a count limit in about the time limit may stop
    // at either.
    std::string orError = {};
};

void PrintTo(const EscapeCase &c, std::ostream *out)
{
    *out << c.name;
}

class Escape : public LuaAppTest, public ::testing::WithParamInterface<EscapeCase>
{
};

TEST_P(Escape, StopsTheApplicationAndTheLibraryGoesOn)
{
    start(GetParam().script);
    const std::string error = appError();
    if (GetParam().orError.empty() || error != GetParam().orError) {
        EXPECT_EQ(error, GetParam().error);
    }
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.lines[0], padded("APPLICATION ERROR"));
    EXPECT_EQ(shot.status & 0x01, 0) << "offline";

    // The library answers as before, and the stopped application gets no events.
    press('a');
    receive(Com1, "x");
    SetPinState(0b1111);
    advance(5000);
    const Snapshot later = snapshot();
    EXPECT_EQ(later.lines, shot.lines);
    EXPECT_EQ(trace(), Lines{});
}

const std::string Budget = "instruction budget exceeded";
const std::string Memory = "not enough memory: the application may use 64 MiB";
const std::string Time = "app.lua:1: time budget exceeded (100 ms of CPU time per library call)";

INSTANTIATE_TEST_SUITE_P(
    Table, Escape,
    ::testing::Values(
        EscapeCase{"Io", "io.open('/etc/passwd')",
                   "app.lua:1: attempt to index a nil value (global 'io')"},
        EscapeCase{"OsExecute", "os.execute('touch /tmp/escaped')",
                   "app.lua:1: attempt to call a nil value (field 'execute')"},
        EscapeCase{"Require", "require('io')",
                   "app.lua:1: attempt to call a nil value (global 'require')"},
        EscapeCase{"Dofile", "dofile('/etc/passwd')",
                   "app.lua:1: attempt to call a nil value (global 'dofile')"},
        EscapeCase{"Debug", "debug.sethook()",
                   "app.lua:1: attempt to index a nil value (global 'debug')"},
        EscapeCase{"Package", "package.loadlib('libc.so.6', 'system')",
                   "app.lua:1: attempt to index a nil value (global 'package')"},
        EscapeCase{"BinaryChunk", "assert(load('\\27LuaT\\0\\25\\147\\13\\10\\26\\10'))",
                   "app.lua:1: attempt to load a binary chunk (mode is 't')"},
        EscapeCase{"StringRepMemoryBomb", "local s = string.rep('x', 1e9)", Memory},
        EscapeCase{"MemoryBombCaughtByPcall", "print(pcall(string.rep, 'x', 1e9)) x = 1", Memory},
        // Within the memory limit, but filling it would take the call past its time.
        EscapeCase{"StringTooLargeForOneCall", "local s = string.rep('x', 13 * 1024 * 1024)", Time},
        EscapeCase{"DoublingString", "local s = 'x' while true do s = s .. s end", Memory, Time},
        EscapeCase{"GrowingTable", "local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1000) .. i end",
                   Memory, Time},
        EscapeCase{"EndlessLoop", "while true do end", "app.lua:1: " + Budget, Time},
        EscapeCase{"EndlessLoopInsidePcall",
                   "while true do pcall(function() while true do end end) end",
                   "app.lua:1: " + Budget, Time},
        EscapeCase{"EndlessLoopInXpcallHandler", "xpcall(error, function() while true do end end)",
                   "app.lua:1: " + Budget, Time},
        // The Lua stack outgrows the memory cap before Lua's own limit of a million slots.
        EscapeCase{"EndlessRecursion", "local function f() return 1 + f() end f()", Memory, Time},
        EscapeCase{"EndlessRecursionInPcall",
                   "local function f() return 1 + f() end print(pcall(f)) x = 1", Memory, Time},
        // A coroutine runs under the budgets of the call that resumes it, and what ends the
        // call goes through resume and wrap as through pcall.
        EscapeCase{"EndlessLoopInACoroutine", "coroutine.wrap(function() while true do end end)()",
                   "app.lua:1: " + Budget, Time},
        EscapeCase{"EndlessLoopCaughtByResume",
                   "while true do coroutine.resume(coroutine.create(function() while true do end "
                   "end)) end",
                   "app.lua:1: " + Budget, Time},
        EscapeCase{"MemoryBombCaughtByResume",
                   "print(coroutine.resume(coroutine.create(string.rep), 'x', 1e9)) x = 1", Memory},
        EscapeCase{"GrowingTableInAWrapCaughtByPcall",
                   "print(pcall(coroutine.wrap(function() local t = {} for i = 1, 1e9 do t[i] = "
                   "('x'):rep(1000) .. i end end))) x = 1",
                   Memory, Time},
        // Lua's own limit of nested calls ends it (each level adds its place to the message).
        EscapeCase{"EndlessNestingOfCoroutines",
                   "local function f() coroutine.wrap(f)() end local ok, e = pcall(f) "
                   "error(e:match('C stack overflow') or e, 0)",
                   "C stack overflow"},
        EscapeCase{"FinalizerLoop", "setmetatable({}, {__gc = function() while true do end end})",
                   "app.lua:1: setmetatable: finalizers (__gc) are not available"},
        EscapeCase{"StoppedCollector", "collectgarbage('stop')",
                   "app.lua:1: collectgarbage: option 'stop' is not available"},
        EscapeCase{"BacktrackingFind", "string.find(('a'):rep(40), ('a*'):rep(20) .. 'b')",
                   "app.lua:1: " + Budget, Time},
        EscapeCase{"BacktrackingMatchInPcall",
                   "pcall(string.match, ('a'):rep(40), ('a-'):rep(20) .. 'b') x = 1",
                   "app.lua:1: " + Budget, Time},
        EscapeCase{"BacktrackingGsub", "(('a'):rep(40)):gsub(('.-'):rep(20) .. 'b', '')",
                   "app.lua:1: " + Budget, Time},
        EscapeCase{"BacktrackingGmatch",
                   "for w in (('a'):rep(40)):gmatch(('a?'):rep(40) .. 'b') do end",
                   "app.lua:1: " + Budget, Time},
        EscapeCase{"GmatchAgainAfterPatternTooComplex",
                   "local it = ('a'):rep(1e6):gmatch(('a?'):rep(1e6)) pcall(it) "
                   "error(select(2, pcall(it)), 0)",
                   "pattern too complex"},
        EscapeCase{"SlowPlainFind",
                   "local s = ('a'):rep(1e6) s:find(('a'):rep(5e5) .. 'b', 1, true)",
                   "app.lua:1: " + Budget, Time},
        EscapeCase{"HugeTableMove", "table.move({}, 1, math.maxinteger - 1, 2)",
                   "app.lua:1: " + Budget},
        EscapeCase{"SyntaxError", "x = = 1", "app.lua:1: unexpected symbol near '='"},
        EscapeCase{"ErrorWithATable", "error({})", "error object is a table value"}),
    [](const auto &info) { return std::string(info.param.name); });

// An error in each place the application runs.
struct FailureCase {
    const char *name;
    std::string script;
    void (*trigger)(LuaAppTest &);
    std::string error;
    std::string orError = {}; // as in EscapeCase
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class LuaFailureIn : public LuaAppTest, public ::testing::WithParamInterface<FailureCase>
{
public:
    using LuaAppTest::advance;
    using LuaAppTest::press;
    using LuaAppTest::receive;
    using LuaAppTest::setWall;
};

TEST_P(LuaFailureIn, ShowsTheMessageWithFileAndLine)
{
    start("terminal.output(1, true)\n" + GetParam().script);
    GetParam().trigger(*this);
    const std::string error = appError();
    if (GetParam().orError.empty() || error != GetParam().orError) {
        EXPECT_EQ(error, GetParam().error);
    }
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.lines[0], padded("APPLICATION ERROR"));
    EXPECT_EQ(shot.lines[1], padded(error.substr(0, 20)));
    EXPECT_EQ(shot.status, 0x04) << "offline, cursor hidden, outputs as they were";
}

INSTANTIATE_TEST_SUITE_P(
    Table, LuaFailureIn,
    ::testing::Values(
        FailureCase{"Load", "error('at load')", [](LuaAppTest &) {}, "app.lua:2: at load"},
        FailureCase{"OnStart", "function on_start()\n  error('in start')\nend", [](LuaAppTest &) {},
                    "app.lua:3: in start"},
        FailureCase{"OnKey", "function on_key(code) return code.x end",
                    [](LuaAppTest &t) { static_cast<LuaFailureIn &>(t).press('k'); },
                    "app.lua:2: attempt to index a number value (local 'code')"},
        FailureCase{"OnReceive", "function on_receive(port, text) error(port .. ' ' .. text) end",
                    [](LuaAppTest &t) { static_cast<LuaFailureIn &>(t).receive(Com2, "12 kg"); },
                    "app.lua:2: com2 12 kg"},
        FailureCase{"OnInput", "function on_input(n) error('input ' .. n) end",
                    [](LuaAppTest &) { SetPinState(0b0100); }, "app.lua:2: input 3"},
        FailureCase{"OnClock", "function on_clock() undefined() end",
                    [](LuaAppTest &t) {
                        static_cast<LuaFailureIn &>(t).setWall({2024, 3, 15, 9, 30, 5});
                    },
                    "app.lua:2: attempt to call a nil value (global 'undefined')"},
        FailureCase{"Timer", "terminal.after(100, function() error('in timer') end)",
                    [](LuaAppTest &t) { static_cast<LuaFailureIn &>(t).advance(100); },
                    "app.lua:2: in timer"},
        FailureCase{"EveryTimerBudget", "terminal.every(100, function() while true do end end)",
                    [](LuaAppTest &t) { static_cast<LuaFailureIn &>(t).advance(100); },
                    "app.lua:2: instruction budget exceeded",
                    "app.lua:2: time budget exceeded (100 ms of CPU time per library call)"}),
    [](const auto &info) { return std::string(info.param.name); });

using LuaFailure = LuaAppTest;

TEST_F(LuaFailure, TheBudgetIsPerCall)
{
    // About 40 % of the budget per key (one instruction per turn): five keys together spend
    // twice the budget, each within its own.
    start("function on_key() for i = 1, 4000000 do end print('done') end");
    for (int i = 0; i < 5; ++i)
        press('x');
    EXPECT_EQ(trace(), Lines(5, "done"));
}

TEST_F(LuaFailure, ALongMessageIsCutOnTheDisplayAndWholeInTheTrace)
{
    const std::string message(100, 'm');
    start("error('" + message + "', 0)");
    EXPECT_EQ(appError(), message);
    const Snapshot shot = snapshot();
    EXPECT_EQ(shot.lines[1] + shot.lines[2] + shot.lines[3], message.substr(0, 60));
}

// Text the library builds for the application never outgrows what its port can carry: one
// message (64 KiB) for a printed line, 1 KiB for an error message in the trace.
struct BoundedTextCase {
    const char *name;
    std::string script;
    std::string begins; // the trace line's beginning
    std::string ends;   // and its end
    std::size_t size;
};

void PrintTo(const BoundedTextCase &c, std::ostream *out)
{
    *out << c.name;
}

class BoundedText : public LuaAppTest, public ::testing::WithParamInterface<BoundedTextCase>
{
};

TEST_P(BoundedText, IsCutSayingHowLongItWas)
{
    start(GetParam().script);
    // A message longer than a snapshot's port buffer comes in pieces, one per snapshot.
    std::string line;
    for (Lines pieces = trace(); !pieces.empty(); pieces = trace())
        for (const std::string &piece : pieces)
            line += piece;
    EXPECT_EQ(line.size(), GetParam().size);
    EXPECT_EQ(line.substr(0, GetParam().begins.size()), GetParam().begins);
    ASSERT_GE(line.size(), GetParam().ends.size());
    EXPECT_EQ(line.substr(line.size() - GetParam().ends.size()), GetParam().ends);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BoundedText,
    ::testing::Values(
        // 64 arguments of 1 MiB: 64 MiB and 63 tabs, once built whole outside the memory cap
        // and then dropped as too long for the port.
        BoundedTextCase{"PrintOfHugeArguments",
                        "local s = ('x'):rep(1 << 20) local t = {} for i = 1, 64 do t[i] = s end "
                        "print(table.unpack(t))",
                        "xxxx", "xxx... (67108927 bytes in all)", 65536},
        BoundedTextCase{"PrintJustOverTheLimit", "print(('a'):rep(65535), 'b')", "aaaa",
                        "aaa... (65537 bytes in all)", 65536},
        BoundedTextCase{"PrintAtTheLimit", "print(('a'):rep(65534), 'b')", "aaaa", "aaa\tb", 65536},
        BoundedTextCase{"PrintOfTablesAndNumbers", "print(1, nil, true, 2.5)", "1\tnil",
                        "true\t2.5", 14},
        // An error whose message is the huge text: the trace once lost it (too long for the
        // port), and the display showed it.
        BoundedTextCase{"HugeErrorMessage", "error(('e'):rep(1 << 20), 0)", "APP ERROR eeee",
                        "eee... (1048576 bytes in all)", 10 + 1024},
        BoundedTextCase{"ErrorMessageAtTheLimit", "error(('e'):rep(1024), 0)", "APP ERROR eeee",
                        "eeee", 10 + 1024},
        BoundedTextCase{"ErrorMessageJustOverTheLimit", "error(('e'):rep(1025), 0)",
                        "APP ERROR eeee", "eee... (1025 bytes in all)", 10 + 1024}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LuaFailure, AUtf8MessageIsShownInTheTerminalsCodePage)
{
    start("error('chyba: počet → 0', 0)");
    EXPECT_EQ(appError(), "chyba: po\xE8"
                          "et ? 0");
    EXPECT_EQ(snapshot().lines[1], padded("chyba: po\xE8"
                                          "et ? 0"));
}

TEST_F(LuaFailure, AMissingFileIsAnApplicationError)
{
    startFile(dir_ / "missing.lua");
    const std::string error = appError();
    EXPECT_EQ(error,
              "cannot read " + (dir_ / "missing.lua").string() + ": No such file or directory");
    EXPECT_EQ(snapshot().lines[0], padded("APPLICATION ERROR"));
    press('a');
    EXPECT_EQ(snapshot().status, 0);
}

TEST_F(LuaFailure, AFolderIsAnApplicationError)
{
    startFile(dir_);
    EXPECT_EQ(appError(), "cannot read " + dir_.string() + ": it is a folder");
}

// EMUL_APP set by hand (or a file put in place after a program checked the path): the library
// itself reads only a regular file of at most 4 MiB, without blocking on a FIFO.
struct AppFileCase {
    const char *name;
    // Makes the file in the folder and returns its path.
    std::function<std::filesystem::path(const std::filesystem::path &dir)> make;
    std::string reason; // after "cannot read PATH: "; empty: the application runs
};

void PrintTo(const AppFileCase &c, std::ostream *out)
{
    *out << c.name;
}

class AppFile : public LuaAppTest, public ::testing::WithParamInterface<AppFileCase>
{
};

// A valid application of exactly size bytes: it writes "ok", then a comment fills the rest.
std::filesystem::path applicationOfSize(const std::filesystem::path &dir, std::size_t size)
{
    std::string text = "terminal.display.write(0, 0, 'ok')\n--";
    text.resize(size, 'c');
    const auto path = dir / "big.lua";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST_P(AppFile, IsReadOnlyWhenARegularFileWithinTheLimit)
{
    const std::filesystem::path path = GetParam().make(dir_);
    startFile(path);
    if (GetParam().reason.empty()) {
        EXPECT_EQ(appError(), "");
        EXPECT_EQ(screen()[0], "ok");
        return;
    }
    EXPECT_EQ(appError(), "cannot read " + path.string() + ": " + GetParam().reason);
    EXPECT_EQ(snapshot().lines[0], padded("APPLICATION ERROR"));
}

constexpr std::size_t AppFileLimit = 4 * 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Table, AppFile,
    ::testing::Values(AppFileCase{"Fifo",
                                  [](const std::filesystem::path &dir) {
                                      const auto path = dir / "fifo.lua";
                                      EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
                                      return path;
                                  },
                                  "it is a FIFO, not a regular file"},
                      AppFileCase{"DevZero",
                                  [](const std::filesystem::path &) {
                                      return std::filesystem::path("/dev/zero");
                                  },
                                  "it is a device, not a regular file"},
                      AppFileCase{"Folder", [](const std::filesystem::path &dir) { return dir; },
                                  "it is a folder"},
                      AppFileCase{"OverTheLimitByOneByte",
                                  [](const std::filesystem::path &dir) {
                                      return applicationOfSize(dir, AppFileLimit + 1);
                                  },
                                  "it is larger than 4 MiB"},
                      AppFileCase{"AtTheLimit",
                                  [](const std::filesystem::path &dir) {
                                      return applicationOfSize(dir, AppFileLimit);
                                  },
                                  ""},
                      AppFileCase{"JustUnderTheLimit",
                                  [](const std::filesystem::path &dir) {
                                      return applicationOfSize(dir, AppFileLimit - 1);
                                  },
                                  ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LuaFailure, AnEmptyVariableRunsTheBuiltInApplication)
{
    setenv("EMUL_APP", "", 1);
    InitEmulator(0);
    EXPECT_EQ(snapshot().lines[0], padded("Tavrik T4 Terminal"));
}

// Reloading ----------------------------------------------------------------------------

class LuaReload : public LuaAppTest
{
protected:
    // Rewrites the application file with a write time one second later, so that even a
    // coarse file system clock sees the change.
    void rewrite(const std::string &script)
    {
        const auto path = dir_ / "app.lua";
        const auto before = std::filesystem::last_write_time(path);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
        std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
    }
};

TEST_F(LuaReload, AChangedFileRestartsTheApplicationWithinASecond)
{
    start("terminal.display.write(0, 0, 'one') terminal.output(1, true) terminal.relay(1, 5000)");
    ASSERT_EQ(screen()[0], "one");
    rewrite("terminal.display.write(0, 0, 'two')");
    advance(999);
    EXPECT_EQ(screen()[0], "one");
    advance(1);
    EXPECT_EQ(screen()[0], "two");
    EXPECT_EQ(trace(), Lines{"APP RELOAD app.lua"});
    EXPECT_EQ(snapshot().status, 0x01) << "fresh hardware: outputs and relays off";
    advance(10'000);
    EXPECT_EQ(trace(), Lines{}) << "the old pulse is gone";
}

TEST_F(LuaReload, AnUnchangedFileIsNotReloaded)
{
    start("print('started')");
    advance(5000);
    EXPECT_EQ(trace(), Lines{"started"});
}

TEST_F(LuaReload, AFixedErrorRunsAgain)
{
    start("x = = 1");
    ASSERT_NE(appError(), "");
    rewrite("terminal.display.write(0, 0, 'fixed')");
    advance(1000);
    EXPECT_EQ(screen()[0], "fixed");
    EXPECT_EQ(snapshot().status, 0x01);
}

// An application stopped by one of its budgets starts afresh when its file changes: the spent
// budget belonged to the old state.
class LuaReloadAfterBudget : public LuaReload, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(LuaReloadAfterBudget, RunsTheNewText)
{
    start(GetParam());
    ASSERT_NE(appError(), "");
    rewrite("terminal.display.write(0, 0, 'fixed') x = {} for i = 1, 1000 do x[i] = i .. '' end");
    advance(1000);
    EXPECT_EQ(trace(), Lines{"APP RELOAD app.lua"});
    EXPECT_EQ(screen()[0], "fixed");
    EXPECT_EQ(snapshot().status, 0x01);
}

INSTANTIATE_TEST_SUITE_P(Budgets, LuaReloadAfterBudget,
                         ::testing::Values("while true do end",
                                           "string.find(('a'):rep(40), ('a*'):rep(20) .. 'b')",
                                           "local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1000) "
                                           ".. i end"));

TEST_F(LuaReload, AFileThatAppearsLaterIsLoaded)
{
    startFile(dir_ / "app.lua");
    ASSERT_NE(appError(), "");
    write("terminal.display.write(0, 0, 'here now')");
    advance(1000);
    EXPECT_EQ(screen()[0], "here now");
}

TEST_F(LuaReload, ARemovedFileKeepsTheApplicationRunning)
{
    start("function on_key(code) print(code) end");
    std::filesystem::remove(dir_ / "app.lua");
    advance(2000);
    press('k');
    EXPECT_EQ(trace(), Lines{"107"});
}

} // namespace
} // namespace emultest
