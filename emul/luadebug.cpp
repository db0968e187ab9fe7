/*
 * Joins one sandboxed Lua application to the debugger: it puts breakpoints on the application's
 * text, decides at line and error events whether to stop, and answers the host with JSON. A line
 * event goes from lineRun through hitsAt to stopAt; between stopBegins and stopEnds the host reads
 * the stack, scopes, variables and evaluated expressions. The frame list and the reference numbers
 * hold for one such stop. Work on Lua values that can raise goes through protect, which runs it in
 * lua_pcall and restores the stack. chunk_, the address of the chunk's name, tells the
 * application's functions from those of other chunks.
 */
#include "luadebug.h"

#include "jsontext.h"
#include "luacompile.h"
#include "luafunctionnames.h"
#include "luainspect.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

namespace emul
{
namespace
{

// Registry keys: the values references stand for (a table by number), the globals as the
// sandbox gave them, and the application's main function (which keeps its chunk's name).
const char referencesKey = 0;
const char sandboxGlobalsKey = 0;
const char mainFunctionKey = 0;

constexpr int MaxFrames = 1000;
// Past this many, keep and scopeReference return 0, the number that stands for no reference.
constexpr std::size_t MaxReferences = 100000;
constexpr std::int32_t MaxPage = 1000;
// Table entries sorted for one listing.
constexpr std::size_t MaxListed = 100000;

// Runs the std::function whose address is the light userdata argument (inside lua_pcall).
int runWork(lua_State *L)
{
    auto *work = static_cast<std::function<void(lua_State *)> *>(lua_touserdata(L, 1));
    // The argument goes too, so work starts with an empty stack and its first push is index 1. The
    // std::function itself lies in the caller's Work, which outlives the lua_pcall.
    lua_settop(L, 0);
    (*work)(L);
    return 0;
}

// The application's main function (argument 1) anchored, so that its chunk's name lives as
// long as the state and no other chunk's can take its place; the sandbox's globals kept, to
// tell the application's own from them.
int rememberChunk(lua_State *L)
{
    lua_settop(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &mainFunctionKey);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_newtable(L);
    lua_pushnil(L);
    // Index 1 is now the globals and 2 the copy. lua_next needs the key left on top for its next
    // round, so a second copy of the key goes under the value and lua_rawset takes those two. The
    // copy is shallow: assigning to a global later shows as a difference, a change inside a
    // library table does not.
    while (lua_next(L, 1) != 0) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, 2);
    }
    lua_rawsetp(L, LUA_REGISTRYINDEX, &sandboxGlobalsKey);
    return 0;
}

bool temporaryName(const char *name)
{
    // Lua names its internal slots in parentheses, such as (temporary); no identifier can begin
    // with one.
    return name == nullptr || name[0] == '(';
}

std::string errorJson(std::string_view message)
{
    JsonText json;
    json.beginObject().key("error").string(message).endObject();
    return json.take();
}

} // namespace

struct LuaDebugSession::Work {
    std::function<void(lua_State *)> run;
};

// key_ is made from path_, as the parameter has been moved from by then; path_ therefore has to be
// declared before key_.
LuaDebugSession::LuaDebugSession(LuaSandbox &sandbox, std::string path)
    : sandbox_(sandbox), path_(std::move(path)), key_(pathKey(path_))
{
    debugger().sessionStarted(this);
}

LuaDebugSession::~LuaDebugSession()
{
    debugger().sessionEnded(this);
}

// ---- The application's life ----------------------------------------------------------------

void LuaDebugSession::chunkLoaded(lua_State *L, std::string_view source)
{
    // What was derived from the former text is dropped before codeLines below can compile the new
    // one.
    source_ = source;
    hasLines_ = false;
    functionNames_.clear();
    lua_Debug main;
    // With > lua_getinfo pops the function it describes, so it gets a copy and the caller's
    // function stays on top.
    lua_pushvalue(L, -1);
    lua_getinfo(L, ">S", &main);
    lua_pushcfunction(L, &rememberChunk);
    lua_pushvalue(L, -2);
    // The name's address is kept once the function is anchored. If anchoring fails chunk_ is null:
    // inFile then holds for no function and the line table stays empty.
    chunk_ = lua_pcall(L, 1, 0, 0) == LUA_OK ? main.source : nullptr;
    if (chunk_ == nullptr)
        lua_pop(L, 1);
    // Placed again on the new text: only when the file has breakpoints (listing its lines
    // compiles it once more).
    Debugger &d = debugger();
    if (d.attached() && d.breakpointsOf(key_) != nullptr)
        d.fileLoaded(key_, codeLines(), "the file does not compile");
    // Comes after fileLoaded, since the table is built from the breakpoints' present line and
    // verified fields.
    rebuildLineTable();
}

void LuaDebugSession::stateClosed()
{
    // The name's string goes with the state, so its address must not be compared again. source_
    // stays, and codeLines can still answer for it.
    chunk_ = nullptr;
    breakpointLines_.clear();
}

void LuaDebugSession::applicationFailed(const std::string &message)
{
    debugger().output("stderr", "application error: " + message, {}, 0);
}

void LuaDebugSession::printed(lua_State *L, std::string_view text)
{
    Debugger &d = debugger();
    if (!d.attached() || d.replaying())
        return;
    lua_Debug ar;
    std::string file;
    int line = 0;
    // Level 0 is print itself; its caller is where the line comes from.
    if (lua_getstack(L, 1, &ar) != 0 && lua_getinfo(L, "Sl", &ar) != 0) {
        // Comparing addresses is enough, as functions compiled from one chunk share its name
        // string. For another chunk the file stays empty but the line is still sent; it is -1 when
        // the caller is a C function.
        if (chunk_ != nullptr && ar.source == chunk_)
            file = path_;
        line = ar.currentline;
    }
    d.output("stdout", text, file, line);
}

// ---- Breakpoints ---------------------------------------------------------------------------

const std::vector<int> *LuaDebugSession::codeLines()
{
    // An empty source_ counts as no text unless a state is loaded; then the empty file is compiled
    // like another. A failed compile is not remembered, so the next call tries again.
    if (chunk_ == nullptr && source_.empty())
        return nullptr;
    if (!hasLines_) {
        std::string error;
        const std::string name = "@" + std::filesystem::path(path_).filename().string();
        // The qualifier is needed: inside the class the plain name finds this method, not the
        // compiling function.
        std::optional<std::vector<int>> lines = emul::codeLines(source_, name, &error);
        if (!lines)
            return nullptr;
        codeLines_ = std::move(*lines);
        hasLines_ = true;
    }
    return &codeLines_;
}

void LuaDebugSession::rebuildLineTable()
{
    breakpointLines_.clear();
    const std::vector<Breakpoint> *points = debugger().breakpointsOf(key_);
    if (points != nullptr && chunk_ != nullptr)
        for (const Breakpoint &point : *points)
            if (point.verified) {
                if (static_cast<std::size_t>(point.line) >= breakpointLines_.size())
                    breakpointLines_.resize(static_cast<std::size_t>(point.line) + 1, 0);
                breakpointLines_[static_cast<std::size_t>(point.line)] = 1;
            }
}

void LuaDebugSession::breakpointsChanged()
{
    // The table comes first, because hookMask depends on whether it is empty.
    rebuildLineTable();
    sandbox_.refreshHook(nullptr);
}

// ---- The hook ------------------------------------------------------------------------------

int LuaDebugSession::hookMask() const
{
    Debugger &d = debugger();
    if (d.wantsLines(!breakpointLines_.empty()))
        return LUA_MASKLINE;
    // Without line events the session's lineRun is not called and takes no positions, so the
    // debugger is told that lines go by unheard.
    d.linesMissed();
    return 0;
}

bool LuaDebugSession::watchesErrors() const
{
    return debugger().wantsErrors();
}

bool LuaDebugSession::inFile(lua_State *L, lua_Debug *event) const
{
    return chunk_ != nullptr && lua_getinfo(L, "S", event) != 0 && event->source == chunk_;
}

// Counts the frames of this one thread; those of the thread that resumed a coroutine are not
// included. The loop takes a step for each frame, so lineRun calls it for replays, stops and
// active steps rather than on each line.
int LuaDebugSession::depthOf(lua_State *L) const
{
    lua_Debug ar;
    int depth = 0;
    while (lua_getstack(L, depth, &ar) != 0)
        ++depth;
    return depth;
}

void LuaDebugSession::lineRun(lua_State *L, lua_Debug *event)
{
    Debugger &d = debugger();
    // Taken before any return, so that each line event gets its position, attached or not,
    // replaying or not; replay goals are compared with these positions.
    const Position at = d.lineRun();
    const int line = event->currentline;
    // The lookup goes by number alone, and another chunk can have a line of the same number, so
    // inFile is asked where the entry is set. Lua gives -1 where it knows no line, which must not
    // become an index.
    const bool atBreakpoint = line > 0 &&
                              static_cast<std::size_t>(line) < breakpointLines_.size() &&
                              breakpointLines_[static_cast<std::size_t>(line)] != 0;
    // A running replay stops here at its goal and nowhere else. Other lines are handed on with
    // their depth, and breakpoints are noted instead of stopped at; hitsAt runs in its quiet mode,
    // which still advances the hit counts.
    if (d.replayRuns()) {
        const int depth = depthOf(L);
        if (d.isGoal(at, false)) {
            stopAt(L, 0, depth, {"goal", "the replay reached its goal", {}, {}});
            return;
        }
        d.replayLine(at, depth);
        if (atBreakpoint && inFile(L, event) && !hitsAt(L, line, true).empty())
            d.replayBreakpoint(at);
        return;
    }
    if (d.replaying() || !d.attached())
        return;
    // A breakpoint goes before a step: when a step ends on a line with a hit there is one stop,
    // with the breakpoint as its reason. A log point or a false condition gives no hit, and the
    // step is still looked at.
    if (atBreakpoint && inFile(L, event)) {
        const std::vector<int> hits = hitsAt(L, line, false);
        if (!hits.empty()) {
            Debugger::Reason reason{
                "breakpoint", "breakpoint at line " + std::to_string(line), {}, {}};
            for (const int index : hits)
                reason.breakpoints.emplace_back(path_, index);
            stopAt(L, 0, depthOf(L), std::move(reason));
            return;
        }
    }
    if (d.step() != Debugger::Step::None) {
        const int depth = depthOf(L);
        if (d.stepStopsAt(L, depth))
            stopAt(L, 0, depth, {"step", "step", {}, {}});
    }
}

void LuaDebugSession::functionEntered(lua_State *L, lua_Debug *event)
{
    static_cast<void>(L);
    static_cast<void>(event);
}

void LuaDebugSession::errorRaised(lua_State *L)
{
    Debugger &d = debugger();
    // Lua calls a message handler before it unwinds, so the failing frames are still on the stack
    // here. During a replay errors pass without a stop unless this position is the goal.
    const bool goal = d.isGoal(d.position(), true);
    if (d.replaying() && !goal)
        return;
    std::string text;
    // Tested by type, because lua_tolstring would turn a number into a string in place. An error
    // value of 42 is reported as: error object is a number value.
    if (lua_type(L, 1) == LUA_TSTRING) {
        std::size_t length = 0;
        const char *bytes = lua_tolstring(L, 1, &length);
        text.assign(bytes, length);
    } else
        text = std::string("error object is a ") + luaL_typename(L, 1) + " value";
    // Level 0 is the sandbox's message handler.
    const int depth = depthOf(L) - 1;
    if (goal)
        stopAt(L, 1, depth, {"goal", "the replay reached its goal", text, {}});
    else
        stopAt(L, 1, depth, {"error", "application error", text, {}});
}

std::vector<int> LuaDebugSession::hitsAt(lua_State *L, int line, bool quiet)
{
    // Each breakpoint on the line goes through the same order: condition, hit count, hit rule,
    // then log or stop. The numbers returned are positions in the file's whole list of
    // breakpoints, not among those on this line.
    std::vector<int> hits;
    std::vector<Breakpoint> *points = debugger().breakpointsOf(key_);
    if (points == nullptr)
        return hits;
    for (std::size_t i = 0; i < points->size(); ++i) {
        Breakpoint &point = (*points)[i];
        if (!point.verified || point.line != line)
            continue;
        if (!point.spec.condition.empty()) {
            std::string error;
            const std::optional<std::string> holds =
                evaluateHere(L, point.spec.condition, false, &error);
            if (!holds) {
                // A condition that fails stops, so that the failure is seen.
                if (!quiet)
                    debugger().output("console",
                                      "the condition of the breakpoint at line " +
                                          std::to_string(line) + " failed: " + error,
                                      path_, line);
            } else if (holds->empty()) {
                // evaluateHere gives an empty string for a false condition; such a pass is not
                // counted as a hit.
                continue;
            }
        }
        // Counted before the rule is tested, so the number includes the present hit, and counted
        // in quiet mode too. A condition that failed counts like one that held.
        ++point.hits;
        if (!point.hit.passes(point.hits))
            continue;
        if (point.logPoint()) {
            if (quiet)
                continue;
            std::string message;
            for (const LogPiece &piece : logPieces(point.spec.logMessage)) {
                if (!piece.expression) {
                    message += piece.text;
                    continue;
                }
                std::string error;
                const std::optional<std::string> value = evaluateHere(L, piece.text, true, &error);
                // A piece that fails leaves its error in braces, and the other pieces still
                // appear.
                message += value ? *value : "{" + error + "}";
            }
            debugger().output("console", message, path_, line);
            continue;
        }
        hits.push_back(static_cast<int>(i));
    }
    return hits;
}

void LuaDebugSession::stopAt(lua_State *L, int level, int depth, Debugger::Reason reason)
{
    // The level is where the frame list will begin: 0 from the line hook, 1 from the message
    // handler, which is thereby left out of the stack shown.
    debugger().stop({this, L, level, depth}, reason);
}

void LuaDebugSession::stopBegins()
{
    // Paired with resumeCall in stopEnds. Clearing the references makes this stop's numbers start
    // at 1 again.
    sandbox_.suspendCall();
    frames_.clear();
    framesKnown_ = false;
    references_.clear();
}

void LuaDebugSession::stopEnds(lua_State *thread)
{
    sandbox_.resumeCall();
    frames_.clear();
    framesKnown_ = false;
    // The registry table would keep the listed values from the collector, so it goes when the stop
    // ends. The place names no thread and protect falls back to the main state; that is enough, as
    // all threads of a state share the registry.
    if (!references_.empty()) {
        references_.clear();
        Work forget{[](lua_State *W) {
            lua_pushnil(W);
            lua_rawsetp(W, LUA_REGISTRYINDEX, &referencesKey);
        }};
        std::string error;
        protect({this, nullptr, 0, 0}, forget, &error);
    }
    rebuildLineTable();
    sandbox_.refreshHook(thread);
}

// ---- Protected work on the stopped state ---------------------------------------------------

bool LuaDebugSession::protect(const Debugger::Place &place, Work &work, std::string *error)
{
    lua_State *L = place.thread != nullptr ? place.thread : sandbox_.state();
    if (L == nullptr) {
        *error = "the application is not running";
        return false;
    }
    // The two pushes below happen outside any protection, where Lua does not check for room
    // itself.
    if (lua_checkstack(L, 3) == 0) {
        *error = "the stack is full";
        return false;
    }
    // The stopped function's stack is put back to this height whether the work succeeds or fails.
    // No Lua values are returned; work hands out its findings through the variables its lambda
    // captures.
    const int top = lua_gettop(L);
    lua_pushcfunction(L, &runWork);
    lua_pushlightuserdata(L, &work.run);
    const int status = lua_pcall(L, 1, 0, 0);
    if (status != LUA_OK) {
        if (status == LUA_ERRMEM)
            *error = "not enough memory";
        else if (lua_type(L, -1) == LUA_TSTRING)
            *error = lua_tostring(L, -1);
        else
            *error = "the debugger's work failed";
    }
    lua_settop(L, top);
    return status == LUA_OK;
}

// The value is stored under its number in a registry table, and the same number less one is its
// place in references_: the third reference has id 3 and references_[2]. Creating the table and
// storing into it can raise for want of memory, so the calls are made from protected work.
std::int64_t LuaDebugSession::keep(lua_State *L, int index)
{
    if (references_.size() >= MaxReferences)
        return 0;
    // Made absolute because the pushes below shift what a negative index means.
    index = lua_absindex(L, index);
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &referencesKey) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &referencesKey);
    }
    // Entered before the value is stored: should storing raise, the number is used up and its slot
    // is nil, which variables lists as having no entries.
    references_.push_back({Reference::Value, -1});
    const auto id = static_cast<lua_Integer>(references_.size());
    lua_pushvalue(L, index);
    lua_rawseti(L, -2, id);
    lua_pop(L, 1);
    return id;
}

// Shares its numbering with keep but records a kind and a frame index, not a Lua value, so these
// numbers have no slot in the registry table. It makes no Lua call, and scopes can use it outside
// protect.
std::int64_t LuaDebugSession::scopeReference(Reference::Kind kind, int frame)
{
    if (references_.size() >= MaxReferences)
        return 0;
    references_.push_back({kind, frame});
    return static_cast<std::int64_t>(references_.size());
}

void LuaDebugSession::collectFrames(const Debugger::Place &place)
{
    if (framesKnown_)
        return;
    // The list runs from the innermost frame outwards and MaxFrames covers both loops together.
    // Threads and levels are kept, not lua_Debug records, which the readers fetch again. With no
    // thread the list is empty, and that too is remembered for the stop.
    framesKnown_ = true;
    frames_.clear();
    if (place.thread == nullptr)
        return;
    lua_Debug ar;
    for (int level = place.level;
         frames_.size() < MaxFrames && lua_getstack(place.thread, level, &ar) != 0; ++level)
        frames_.push_back({place.thread, level});
    // In a coroutine: the main thread's frames below it, where it was resumed.
    lua_State *main = sandbox_.state();
    if (main != nullptr && main != place.thread)
        for (int level = 0; frames_.size() < MaxFrames && lua_getstack(main, level, &ar) != 0;
             ++level)
            frames_.push_back({main, level});
}

std::string LuaDebugSession::functionName(int first, int last)
{
    const auto found = functionNames_.find({first, last});
    if (found != functionNames_.end())
        return found->second;
    const std::vector<std::string> names = functionNames(source_, {{first, last}});
    std::string name = names.empty() ? "function@" + std::to_string(first) : names.front();
    functionNames_[{first, last}] = name;
    return name;
}

// ---- What the host reads while stopped -----------------------------------------------------

namespace
{

// A frame's activation record in work running on W: W's own frames are one level deeper
// there (the work's function is level 0).
bool frameRecord(lua_State *W, lua_State *thread, int level, lua_Debug *ar)
{
    return lua_getstack(thread, level + (thread == W ? 1 : 0), ar) != 0;
}

} // namespace

std::string LuaDebugSession::stack(const Debugger::Place &place, std::int32_t start,
                                   std::int32_t count)
{
    collectFrames(place);
    JsonText json;
    json.beginObject().key("frames").beginArray();
    const auto total = static_cast<std::int32_t>(frames_.size());
    // Clamped first, so that the sum below cannot overflow: both of its parts are at most
    // MaxFrames. With 10 frames, start 8 and count 5 give frames 8 and 9; a negative count asks
    // for the rest.
    start = std::clamp<std::int32_t>(start, 0, total);
    const std::int32_t end =
        count < 0 ? total : std::min<std::int32_t>(total, start + std::min(count, MaxFrames));
    const std::string fileName = std::filesystem::path(path_).filename().string();
    for (std::int32_t i = start; i < end; ++i) {
        const Frame &frame = frames_[static_cast<std::size_t>(i)];
        lua_Debug ar;
        // The levels are used as collected, without frameRecord: this runs outside protect, so no
        // work function lies on the stack. A frame that cannot be read is skipped but still
        // counted in the total.
        if (lua_getstack(frame.thread, frame.level, &ar) == 0 ||
            lua_getinfo(frame.thread, "Sln", &ar) == 0)
            continue;
        const bool inC = std::strcmp(ar.what, "C") == 0;
        const bool isMain = std::strcmp(ar.what, "main") == 0;
        const bool ours = chunk_ != nullptr && ar.source == chunk_;
        // The name Lua derives from the calling code comes first. It finds none for the main
        // chunk, for example, and then the kind of function, the file's text or the line of the
        // definition supplies one.
        std::string name;
        if (ar.namewhat != nullptr && *ar.namewhat != '\0' && ar.name != nullptr)
            name = ar.name;
        else if (isMain)
            name = "main chunk";
        else if (ours)
            name = functionName(ar.linedefined, ar.lastlinedefined);
        else if (!inC)
            name = "function@" + std::to_string(ar.linedefined);
        else
            name = "?";
        json.beginObject().key("name").string(name).key("file");
        if (ours)
            json.string(path_);
        else
            json.null();
        // Lua gives -1 for a C function; the host gets 0.
        json.key("line").number(std::max(ar.currentline, 0));
        json.key("kind").string(inC ? "c" : isMain ? "main" : "lua");
        if (!ours && !inC)
            json.key("source").string(ar.short_src);
        json.endObject();
    }
    json.endArray().key("total").number(total).endObject();
    return json.take();
}

std::string LuaDebugSession::scopes(const Debugger::Place &place, std::int32_t frame)
{
    collectFrames(place);
    JsonText json;
    json.beginObject().key("scopes").beginArray();
    // Each call hands out new numbers, so asking twice for a Lua frame uses up three more. C
    // functions get neither Locals nor Upvalues, and Globals belongs to no frame, hence its -1.
    const auto scope = [&](const char *name, Reference::Kind kind, int index) {
        json.beginObject().key("name").string(name);
        json.key("reference").number(scopeReference(kind, index));
        json.key("expensive").boolean(false).endObject();
    };
    if (frame >= 0 && static_cast<std::size_t>(frame) < frames_.size()) {
        const Frame &f = frames_[static_cast<std::size_t>(frame)];
        lua_Debug ar;
        if (lua_getstack(f.thread, f.level, &ar) != 0 && lua_getinfo(f.thread, "S", &ar) != 0 &&
            std::strcmp(ar.what, "C") != 0) {
            scope("Locals", Reference::Locals, frame);
            scope("Upvalues", Reference::Upvalues, frame);
        }
    }
    if (sandbox_.state() != nullptr)
        scope("Globals", Reference::Globals, -1);
    json.endArray().endObject();
    return json.take();
}

std::string LuaDebugSession::variables(const Debugger::Place &place, std::int64_t reference,
                                       std::int32_t filter, std::int32_t start, std::int32_t count)
{
    if (reference < 1 || static_cast<std::size_t>(reference) > references_.size())
        return errorJson("no such reference: " + std::to_string(reference));
    collectFrames(place);
    // A copy, since keep appends to references_ while the work runs and can move its elements.
    const Reference what = references_[static_cast<std::size_t>(reference - 1)];
    if (count <= 0 || count > MaxPage)
        count = MaxPage;
    start = std::max<std::int32_t>(start, 0);
    const std::string fileName = std::filesystem::path(path_).filename().string();
    JsonText json;
    std::int64_t total = 0;
    json.beginObject().key("variables").beginArray();
    // One entry: the name, and the value on top of W's stack (popped).
    std::int64_t index = 0;
    const auto entry = [&](lua_State *W, const std::string &name) {
        ++total;
        // Entries outside the page are counted but not written. With start 100 and count 50 the
        // entries 100 to 149 pass: 149 leaves index at 150, which is not above 150, and the next
        // leaves 151. The value is popped on both paths.
        if (index++ < start || index > static_cast<std::int64_t>(start) + count) {
            lua_pop(W, 1);
            return;
        }
        json.beginObject().key("name").string(name);
        json.key("value").string(valueText(W, -1, chunk_, fileName));
        json.key("type").string(typeText(W, -1));
        std::int64_t ref = 0;
        if (lua_type(W, -1) == LUA_TTABLE) {
            const auto length = static_cast<std::int64_t>(lua_rawlen(W, -1));
            // A table gets a reference when it has array items, a metatable or some key; an empty
            // one gets 0 and uses up no number. lua_next pushes a key and a value, so both are
            // popped.
            bool hasParts = length > 0;
            if (!hasParts && lua_getmetatable(W, -1) != 0) {
                hasParts = true;
                lua_pop(W, 1);
            }
            if (!hasParts) {
                lua_pushnil(W);
                if (lua_next(W, -2) != 0) {
                    hasParts = true;
                    lua_pop(W, 2);
                }
            }
            if (hasParts)
                ref = keep(W, -1);
            // Long arrays are paged by the client.
            if (length > 100)
                json.key("indexed").number(length);
        }
        json.key("reference").number(ref).endObject();
        lua_pop(W, 1);
    };
    // The entries of the table at index t, by the filter.
    const auto tableEntries = [&](lua_State *W, int t) {
        t = lua_absindex(W, t);
        const auto length = static_cast<lua_Integer>(lua_rawlen(W, t));
        if (filter != EMUL_DEBUG_NAMED)
            for (lua_Integer i = 1; i <= length; ++i) {
                // Past the page the rest are only counted.
                if (index >= static_cast<std::int64_t>(start) + count) {
                    // Both counters move on together. With 5000 items and a page that ends after
                    // 100, i is 101 and 4900 are added, so the total is right and the named
                    // entries that follow fall past the page.
                    total += length - i + 1;
                    index += length - i + 1;
                    break;
                }
                lua_rawgeti(W, t, i);
                entry(W, "[" + std::to_string(i) + "]");
            }
        if (filter == EMUL_DEBUG_INDEXED)
            return;
        bool more = false;
        sortedKeys(W, t, true, MaxListed, &more);
        const auto keys = static_cast<lua_Integer>(lua_rawlen(W, -1));
        for (lua_Integer i = 1; i <= keys; ++i) {
            lua_rawgeti(W, -1, i);
            // The name is taken before lua_rawget puts the value in the key's place. The raw read
            // runs no __index of the application.
            const std::string name = keyName(W, -1);
            lua_rawget(W, t);
            entry(W, name);
        }
        lua_pop(W, 1);
        if (lua_getmetatable(W, t) != 0)
            entry(W, "[metatable]");
    };
    Work work{[&](lua_State *W) {
        lua_checkstack(W, 10);
        switch (what.kind) {
        case Reference::Value:
            lua_rawgetp(W, LUA_REGISTRYINDEX, &referencesKey);
            lua_rawgeti(W, -1, reference);
            if (lua_type(W, -1) == LUA_TTABLE)
                tableEntries(W, -1);
            break;
        case Reference::Locals:
        case Reference::Upvalues: {
            if (what.frame < 0 || static_cast<std::size_t>(what.frame) >= frames_.size())
                break;
            const Frame &frame = frames_[static_cast<std::size_t>(what.frame)];
            lua_Debug ar;
            if (!frameRecord(W, frame.thread, frame.level, &ar))
                break;
            if (what.kind == Reference::Locals) {
                // lua_getlocal pushes on the frame's own thread, so that thread needs room too,
                // and the value is then moved to W. When both are the same thread lua_xmove does
                // nothing. Internal slots are popped without entry and so do not shift the page.
                lua_checkstack(frame.thread, 2);
                for (int n = 1;; ++n) {
                    const char *name = lua_getlocal(frame.thread, &ar, n);
                    if (name == nullptr)
                        break;
                    lua_xmove(frame.thread, W, 1);
                    if (temporaryName(name))
                        lua_pop(W, 1);
                    else
                        entry(W, name);
                }
                break;
            }
            lua_checkstack(frame.thread, 2);
            lua_getinfo(frame.thread, "f", &ar);
            lua_xmove(frame.thread, W, 1);
            const int function = lua_gettop(W);
            // Fetched to compare with _ENV: one that the script set to a table of its own is still
            // listed, as the Globals scope does not show it.
            lua_rawgeti(W, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
            const int globals = lua_gettop(W);
            for (int n = 1;; ++n) {
                const char *name = lua_getupvalue(W, function, n);
                if (name == nullptr)
                    break;
                // The globals are a scope of their own.
                if (std::strcmp(name, "_ENV") == 0 && lua_rawequal(W, -1, globals))
                    lua_pop(W, 1);
                else
                    entry(W, *name != '\0' ? name : "?");
            }
            break;
        }
        case Reference::Globals: {
            lua_rawgeti(W, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
            const int globals = lua_gettop(W);
            lua_rawgetp(W, LUA_REGISTRYINDEX, &sandboxGlobalsKey);
            const int given = lua_gettop(W);
            bool more = false;
            sortedKeys(W, globals, false, MaxListed, &more);
            const auto keys = static_cast<lua_Integer>(lua_rawlen(W, -1));
            for (lua_Integer i = 1; i <= keys; ++i) {
                lua_rawgeti(W, -1, i);
                lua_pushvalue(W, -1);
                lua_rawget(W, globals);
                bool sandboxs = false;
                // The copy made by rememberChunk hides a global while it still has the value it
                // had then. An untouched print is left out; one the script replaced is listed.
                // Without the copy nothing is hidden.
                if (lua_type(W, given) == LUA_TTABLE) {
                    lua_pushvalue(W, -2);
                    lua_rawget(W, given);
                    sandboxs = lua_rawequal(W, -1, -2) != 0;
                    lua_pop(W, 1);
                }
                if (sandboxs) {
                    lua_pop(W, 2);
                    continue;
                }
                const std::string name = keyName(W, -2);
                // Takes the key from under the value, which entry then pops, so that the key list
                // is on top again for the next round.
                lua_remove(W, -2);
                entry(W, name);
            }
            break;
        }
        }
    }};
    std::string error;
    // What was written into json before a failure is dropped with it.
    if (!protect(place, work, &error))
        return errorJson(error);
    json.endArray().key("total").number(total).endObject();
    return json.take();
}

namespace
{

// Pushes a table whose entries are the frame's upvalues and locals (later ones hiding earlier
// ones of the same name), falling back to the globals, which it also writes to.
void pushFrameEnvironment(lua_State *W, lua_State *thread, int level, bool hasFrame)
{
    lua_newtable(W);
    const int env = lua_gettop(W);
    lua_createtable(W, 0, 2);
    lua_rawgeti(W, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_setfield(W, -2, "__index");
    lua_rawgeti(W, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_setfield(W, -2, "__newindex");
    lua_setmetatable(W, env);
    lua_Debug ar;
    // Without a readable frame the table stays empty, and names in the expression are found in the
    // globals through __index.
    if (!hasFrame || !frameRecord(W, thread, level, &ar))
        return;
    lua_checkstack(thread, 2);
    lua_getinfo(thread, "f", &ar);
    lua_xmove(thread, W, 1);
    const int function = lua_gettop(W);
    for (int n = 1;; ++n) {
        const char *name = lua_getupvalue(W, function, n);
        if (name == nullptr)
            break;
        if (std::strcmp(name, "_ENV") == 0 || *name == '\0')
            lua_pop(W, 1);
        else
            lua_setfield(W, env, name);
    }
    lua_pop(W, 1);
    for (int n = 1;; ++n) {
        const char *name = lua_getlocal(thread, &ar, n);
        if (name == nullptr)
            break;
        lua_xmove(thread, W, 1);
        if (temporaryName(name))
            lua_pop(W, 1);
        else
            lua_setfield(W, env, name);
    }
}

// Compiles the text as an expression, or else as statements, into a function on top; the
// compiler's message for the expression when it is neither.
std::optional<std::string> compileExpression(lua_State *W, std::string_view text)
{
    // Tried first, so that x gives its value; x = 1 does not parse after return and compiles as a
    // statement instead. Empty text compiles as a bare return and has no results.
    const std::string expression = "return " + std::string(text);
    if (luaL_loadbufferx(W, expression.data(), expression.size(), "=(evaluate)", "t") == LUA_OK)
        return std::nullopt;
    std::string error = lua_tostring(W, -1);
    lua_pop(W, 1);
    if (luaL_loadbufferx(W, text.data(), text.size(), "=(evaluate)", "t") == LUA_OK)
        return std::nullopt;
    lua_pop(W, 1);
    return error;
}

} // namespace

std::optional<std::string> LuaDebugSession::runExpression(lua_State *W, lua_State *thread,
                                                          int level, bool hasFrame,
                                                          std::string_view text, bool ownTime,
                                                          int *results)
{
    pushFrameEnvironment(W, thread, level, hasFrame);
    if (std::optional<std::string> why = compileExpression(W, text))
        return why;
    // The environment becomes the chunk's _ENV, and the chunk runs on a thread of its own.
    lua_insert(W, -2);
    // Lua gives a freshly loaded text chunk _ENV as its first upvalue, set to the globals; this
    // puts the environment in its place and pops it.
    lua_setupvalue(W, -2, 1);
    // The thread stays on W's stack below the chunk, which keeps it from the collector while it
    // runs. After two results are moved over it lies at -3, where lua_remove takes it out. The
    // early returns leave the stack as it is, for protect to reset.
    lua_State *aside = lua_newthread(W);
    lua_insert(W, -2);
    lua_xmove(W, aside, 1);
    if (std::optional<std::string> why = sandbox_.callAside(aside, W, 0, results, ownTime))
        return why;
    lua_checkstack(W, *results + 2);
    lua_xmove(aside, W, *results);
    lua_remove(W, -(*results + 1)); // the thread
    return std::nullopt;
}

std::optional<std::string> LuaDebugSession::evaluateHere(lua_State *L,
                                                         const std::string &expression, bool asText,
                                                         std::string *error)
{
    std::optional<std::string> result;
    const std::string fileName = std::filesystem::path(path_).filename().string();
    Work work{[&](lua_State *W) {
        int results = 0;
        // The call's time goes on: conditions and log messages are the call's work.
        if (std::optional<std::string> why =
                runExpression(W, L, 0, true, expression, false, &results)) {
            *error = *why;
            // protect reports success in this case; the caller sees the failure by the result left
            // empty.
            return;
        }
        if (results == 0)
            lua_pushnil(W);
        // The first result decides and further ones are ignored: with 3 results and a top of 5 it
        // is at 3. No result counts as nil.
        const int first = lua_gettop(W) - std::max(results, 1) + 1;
        // A condition becomes true or an empty string, which hitsAt tells apart with empty(). As
        // in Lua, 0 and the empty string hold.
        result = asText ? plainText(W, first, chunk_, fileName)
                        : std::string(lua_toboolean(W, first) ? "true" : "");
    }};
    std::string failed;
    if (!protect({this, L, 0, 0}, work, &failed)) {
        *error = failed;
        return std::nullopt;
    }
    return result;
}

std::string LuaDebugSession::evaluate(const Debugger::Place &place, std::int32_t frame,
                                      std::string_view expression)
{
    collectFrames(place);
    // A frame outside the list is not an error: the expression is then evaluated against the
    // globals alone.
    const bool hasFrame = frame >= 0 && static_cast<std::size_t>(frame) < frames_.size();
    const Frame target = hasFrame ? frames_[static_cast<std::size_t>(frame)] : Frame{};
    const std::string fileName = std::filesystem::path(path_).filename().string();
    std::string reply;
    Work work{[&](lua_State *W) {
        int results = 0;
        // Own time is asked for here, because stopBegins has suspended the call; evaluateHere
        // passes false.
        if (std::optional<std::string> why = runExpression(W, target.thread, target.level, hasFrame,
                                                           expression, true, &results)) {
            reply = errorJson(*why);
            return;
        }
        const int first = lua_gettop(W) - results + 1;
        std::string text;
        for (int i = first; i <= lua_gettop(W); ++i)
            text += (i > first ? ", " : "") + valueText(W, i, chunk_, fileName);
        JsonText json;
        json.beginObject().key("result").string(text);
        // No results give an empty type and text; two give the type values and a text such as 1,
        // 2. A single table also gets a reference, which the host can open through variables.
        json.key("type").string(results == 1 ? typeText(W, first) : results == 0 ? "" : "values");
        std::int64_t ref = 0;
        if (results == 1 && lua_type(W, first) == LUA_TTABLE)
            ref = keep(W, first);
        json.key("reference").number(ref).endObject();
        reply = json.take();
    }};
    std::string error;
    if (!protect(place, work, &error))
        return errorJson(error);
    return reply;
}

} // namespace emul
