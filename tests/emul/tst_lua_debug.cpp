// The debugging extension (em_debug.h) driven as a program drives it: a host attached, Lua
// applications run through the six functions, and at each stop the host reads frames, scopes
// and values, evaluates, and says how the application goes on. The texts are read with Qt's
// JSON reader, so that each one is checked to be valid JSON as well.
#include "luaapp.h"

#include "debugger.h"
#include "tavrik/em_debug.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace emultest
{
namespace
{

// Reads one text of the debugger and fails the test unless it is a JSON object. After a failure it
// returns an empty object, so the caller's lookups find nothing instead of crashing.
QJsonObject parsed(const char *text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << "not JSON: " << text;
    EXPECT_TRUE(document.isObject()) << text;
    return document.object();
}

// Gives an empty string for a value that is missing or not a string. The debugger sends Lua values
// as text, so numbers of the application are compared as strings such as "65", while lines and
// counts are JSON numbers.
std::string str(const QJsonValue &value)
{
    return value.toString().toStdString();
}

// The i-th object of an array value.
QJsonObject item(const QJsonValue &array, int i)
{
    // An index past the end gives an empty object, because QJsonArray::at then returns an
    // undefined value.
    return array.toArray().at(i).toObject();
}

// Plays the part of the debugging program. Stops arrive in stoppedThunk, which keeps them in
// stops_ and asks the test's handler how to go on; other news goes to events_. The helpers below
// wrap the debugger's calls and are mostly used from inside a handler, while the application is
// held.
class LuaDebug : public LuaAppTest
{
protected:
    void SetUp() override
    {
        LuaAppTest::SetUp();
        debugger_ = EmulGetDebugger(EMUL_DEBUGGER_VERSION);
        ASSERT_NE(debugger_, nullptr);
        // The host is a table of C functions with a context pointer, here the fixture itself. It
        // is a member so that the address given to attach stays valid until TearDown detaches it.
        host_ = {this, &LuaDebug::stoppedThunk, &LuaDebug::eventThunk};
        debugger_->attach(&host_);
    }
    void TearDown() override
    {
        // Detached first, so that nothing that happens while the rest is taken down calls into
        // this fixture. The reset then clears the debugger's state, which is shared by the tests
        // of the process.
        debugger_->attach(nullptr);
        emul::debugger().reset();
        LuaAppTest::TearDown();
    }

    // Each stop: its text kept; the test's handler (if any) runs while stopped and says how
    // the application goes on.
    using Handler = std::function<int(const QJsonObject &stop)>;
    // Replaces the handler before it, so a test can change between two events what the next stop
    // does.
    void onStop(Handler handler) { handler_ = std::move(handler); }

    // Kept in order of arrival, so the index is the number of the stop; reading it outside a
    // handler is fine, as these are copies.
    std::vector<QJsonObject> stops_;
    std::vector<QJsonObject> events_;

    // Sends the points of one file and keeps the answer to each, in the same order, when the
    // caller wants it. The strings inside the points are bare pointers; the tests give literals,
    // which outlive the call.
    void setBreakpoints(const std::filesystem::path &file, std::vector<EmulDebugBreakpoint> points,
                        QJsonArray *reply = nullptr)
    {
        const QJsonObject answer = parsed(debugger_->setBreakpoints(
            file.c_str(), points.data(), static_cast<int32_t>(points.size())));
        if (reply != nullptr)
            *reply = answer.value("breakpoints").toArray();
    }
    void breakAt(const std::filesystem::path &file, std::vector<int> lines)
    {
        std::vector<EmulDebugBreakpoint> points;
        // The four fields are the line, the condition, the hit condition and the log message. A
        // null leaves that part out, so this point stops each time its line is reached.
        for (const int line : lines)
            points.push_back({line, nullptr, nullptr, nullptr});
        setBreakpoints(file, points);
    }
    std::vector<QJsonObject> frames()
    {
        std::vector<QJsonObject> list;
        // From the innermost frame, 0, with -1 for as many as there are. Outside a stop the
        // debugger answers with an error and no "frames", which gives an empty list here.
        for (const QJsonValue &frame : parsed(debugger_->stack(0, -1)).value("frames").toArray())
            list.push_back(frame.toObject());
        return list;
    }
    // The scope of the frame by its name, as variables by name: value text.
    std::map<std::string, QJsonObject> scope(int frame, const char *name)
    {
        // Two steps: the frame's scopes are listed first, and the one with the wanted name carries
        // a reference by which its variables are then fetched.
        const QJsonArray scopes = parsed(debugger_->scopes(frame)).value("scopes").toArray();
        for (const QJsonValue &scope : scopes)
            if (scope["name"] == name)
                return variables(scope["reference"].toInteger());
        ADD_FAILURE() << "no scope " << name;
        return {};
    }
    // A reference stands for a scope or for a table inside it, so a nested table is opened by
    // calling this again with the reference of its entry. The defaults ask for all entries;
    // filter, start and count pick out a part.
    std::map<std::string, QJsonObject> variables(qint64 reference, int filter = EMUL_DEBUG_ALL,
                                                 int start = 0, int count = 0)
    {
        // Two variables of the same name, such as a local that hides an earlier one, end up as one
        // entry, the later of the reply.
        std::map<std::string, QJsonObject> byName;
        const QJsonObject reply = parsed(debugger_->variables(reference, filter, start, count));
        EXPECT_FALSE(reply.contains("error")) << str(reply["error"]);
        for (const QJsonValue &v : reply.value("variables").toArray())
            byName[str(v["name"])] = v.toObject();
        return byName;
    }
    QJsonObject evaluate(int frame, const char *expression)
    {
        return parsed(debugger_->evaluate(frame, expression));
    }
    std::vector<std::string> output(const char *category)
    {
        std::vector<std::string> lines;
        // The category tells print ("stdout"), application errors ("stderr") and log points
        // ("console") apart. Other kinds of event, such as moved breakpoints, are passed over.
        for (const QJsonObject &event : events_)
            if (event["event"] == "output" && event["category"] == category)
                lines.push_back(str(event["output"]));
        return lines;
    }
    std::filesystem::path appPath() const { return dir_ / "app.lua"; }

    const EmulDebugger *debugger_ = nullptr;

private:
    static int32_t stoppedThunk(void *context, const char *stop)
    {
        auto *self = static_cast<LuaDebug *>(context);
        const QJsonObject object = parsed(stop);
        // Kept before the handler runs, so that the handler finds its own stop in stops_ too.
        self->stops_.push_back(object);
        // The application stays held until this returns, and the returned action says how it goes
        // on. Without a handler it simply continues, so a test that only counts stops needs none.
        return self->handler_ ? self->handler_(object) : EMUL_DEBUG_CONTINUE;
    }
    static void eventThunk(void *context, const char *event)
    {
        static_cast<LuaDebug *>(context)->events_.push_back(parsed(event));
    }

    EmulDebugHost host_{};
    Handler handler_;
};

const char *const KeyApp = R"(-- line 1: a comment
local count = 0
function on_key(code, char)
  count = count + 1
  local doubled = code * 2
  terminal.display.write(0, 0, "key " .. count)
end
)";

TEST_F(LuaDebug, BreakpointInOnKeyStopsWithTheFrameAndItsLocals)
{
    const auto path = write(KeyApp);
    breakAt(path, {6});
    startFile(path);
    // Filled inside the handler, as the debugger answers about frames only during a stop, and
    // checked after the key has been handled.
    std::map<std::string, QJsonObject> locals, upvalues;
    onStop([&](const QJsonObject &) {
        locals = scope(0, "Locals");
        upvalues = scope(0, "Upvalues");
        return EMUL_DEBUG_CONTINUE;
    });
    press('A');
    ASSERT_EQ(stops_.size(), 1u);
    EXPECT_EQ(stops_[0]["reason"], "breakpoint");
    EXPECT_EQ(str(item(stops_[0]["breakpoints"], 0)["file"]), appPath().string());
    EXPECT_EQ(item(stops_[0]["breakpoints"], 0)["index"], 0);
    // 'A' is code 65, and doubled is 65 * 2 = 130. A string is shown in quotes, which tells the
    // text "A" from a number or a name.
    EXPECT_EQ(str(locals["code"]["value"]), "65");
    EXPECT_EQ(str(locals["char"]["value"]), "\"A\"");
    EXPECT_EQ(str(locals["doubled"]["value"]), "130");
    EXPECT_EQ(str(upvalues["count"]["value"]), "1");
    // The application went on after the stop.
    EXPECT_EQ(screen()[0], "key 1");
}

TEST_F(LuaDebug, StackNamesTheApplicationsFunctionsAndLibraryFunctions)
{
    const auto path = write(R"(local function compare(a, b)
  return a < b
end
function on_key(code)
  local t = {3, 1, 2}
  table.sort(t, compare)
end
)");
    breakAt(path, {2});
    startFile(path);
    std::vector<QJsonObject> stack;
    onStop([&](const QJsonObject &) {
        stack = frames();
        return EMUL_DEBUG_CONTINUE;
    });
    press('x');
    // How often sort calls compare is Lua's own affair, so the number of stops is not fixed; stack
    // holds the frames of the last one.
    ASSERT_FALSE(stops_.empty());
    ASSERT_GE(stack.size(), 3u);
    EXPECT_EQ(stack[0]["name"], "compare");
    EXPECT_EQ(stack[0]["line"], 2);
    EXPECT_EQ(str(stack[0]["file"]), appPath().string());
    EXPECT_EQ(stack[1]["name"], "sort");
    // The library's sort stands between the two Lua functions. It is a C function, so it has a
    // name but no file to show.
    EXPECT_EQ(stack[1]["kind"], "c");
    EXPECT_TRUE(stack[1]["file"].isNull());
    EXPECT_EQ(stack[2]["name"], "on_key");
    EXPECT_EQ(stack[2]["line"], 6);
}

// A line asked for and what becomes of it: either the line where the breakpoint lands, or a part
// of the message that says why it has no place.
struct PlaceCase {
    const char *name;
    int asked;
    bool verified;
    int line;            // where it lands, when verified
    const char *message; // part of why not, when not
};

void PrintTo(const PlaceCase &c, std::ostream *out)
{
    *out << c.name;
}

class Placing : public LuaDebug, public ::testing::WithParamInterface<PlaceCase>
{
};

TEST_P(Placing, MovesToTheNextLineWithCode)
{
    const PlaceCase &c = GetParam();
    const auto path = write(KeyApp);
    QJsonArray reply;
    // The application is not started here: the answer comes from the text of the file alone.
    setBreakpoints(path, {{c.asked, nullptr, nullptr, nullptr}}, &reply);
    ASSERT_EQ(reply.size(), 1);
    EXPECT_EQ(reply[0].toObject()["verified"].toBool(), c.verified);
    if (c.verified)
        EXPECT_EQ(reply[0].toObject()["line"], c.line);
    else
        EXPECT_NE(str(reply[0].toObject()["message"]).find(c.message), std::string::npos)
            << str(reply[0].toObject()["message"]);
}

INSTANTIATE_TEST_SUITE_P(Lines, Placing,
                         ::testing::Values(PlaceCase{"code_line", 4, true, 4, ""},
                                           PlaceCase{"comment_line", 1, true, 2, ""},
                                           PlaceCase{"function_line", 3, true, 3, ""},
                                           PlaceCase{"end_line", 7, true, 7, ""},
                                           PlaceCase{"past_the_end", 9, false, 0, "no code"},
                                           PlaceCase{"line_zero", 0, false, 0, "no code"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LuaDebug, BreakpointInAFileThatIsMissingOrDoesNotCompileIsNotVerified)
{
    QJsonArray reply;
    setBreakpoints(dir_ / "missing.lua", {{3, nullptr, nullptr, nullptr}}, &reply);
    // A file that cannot be read still gets one answer for each point asked for, so a program can
    // match answers to its breakpoints.
    ASSERT_EQ(reply.size(), 1);
    EXPECT_FALSE(reply[0].toObject()["verified"].toBool());
    EXPECT_NE(str(reply[0].toObject()["message"]).find("cannot read"), std::string::npos);

    const auto broken = dir_ / "broken.lua";
    std::ofstream(broken) << "function (\n";
    setBreakpoints(broken, {{1, nullptr, nullptr, nullptr}}, &reply);
    EXPECT_FALSE(reply[0].toObject()["verified"].toBool());
    // A different message from the missing file's: here the text was read, but without compiling
    // there are no lines with code to choose from.
    EXPECT_NE(str(reply[0].toObject()["message"]).find("does not compile"), std::string::npos);
}

const char *const LoopApp = R"(function on_key(code)
  local total = 0
  for i = 1, 5 do
    total = total + i
  end
  terminal.display.write(0, 0, "total " .. total)
end
)";

struct ConditionCase {
    const char *name;
    // A Lua expression looked at in the frame of the line, or null for none.
    const char *condition;
    // Which of the hits stop, in the forms read by parseHitCondition, or null for each of them.
    const char *hit;
    std::vector<int> stopsAt; // the values of i at each stop
};

void PrintTo(const ConditionCase &c, std::ostream *out)
{
    *out << c.name;
}

class Conditions : public LuaDebug, public ::testing::WithParamInterface<ConditionCase>
{
};

TEST_P(Conditions, StopOnlyWhereTheyHold)
{
    const ConditionCase &c = GetParam();
    const auto path = write(LoopApp);
    QJsonArray reply;
    setBreakpoints(path, {{4, c.condition, c.hit, nullptr}}, &reply);
    // Fatal, as a condition that was refused would give no stops and hide the real reason.
    ASSERT_TRUE(reply[0].toObject()["verified"].toBool()) << str(reply[0].toObject()["message"]);
    startFile(path);
    std::vector<int> seen;
    onStop([&](const QJsonObject &) {
        seen.push_back(std::stoi(str(scope(0, "Locals")["i"]["value"])));
        return EMUL_DEBUG_CONTINUE;
    });
    press('k');
    EXPECT_EQ(seen, c.stopsAt);
    // The sum is the same with and without stops, so looking at conditions has not disturbed the
    // application.
    EXPECT_EQ(screen()[0], "total 15");
}

// Only hits where the condition holds are counted: with "i > 1" and "2" the first hit is i = 2 and
// the second i = 3, so it stops at 3. A condition that raises an error stops on each pass, so that
// the mistake is noticed instead of the breakpoint seeming dead.
INSTANTIATE_TEST_SUITE_P(
    Breakpoints, Conditions,
    ::testing::Values(
        ConditionCase{"none", nullptr, nullptr, {1, 2, 3, 4, 5}},
        ConditionCase{"condition", "i % 2 == 0", nullptr, {2, 4}},
        ConditionCase{"third_hit", nullptr, "3", {3}},
        ConditionCase{"from_the_fourth_hit", nullptr, ">=4", {4, 5}},
        ConditionCase{"every_second_hit", nullptr, "%2", {2, 4}},
        ConditionCase{"hits_count_where_the_condition_holds", "i > 1", "2", {3}},
        ConditionCase{"a_condition_that_fails_stops", "nothing.here", nullptr, {1, 2, 3, 4, 5}}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusedCase {
    const char *name;
    EmulDebugBreakpoint point;
    const char *message;
};

void PrintTo(const RefusedCase &c, std::ostream *out)
{
    *out << c.name;
}

class Refused : public LuaDebug, public ::testing::WithParamInterface<RefusedCase>
{
};

// A faulty condition is reported when the breakpoint is set, before the application runs. The
// expected word names the part at fault, which matters for a point that has several.
TEST_P(Refused, IsNotVerifiedAndSaysWhy)
{
    const RefusedCase &c = GetParam();
    const auto path = write(LoopApp);
    QJsonArray reply;
    setBreakpoints(path, {c.point}, &reply);
    EXPECT_FALSE(reply[0].toObject()["verified"].toBool());
    EXPECT_NE(str(reply[0].toObject()["message"]).find(c.message), std::string::npos)
        << str(reply[0].toObject()["message"]);
}

// "%0" is refused because no hit is a multiple of 0. The last case has a good text around a bad
// expression, so the expressions inside the braces are compiled at this time too.
INSTANTIATE_TEST_SUITE_P(
    Breakpoints, Refused,
    ::testing::Values(
        RefusedCase{"condition_that_does_not_parse", {4, "i ==", nullptr, nullptr}, "condition"},
        RefusedCase{
            "hit_condition_that_is_not_a_number", {4, nullptr, "often", nullptr}, "hit condition"},
        RefusedCase{"every_zeroth_hit", {4, nullptr, "%0", nullptr}, "hit condition"},
        RefusedCase{"log_expression_that_does_not_parse",
                    {4, nullptr, nullptr, "i is {i +}"},
                    "log message"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LuaDebug, LogPointWritesItsMessageAndNeverStops)
{
    const auto path = write(LoopApp);
    setBreakpoints(path, {{4, "i >= 4", nullptr, "i={i} total={total} {{literal}}"}});
    startFile(path);
    press('k');
    EXPECT_TRUE(stops_.empty());
    EXPECT_EQ(output("console"),
              (std::vector<std::string>{"i=4 total=6 {literal}\n", "i=5 total=10 {literal}\n"}));
    EXPECT_EQ(str(events_.back()["file"]), appPath().string());
    EXPECT_EQ(events_.back()["line"], 4);
}

TEST_F(LuaDebug, PrintAndApplicationErrorsAreOutput)
{
    const auto path =
        write("function on_key(code)\n  print('pressed', code)\n  error('boom')\nend\n");
    startFile(path);
    press('a');
    // The arguments are joined by a tab and closed by a line end, as Lua's own print does; 'a' is
    // code 97.
    ASSERT_EQ(output("stdout"), std::vector<std::string>{"pressed\t97\n"});
    const std::vector<std::string> errors = output("stderr");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("app.lua:3: boom"), std::string::npos) << errors[0];
}

const char *const TimerApp = R"(local shown = 0
local function on_timer()
  shown = shown + 1
  terminal.display.write(1, 0, "timer " .. shown)
end
function on_key(code)
  local n = code
  terminal.after(100, on_timer)
  terminal.display.write(0, 0, "key " .. n)
end
)";

// The line and function of each stop, as the steps go.
TEST_F(LuaDebug, StepsOverIntoAndOutOfATimerCallback)
{
    const auto path = write(TimerApp);
    breakAt(path, {7});
    startFile(path);
    std::vector<std::pair<std::string, int>> seen;
    const std::vector<int> actions = {EMUL_DEBUG_STEP_OVER, EMUL_DEBUG_STEP_OVER,
                                      EMUL_DEBUG_STEP_OVER, EMUL_DEBUG_STEP_OVER,
                                      EMUL_DEBUG_STEP_IN,   EMUL_DEBUG_STEP_OUT};
    onStop([&](const QJsonObject &) {
        const std::vector<QJsonObject> stack = frames();
        seen.emplace_back(str(stack[0]["name"]), stack[0]["line"].toInt());
        // The stop was added just before, so the first one has size 1 and takes action 0. After
        // the last action the application runs freely.
        return seen.size() <= actions.size() ? actions[seen.size() - 1] : EMUL_DEBUG_CONTINUE;
    });
    using Seen = std::vector<std::pair<std::string, int>>;
    press('a');
    // Over the timer's setting, then out of on_key to the library: nothing more runs now.
    EXPECT_EQ(seen, (Seen{{"on_key", 7}, {"on_key", 8}, {"on_key", 9}, {"on_key", 10}}));
    // The step went on to the next line the application runs: the timer's, 100 ms later;
    // then in, and out of it to the library again.
    advance(99);
    // A call into the library, so that a timer that is due would run; at 99 ms it is not yet.
    snapshot();
    EXPECT_EQ(seen.size(), 4u);
    advance(1);
    snapshot();
    EXPECT_EQ(seen, (Seen{{"on_key", 7},
                          {"on_key", 8},
                          {"on_key", 9},
                          {"on_key", 10},
                          {"on_timer", 3},
                          {"on_timer", 4}}));
    EXPECT_EQ(screen()[1], "timer 1");
    // Out of the timer: the next line anywhere, in the next event, breakpoint or not.
    breakAt(path, {});
    press('b');
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[6], (std::pair<std::string, int>{"on_key", 7}));
    // The step out given in the timer was still waiting for a line, and the next key provides it.
    // The reason is "step", so it was not the old breakpoint on the same line.
    EXPECT_EQ(stops_[6]["reason"], "step");
}

TEST_F(LuaDebug, StepInEntersAFunctionAndStepOutReturnsToTheCaller)
{
    const auto path = write(R"(local function helper(x)
  local y = x * 2
  return y
end
function on_key(code)
  local r = helper(code)
  terminal.display.write(0, 0, "r " .. r)
end
)");
    breakAt(path, {6});
    startFile(path);
    std::vector<std::pair<std::string, int>> seen;
    const std::vector<int> actions = {EMUL_DEBUG_STEP_IN, EMUL_DEBUG_STEP_OUT};
    onStop([&](const QJsonObject &) {
        const std::vector<QJsonObject> stack = frames();
        seen.emplace_back(str(stack[0]["name"]), stack[0]["line"].toInt());
        return seen.size() <= actions.size() ? actions[seen.size() - 1] : EMUL_DEBUG_CONTINUE;
    });
    press('a');
    // Out of helper: Lua reports no line on returning to the caller's line, so the step
    // stops at the caller's next one.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                        {"on_key", 6}, {"helper", 2}, {"on_key", 7}}));
    // 97 * 2 = 194: the function ran whole although it was left in the middle by a step.
    EXPECT_EQ(screen()[0], "r 194");
}

TEST_F(LuaDebug, StepOverRunsACalledFunctionWithoutStoppingInIt)
{
    const auto path = write(R"(local function helper(x)
  local y = x * 2
  return y
end
function on_key(code)
  local r = helper(code)
  terminal.display.write(0, 0, "r " .. r)
end
)");
    breakAt(path, {6});
    startFile(path);
    std::vector<std::pair<std::string, int>> seen;
    onStop([&](const QJsonObject &) {
        const std::vector<QJsonObject> stack = frames();
        seen.emplace_back(str(stack[0]["name"]), stack[0]["line"].toInt());
        return seen.size() == 1 ? EMUL_DEBUG_STEP_OVER : EMUL_DEBUG_CONTINUE;
    });
    press('a');
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"on_key", 6}, {"on_key", 7}}));
}

TEST_F(LuaDebug, BreakpointInACoroutineMadeBeforeItWasSet)
{
    const auto path = write(R"(local co = coroutine.wrap(function()
  while true do
    local got = coroutine.yield()
    terminal.display.write(0, 0, "got " .. got)
  end
end)
co()
function on_key(code)
  co(code)
end
)");
    startFile(path);
    // The coroutine has run, and waits, since before the breakpoint was set.
    breakAt(path, {4});
    std::vector<QJsonObject> stack;
    std::string got;
    onStop([&](const QJsonObject &) {
        stack = frames();
        got = str(scope(0, "Locals")["got"]["value"]);
        return EMUL_DEBUG_CONTINUE;
    });
    press('a');
    ASSERT_EQ(stops_.size(), 1u);
    EXPECT_EQ(got, "97");
    // The coroutine's frame, then the main thread's below it: the wrapper and on_key.
    ASSERT_GE(stack.size(), 3u);
    EXPECT_EQ(stack[0]["line"], 4);
    // The frames of the thread that resumed the coroutine come after the coroutine's own, so
    // on_key, the outermost, is last.
    EXPECT_EQ(stack.back()["name"], "on_key");
    EXPECT_EQ(stack.back()["line"], 9);
    EXPECT_EQ(screen()[0], "got 97");
}

TEST_F(LuaDebug, NestedTablesExpandAndLargeOnesPage)
{
    const auto path = write(R"(config = {name = "scale", limits = {low = 1, high = 9}, [10] = true}
big = {}
for i = 1, 250 do big[i] = i * i end
function on_key(code)
  local here = config
end
)");
    breakAt(path, {5});
    startFile(path);
    std::map<std::string, QJsonObject> globals, limits, page;
    onStop([&](const QJsonObject &) {
        globals = scope(0, "Globals");
        // Two levels: the reference of config lists its entries, and the reference of limits among
        // them lists low and high. Both must be followed within the stop.
        limits =
            variables(variables(globals["config"]["reference"].toInteger())["limits"]["reference"]
                          .toInteger());
        // The start counts from 0, so 100 leaves out the first hundred entries and three of them
        // give [101], [102] and [103].
        page = variables(globals["big"]["reference"].toInteger(), EMUL_DEBUG_INDEXED, 100, 3);
        return EMUL_DEBUG_CONTINUE;
    });
    press('a');
    ASSERT_EQ(stops_.size(), 1u);
    // The application's own globals only: not print, string or terminal.
    EXPECT_EQ(globals.size(), 3u);
    EXPECT_TRUE(globals.count("config") && globals.count("big") && globals.count("on_key"));
    EXPECT_EQ(str(limits["low"]["value"]), "1");
    EXPECT_EQ(str(limits["high"]["value"]), "9");
    // The number of indexed entries comes with the variable itself, so a program can divide a
    // large table into pages before it fetches one.
    EXPECT_EQ(globals["big"]["indexed"], 250);
    ASSERT_EQ(page.size(), 3u);
    // Each entry is its index squared: 101 * 101 = 10201 and 103 * 103 = 10609.
    EXPECT_EQ(str(page["[101]"]["value"]), "10201");
    EXPECT_EQ(str(page["[103]"]["value"]), "10609");
}

TEST_F(LuaDebug, StringsShowAsUtf8AndOtherBytesEscaped)
{
    // The doubled backslashes reach Lua as its own escapes, \255 for one byte and \n for a line
    // end, while the first letter is two bytes of valid UTF-8.
    const auto path =
        write("function on_key(code)\n  local s = 'Čas \\255\\n'\n  local t = s\nend\n");
    breakAt(path, {3});
    startFile(path);
    std::string shown;
    onStop([&](const QJsonObject &) {
        shown = str(scope(0, "Locals")["s"]["value"]);
        return EMUL_DEBUG_CONTINUE;
    });
    press('a');
    // The letter is shown as it is. The byte 255 cannot occur in UTF-8 and is written as \xFF, and
    // the line end as \n, so the value stays on one line.
    EXPECT_EQ(shown, "\"Čas \\xFF\\n\"");
}

struct EvaluateCase {
    const char *name;
    const char *expression;
    const char *result; // empty: an error is expected
    const char *error;  // part of it
};

void PrintTo(const EvaluateCase &c, std::ostream *out)
{
    *out << c.name;
}

class Evaluating : public LuaDebug, public ::testing::WithParamInterface<EvaluateCase>
{
};

TEST_P(Evaluating, InThePausedFrame)
{
    const EvaluateCase &c = GetParam();
    // The last statement uses base for a reason: Lua gives a function only those outer locals it
    // mentions, so without it base would not be an upvalue of on_key and could not be read in an
    // expression.
    const auto path = write(R"(local base = 40
function on_key(code)
  local offset = 2
  local t = {1, 2}
  terminal.display.write(0, 0, "x" .. base)
end
)");
    // Stops after offset and t have their values. The expressions count on that: base + offset is
    // 40 + 2 = 42, and #t is 2.
    breakAt(path, {5});
    startFile(path);
    QJsonObject reply;
    onStop([&](const QJsonObject &) {
        reply = evaluate(0, c.expression);
        return EMUL_DEBUG_CONTINUE;
    });
    press('a');
    ASSERT_EQ(stops_.size(), 1u);
    // An empty expected result marks a case that must fail, and the error text is looked at
    // instead.
    if (*c.result != '\0') {
        EXPECT_EQ(str(reply["result"]), c.result) << str(reply["error"]);
    } else {
        ASSERT_TRUE(reply.contains("error"));
        EXPECT_NE(str(reply["error"]).find(c.error), std::string::npos) << str(reply["error"]);
    }
}

// An expression runs under the application's own limits: an endless loop ends with a budget error
// instead of holding the stop forever, and io is nil there as in the script, hence the error about
// indexing.
INSTANTIATE_TEST_SUITE_P(
    Expressions, Evaluating,
    ::testing::Values(EvaluateCase{"locals_and_upvalues", "base + offset", "42", ""},
                      EvaluateCase{"library_function", "string.rep('ab', 2)", "\"abab\"", ""},
                      EvaluateCase{"table_length", "#t", "2", ""},
                      EvaluateCase{"several_values", "offset, base", "2, 40", ""},
                      EvaluateCase{"does_not_parse", "offset +", "", "unexpected symbol"},
                      EvaluateCase{"runtime_error", "nothing.here", "", "attempt to index"},
                      EvaluateCase{"endless_loop_stopped_by_the_budget",
                                   "(function() while true do end end)()", "", "budget exceeded"},
                      EvaluateCase{"sandbox_still_closed", "io.open('/etc/passwd')", "",
                                   "attempt to index"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LuaDebug, StatementsSetGlobalsThatTheApplicationThenSees)
{
    const auto path =
        write("function on_key(code)\n  terminal.display.write(0, 0, tostring(mark))\nend\n");
    breakAt(path, {2});
    startFile(path);
    onStop([&](const QJsonObject &) {
        const QJsonObject reply = evaluate(0, "mark = 'set by the debugger'");
        EXPECT_FALSE(reply.contains("error")) << str(reply["error"]);
        return EMUL_DEBUG_CONTINUE;
    });
    press('a');
    EXPECT_EQ(screen()[0], "set by the debugger");
}

TEST_F(LuaDebug, ErrorFilterStopsWhereTheErrorIsRaisedWithItsStack)
{
    const auto path = write(R"(local function check(v)
  if v > 100 then
    error("too big: " .. v)
  end
end
function on_key(code)
  local ok = pcall(error, "caught by the application")
  check(code)
end
)");
    // Has to be on before the key is pressed; here it is set even before the application starts.
    debugger_->breakOnErrors(1);
    startFile(path);
    std::vector<QJsonObject> stack;
    onStop([&](const QJsonObject &) {
        // The stop comes while the frames of the failed call are still there, which is why the
        // stack can be read down from error itself.
        stack = frames();
        return EMUL_DEBUG_CONTINUE;
    });
    press('z');
    // Only the error that ends the call: the one the application caught does not stop.
    ASSERT_EQ(stops_.size(), 1u);
    EXPECT_EQ(stops_[0]["reason"], "error");
    // 'z' is code 122, above the 100 that check allows.
    EXPECT_NE(str(stops_[0]["text"]).find("too big: 122"), std::string::npos);
    ASSERT_GE(stack.size(), 3u);
    // Frame 0 is Lua's own error function, so the line that called it is found in frame 1.
    EXPECT_EQ(stack[0]["name"], "error");
    EXPECT_EQ(stack[1]["name"], "check");
    EXPECT_EQ(stack[1]["line"], 3);
    EXPECT_EQ(stack[2]["name"], "on_key");
    EXPECT_EQ(stack[2]["line"], 8);
    // Then the application stops as it does without a debugger.
    EXPECT_NE(appError().find("too big: 122"), std::string::npos);
}

TEST_F(LuaDebug, BudgetErrorsStopTooAndExpressionsStillRun)
{
    const auto path = write(
        "function on_key(code)\n  local spins = 0\n  while true do spins = spins + 1 end\nend\n");
    debugger_->breakOnErrors(1);
    startFile(path);
    QJsonObject reply;
    onStop([&](const QJsonObject &) {
        // The budget of the call is used up at this point, so an expression can only run if it is
        // given room of its own. That spins is above 0 shows it reads the frame of the stopped
        // loop.
        reply = evaluate(0, "spins > 0");
        return EMUL_DEBUG_CONTINUE;
    });
    press('a');
    ASSERT_EQ(stops_.size(), 1u);
    EXPECT_NE(str(stops_[0]["text"]).find("budget exceeded"), std::string::npos);
    EXPECT_EQ(str(reply["result"]), "true") << str(reply["error"]);
    // Looking at the application does not save it: the same error ends it once the handler
    // returns.
    EXPECT_NE(appError().find("budget exceeded"), std::string::npos);
}

TEST_F(LuaDebug, TimeStoppedDoesNotCountInTheCallsBudget)
{
    // Work after the stop, so that the budget's clocks are looked at again.
    const auto path = write("function on_key(code)\n  local x = 1\n"
                            "  for i = 1, 200000 do x = x + i end\n"
                            "  terminal.display.write(0, 0, 'done')\nend\n");
    breakAt(path, {2});
    startFile(path);
    onStop([&](const QJsonObject &) {
        // Longer than the call's 100 ms of CPU time, and busy all along.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
        // Busy waiting and not sleeping, because the limit is on CPU time, which a sleep would not
        // use up.
        while (std::chrono::steady_clock::now() < until) {
        }
        return EMUL_DEBUG_CONTINUE;
    });
    press('a');
    // 150 ms were spent in the handler against a limit of 100, so an empty error shows that the
    // time of the stop was left out of the account.
    EXPECT_EQ(appError(), "");
    EXPECT_EQ(screen()[0], "done");
}

TEST_F(LuaDebug, CallsWhileStoppedDoNothing)
{
    const auto path = write("presses = 0\nfunction on_key(code)\n  presses = presses + 1\n"
                            "  terminal.display.write(0, 0, 'presses ' .. presses)\nend\n");
    breakAt(path, {3});
    startFile(path);
    // The text is a mark: if GetTerminalData wrote its line during the stop, it would be gone.
    char line[EMUL_LINE_SIZE + 1] = "untouched";
    onStop([&](const QJsonObject &) {
        // The handler calls back into the library while on_key is held half way. Running these
        // calls then would enter the script a second time or, for InitEmulator, start it again
        // beneath the stopped function.
        TerminalKeyPress("b");
        InitEmulator(0);
        SetPinState(15);
        DataSendToPort(0, "text");
        GetTerminalData(line, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr);
        return EMUL_DEBUG_CONTINUE;
    });
    press('a');
    ASSERT_EQ(stops_.size(), 1u);
    EXPECT_STREQ(line, "untouched");
    // One press, and no restart (which would have shown the count again from 0).
    EXPECT_EQ(screen()[0], "presses 1");
}

TEST_F(LuaDebug, PauseBetweenCallsStopsAtOnceAndAStepStopsInTheNextEvent)
{
    const auto path = write("function on_input(n, on)\n  terminal.output(n, on)\nend\n");
    startFile(path);
    std::vector<std::vector<QJsonObject>> stacks;
    onStop([&](const QJsonObject &) {
        stacks.push_back(frames());
        return EMUL_DEBUG_STEP_OVER;
    });
    // No script is running, so there is no line to wait for, and the stop is delivered before
    // pause returns. This is why the handler is set first.
    debugger_->pause();
    ASSERT_EQ(stops_.size(), 1u);
    EXPECT_EQ(stops_[0]["reason"], "pause");
    // A stop between calls has no frames, so a handler that reads frame 0 must check for that.
    EXPECT_TRUE(stacks[0].empty());
    // Takes the place of the handler that steps, so that the second stop does not ask for a third.
    onStop([&](const QJsonObject &) {
        stacks.push_back(frames());
        return EMUL_DEBUG_CONTINUE;
    });
    SetPinState(1);
    ASSERT_EQ(stops_.size(), 2u);
    // The step chosen while nothing ran stays in force until the next event enters the script,
    // here the change of an input.
    EXPECT_EQ(stops_[1]["reason"], "step");
    EXPECT_EQ(stacks[1][0]["name"], "on_input");
}

TEST_F(LuaDebug, LiveReloadKeepsBreakpointsCheckedOnTheNewText)
{
    const auto path = write("function on_key(code)\n  local a = code\n"
                            "  terminal.display.write(0, 0, 'old ' .. a)\nend\n");
    QJsonArray reply;
    setBreakpoints(path, {{3, nullptr, nullptr, nullptr}}, &reply);
    // The place on the old text, from which the reload has to move the breakpoint.
    EXPECT_EQ(reply[0].toObject()["line"], 3);
    startFile(path);
    // Line 3 becomes a comment: the breakpoint moves on to the next line with code.
    const auto before = std::filesystem::last_write_time(path);
    std::ofstream(path, std::ios::trunc)
        << "function on_key(code)\n  local a = code\n  -- a comment now\n"
           "  terminal.display.write(0, 0, 'new ' .. a)\nend\n";
    // One second after the old time, so that the change shows even where file times are coarse.
    std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
    advance(1000);
    // Makes the library look at the file again. The new places are worked out in the reload and
    // reported as an event, because no call of the host is there to answer.
    snapshot();
    ASSERT_FALSE(events_.empty());
    const QJsonObject moved = events_.back();
    EXPECT_EQ(moved["event"], "breakpoints");
    EXPECT_EQ(str(moved["file"]), path.string());
    EXPECT_EQ(item(moved["breakpoints"], 0)["line"], 4);
    std::vector<int> lines;
    onStop([&](const QJsonObject &) {
        lines.push_back(frames()[0]["line"].toInt());
        return EMUL_DEBUG_CONTINUE;
    });
    press('a');
    // The stop is where the event said, and "new 97" below shows that the new text is the one
    // running.
    EXPECT_EQ(lines, std::vector<int>{4});
    EXPECT_EQ(screen()[0], "new 97");
}

TEST_F(LuaDebug, ReplayStopsAtTheSamePositionAndTellsTheLinesBefore)
{
    const auto path = write(R"(local n = 0
function on_key(code)
  n = n + 1
  local step = n * 10
  terminal.display.write(0, 0, "n " .. n)
end
)");
    breakAt(path, {5});
    startFile(path);
    std::vector<QJsonObject> seen;
    std::vector<std::string> values;
    onStop([&](const QJsonObject &stop) {
        values.push_back(str(scope(0, "Locals")["step"]["value"]));
        seen.push_back(stop);
        return EMUL_DEBUG_CONTINUE;
    });
    press('a');
    press('b');
    ASSERT_EQ(seen.size(), 2u);
    // Copies taken before seen is cleared. A position is a pair: the first number tells the calls
    // apart and grows from one to the next, the second grows with the lines run in a call.
    const QJsonArray second = seen[1]["position"].toArray();
    const int depth = seen[1]["depth"].toInt();
    // The run again from its start, as a program replays it: the same calls.
    debugger_->replay(second[0].toInteger(), second[1].toInteger(), depth);
    seen.clear();
    values.clear();
    // A replay is made by the host: it sets the goal, starts the application anew and repeats the
    // same calls in the same order. The position leads to the same place only because they match.
    startFile(path);
    press('a');
    EXPECT_TRUE(seen.empty()) << "nothing stops before the goal";
    press('b');
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["reason"], "goal");
    EXPECT_EQ(seen[0]["position"].toArray(), second);
    EXPECT_EQ(values, std::vector<std::string>{"20"});
    // The line before at that depth: line 4 of the same call; the breakpoint before: the
    // first press's.
    const QJsonArray previous = seen[0]["previousLine"].toArray();
    EXPECT_EQ(previous[0], second[0]);
    // One line earlier in the same call, so the second number is less by one. A program can give
    // this pair to replay in order to step backwards.
    EXPECT_EQ(previous[1].toInteger(), second[1].toInteger() - 1);
    const QJsonArray previousBreakpoint = seen[0]["previousBreakpoint"].toArray();
    ASSERT_EQ(previousBreakpoint.size(), 2);
    // A smaller first number means an earlier call, here the first key's.
    EXPECT_LT(previousBreakpoint[0].toInteger(), second[0].toInteger());
    // After the goal everything is as usual: the breakpoint stops again.
    press('c');
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["reason"], "breakpoint");
}

TEST_F(LuaDebug, ReplayCountsHitsFromTheStartAgain)
{
    const auto path = write("function on_key(code)\n  local x = code\n"
                            "  terminal.display.write(0, 0, 'k')\nend\n");
    setBreakpoints(path, {{2, nullptr, "2", nullptr}, {3, nullptr, nullptr, nullptr}});
    startFile(path);
    std::vector<QJsonObject> seen;
    onStop([&](const QJsonObject &stop) {
        seen.push_back(stop);
        return EMUL_DEBUG_CONTINUE;
    });
    press('a'); // line 3 only: line 2's first hit does not stop
    press('b'); // line 2 (its second hit), then line 3
    // One stop for the first key and two for the second. The middle one, seen[1], came from the
    // hit count, and the last is used as the goal.
    ASSERT_EQ(seen.size(), 3u);
    const QJsonArray hitCounted = seen[1]["position"].toArray();
    const QJsonArray goal = seen[2]["position"].toArray();
    debugger_->replay(goal[0].toInteger(), goal[1].toInteger(), -1);
    seen.clear();
    startFile(path);
    press('a');
    press('b');
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["reason"], "goal");
    EXPECT_EQ(seen[0]["previousBreakpoint"].toArray(), hitCounted);
}

TEST_F(LuaDebug, ReplayToTheLineBeforeShowsTheEarlierValues)
{
    const auto path = write(R"(local n = 0
function on_key(code)
  n = n + 1
  terminal.display.write(0, 0, "n " .. n)
end
)");
    breakAt(path, {4});
    startFile(path);
    QJsonObject stop;
    onStop([&](const QJsonObject &s) {
        // Keeps the latest stop alone, so after the first replay it is the goal, with the line
        // before it.
        stop = s;
        return EMUL_DEBUG_CONTINUE;
    });
    press('a');
    const QJsonArray at = stop["position"].toArray();
    // First to the goal, to learn the line before; then to that line.
    debugger_->replay(at[0].toInteger(), at[1].toInteger(), stop["depth"].toInt());
    startFile(path);
    press('a');
    const QJsonArray previous = stop["previousLine"].toArray();
    ASSERT_EQ(previous.size(), 2);
    debugger_->replay(previous[0].toInteger(), previous[1].toInteger(), -1);
    std::string n;
    int line = 0;
    onStop([&](const QJsonObject &s) {
        if (s["reason"] == "goal") {
            stop = s;
            line = frames()[0]["line"].toInt();
            n = str(scope(0, "Upvalues")["n"]["value"]);
        }
        return EMUL_DEBUG_CONTINUE;
    });
    startFile(path);
    press('a');
    EXPECT_EQ(stop["reason"], "goal");
    EXPECT_EQ(line, 3);
    EXPECT_EQ(n, "0"); // before line 3 ran
}

TEST_F(LuaDebug, AnErrorStopInACallWithoutCountedLinesIsFoundAgainByReplay)
{
    const auto path = write("function on_key(code)\n  local x = code\n  error('at ' .. x)\nend\n");
    debugger_->breakOnErrors(1);
    startFile(path);
    press('a');
    ASSERT_EQ(stops_.size(), 1u);
    // No breakpoint and no step: the lines of that call were not counted.
    const QJsonArray at = stops_[0]["position"].toArray();
    ASSERT_EQ(at.size(), 2);
    // -1 stands for lines not counted: nothing in the run called for a line count, so the position
    // names the call alone.
    EXPECT_EQ(at[1].toInteger(), -1);
    debugger_->replay(at[0].toInteger(), -1, stops_[0]["depth"].toInt());
    stops_.clear();
    startFile(path);
    press('a');
    ASSERT_EQ(stops_.size(), 1u);
    // With -1 the goal is the error in that call. It is found again although no line number was
    // known, and reported as the goal and not as an "error" stop.
    EXPECT_EQ(stops_[0]["reason"], "goal");
    EXPECT_NE(str(stops_[0]["text"]).find("at 97"), std::string::npos);
    // Counted in the replay: the line before is line 2 of the same call.
    const QJsonArray previous = stops_[0]["previousLine"].toArray();
    ASSERT_EQ(previous.size(), 2);
    // A replay counts lines, so now there is a line before, which the first run could not tell.
    EXPECT_EQ(previous[0], at[0]);
}

TEST_F(LuaDebug, StopTextsStayJsonWhateverTheErrorHolds)
{
    const auto path = write("function on_key(code)\n  error('bad \\0 \\255 \"quoted\"')\nend\n");
    debugger_->breakOnErrors(1);
    startFile(path);
    press('a');
    // The text searched for below is built with its length, 17 bytes, because the NUL in it would
    // end a plain literal after "bad ". Byte 255 becomes the character U+00FF, two bytes in UTF-8.
    ASSERT_EQ(stops_.size(), 1u);
    // \0 and \255 are bytes, not UTF-8: written as \u0000 and \u00ff.
    EXPECT_NE(str(stops_[0]["text"]).find(std::string("bad \0 \xC3\xBF \"quoted\"", 17)),
              std::string::npos);
}

TEST_F(LuaDebug, WithoutAHostNothingStopsAndTheHookIsOff)
{
    const auto path = write(KeyApp);
    breakAt(path, {4});
    // The breakpoint was set while a host was attached, so this shows that having a host decides
    // over stopping, and not the list of breakpoints.
    debugger_->attach(nullptr);
    startFile(path);
    press('a');
    EXPECT_TRUE(stops_.empty());
    EXPECT_EQ(screen()[0], "key 1");
    // Asked outside a stop, the debugger still answers with a JSON object, so a caller can parse
    // it like the others.
    EXPECT_STREQ(debugger_->stack(0, -1), R"({"error":"the application is not stopped"})");
}

TEST(HitCondition, ReadsEveryForm)
{
    using emul::HitCondition;
    using emul::parseHitCondition;
    // An empty condition lets each hit pass. A bare number means exactly that hit, as == does; the
    // comparisons are as in Lua, and %3 passes the multiples of 3, such as 6 but not 7.
    EXPECT_TRUE(parseHitCondition("")->passes(1));
    EXPECT_TRUE(parseHitCondition(" 3 ")->passes(3));
    EXPECT_FALSE(parseHitCondition("3")->passes(4));
    EXPECT_TRUE(parseHitCondition("==2")->passes(2));
    EXPECT_TRUE(parseHitCondition(">2")->passes(3));
    EXPECT_FALSE(parseHitCondition(">2")->passes(2));
    EXPECT_TRUE(parseHitCondition(">= 2")->passes(2));
    EXPECT_TRUE(parseHitCondition("<2")->passes(1));
    EXPECT_FALSE(parseHitCondition("<2")->passes(2));
    EXPECT_TRUE(parseHitCondition("<=2")->passes(2));
    EXPECT_TRUE(parseHitCondition("%3")->passes(6));
    EXPECT_FALSE(parseHitCondition("%3")->passes(7));
    // Blanks around the number are accepted, but there must be a whole number and nothing after
    // it. %0 is refused when it is read, so passes need not deal with a remainder by 0.
    for (const char *bad : {"x", "%0", ">", "3x", "-1", "== ", "1.5"})
        EXPECT_FALSE(parseHitCondition(bad)) << bad;
}

TEST(LogPieces, SplitsExpressionsAndBraces)
{
    // Text and expressions come in the order they stand. Doubled braces become single ones and
    // stay inside the text around them, so " {b} " is one piece, blanks included.
    const std::vector<emul::LogPiece> pieces = emul::logPieces("a {x} {{b}} {y.z} {open");
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0].text, "a ");
    EXPECT_TRUE(pieces[1].expression);
    EXPECT_EQ(pieces[1].text, "x");
    EXPECT_EQ(pieces[2].text, " {b} ");
    EXPECT_EQ(pieces[3].text, "y.z");
    // A brace that is not closed is no error: it stays in the text as written, and the piece is
    // not marked as an expression.
    EXPECT_EQ(pieces[4].text, " {open");
    EXPECT_FALSE(pieces[4].expression);
}

} // namespace
} // namespace emultest
