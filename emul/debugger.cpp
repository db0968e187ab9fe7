/*
 * Decides when the running application stops for an attached host, and keeps it waiting there.
 * Library calls pass through callBegins and callEnds, which number them, while the registered
 * session reports the lines run and asks whether a step or a replay's goal is reached. stop() then
 * calls the host's function and waits for it; only during that time do stack, scopes, variables
 * and evaluate hand their questions to the session. The host's return value becomes the next step.
 */
#include "debugger.h"

#include "applicationfile.h"
#include "jsontext.h"
#include "luacompile.h"
#include "luadebug.h"

#include <filesystem>

namespace emul
{
namespace
{

// The most breakpoints one file keeps.
constexpr std::int32_t MaxBreakpointsPerFile = 10000;

// A std::string must not be built from a null pointer, so a field the host left null counts as
// empty.
std::string nonNull(const char *text)
{
    return text != nullptr ? std::string(text) : std::string();
}

std::string errorText(std::string_view message)
{
    JsonText json;
    json.beginObject().key("error").string(message).endObject();
    return json.take();
}

// The line written is the placed one, not the line asked for, which stays in spec.
void writeBreakpoint(JsonText &json, const Breakpoint &point)
{
    json.beginObject().key("verified").boolean(point.verified);
    if (point.verified)
        json.key("line").number(point.line);
    else
        json.key("message").string(point.message);
    json.endObject();
}

void writeBreakpoints(JsonText &json, const std::vector<Breakpoint> &points)
{
    json.key("breakpoints").beginArray();
    for (const Breakpoint &point : points)
        writeBreakpoint(json, point);
    json.endArray();
}

} // namespace

Debugger theDebugger;

// A host without a stopped function counts as no host, because stop() calls it unchecked.
// Detaching forgets breakpoints, step and replay; attaching over an earlier host keeps them. The
// struct is copied, so the caller's own need not live on.
void Debugger::attach(const EmulDebugHost *host)
{
    if (host == nullptr || host->stopped == nullptr) {
        attached_ = false;
        host_ = {};
        files_.clear();
        breakOnErrors_ = false;
        step_ = Step::None;
        replay_ = {};
    } else {
        host_ = *host;
        attached_ = true;
    }
    // A host that detaches from within its stopped function leaves this on, so callBegins() keeps
    // refusing library calls until stop() returns.
    watching_ = attached_ || stopped_;
    notifySession();
}

// Replaces the file's whole set, so a count of 0 removes it. A refused request leaves the old set
// as it was.
std::string Debugger::setBreakpoints(const char *file, const EmulDebugBreakpoint *points,
                                     std::int32_t count)
{
    if (file == nullptr || *file == '\0')
        return errorText("setBreakpoints needs a file");
    if (count < 0 || (count > 0 && points == nullptr))
        return errorText("setBreakpoints needs the breakpoints");
    if (count > MaxBreakpointsPerFile)
        return errorText("a file keeps at most " + std::to_string(MaxBreakpointsPerFile) +
                         " breakpoints");
    const std::string key = pathKey(file);
    // Points into files_, so the old hits must be copied before the entry is erased or replaced
    // further down.
    const std::vector<Breakpoint> *old = breakpointsOf(key);
    std::vector<Breakpoint> placed;
    for (std::int32_t i = 0; i < count; ++i) {
        Breakpoint point;
        point.spec = {points[i].line, nonNull(points[i].condition), nonNull(points[i].hitCondition),
                      nonNull(points[i].logMessage)};
        // A breakpoint asked again as it was keeps its hits.
        if (old != nullptr)
            for (const Breakpoint &before : *old)
                if (before.spec == point.spec)
                    point.hits = before.hits;
        placed.push_back(std::move(point));
    }
    // The session knows the code lines of the text it runs, which can differ from what the file
    // holds by now. For other files the text is read and compiled here just to learn its lines.
    if (session_ != nullptr && session_->key() == key && session_->codeLines() != nullptr) {
        placeBreakpoints(placed, session_->codeLines(), {});
    } else {
        std::string why;
        const std::optional<std::string> text = readApplicationFile(key, &why);
        std::optional<std::vector<int>> lines;
        if (text)
            lines = codeLines(*text, "@" + std::filesystem::path(key).filename().string(), &why);
        else
            why = "cannot read " + std::string(file) + ": " + why;
        if (text && !lines)
            why = "the file does not compile: " + why;
        placeBreakpoints(placed, lines ? &*lines : nullptr, why);
    }
    // The reply has to be written before placed is moved into files_.
    JsonText json;
    json.beginObject();
    writeBreakpoints(json, placed);
    json.endObject();
    if (placed.empty())
        files_.erase(key);
    else
        files_[key] = {file, std::move(placed)};
    notifySession();
    return json.take();
}

// The pointer leads into files_ and dangles once the entry is erased, by detaching or by setting
// an empty list, so it must not be kept across those.
std::vector<Breakpoint> *Debugger::breakpointsOf(const std::string &key)
{
    const auto found = files_.find(key);
    return found != files_.end() ? &found->second.points : nullptr;
}

void Debugger::fileLoaded(const std::string &key, const std::vector<int> *lines,
                          const std::string &why)
{
    const auto found = files_.find(key);
    if (found == files_.end())
        return;
    std::vector<Breakpoint> &points = found->second.points;
    // Only a change of verified or line counts as a move; a new message alone sends no event.
    std::vector<std::pair<bool, int>> before;
    for (const Breakpoint &point : points)
        before.emplace_back(point.verified, point.line);
    placeBreakpoints(points, lines, why);
    bool moved = false;
    for (std::size_t i = 0; i < points.size(); ++i)
        moved = moved || before[i] != std::make_pair(points[i].verified, points[i].line);
    if (moved && !replaying()) {
        JsonText json;
        json.beginObject().key("event").string("breakpoints");
        json.key("file").string(found->second.file);
        writeBreakpoints(json, points);
        json.endObject();
        event(json.text());
    }
}

// Inside a call the next line run stops. Between calls there is no line to wait for, so it stops
// on the spot and returns only when the host's stopped function has.
void Debugger::pause()
{
    if (!attached_ || stopped_ || replaying())
        return;
    if (inCall_) {
        step_ = Step::NextLine;
        return;
    }
    stop({session_, nullptr, 0, 0}, {"pause", "paused between events", {}, {}});
}

// Unlike pause(), this never stops on the spot: between calls it waits for the first line that a
// later call runs.
void Debugger::stopAtNextLine()
{
    if (!attached_)
        return;
    step_ = Step::NextLine;
    notifySession();
}

std::string Debugger::stack(std::int32_t start, std::int32_t count)
{
    if (!stopped_)
        return errorText("the application is not stopped");
    // Stopped between calls there are no frames, which is an empty answer and not an error. The
    // functions below require only a session, so they pass a place with a null thread on to it.
    if (place_.session == nullptr || place_.thread == nullptr)
        return R"({"frames":[],"total":0})";
    return place_.session->stack(place_, start, count);
}

std::string Debugger::scopes(std::int32_t frame)
{
    if (!stopped_)
        return errorText("the application is not stopped");
    if (place_.session == nullptr)
        return R"({"scopes":[]})";
    return place_.session->scopes(place_, frame);
}

std::string Debugger::variables(std::int64_t reference, std::int32_t filter, std::int32_t start,
                                std::int32_t count)
{
    if (!stopped_)
        return errorText("the application is not stopped");
    if (place_.session == nullptr)
        return errorText("no Lua application runs");
    return place_.session->variables(place_, reference, filter, start, count);
}

std::string Debugger::evaluate(std::int32_t frame, const char *expression)
{
    if (!stopped_)
        return errorText("the application is not stopped");
    if (place_.session == nullptr)
        return errorText("no Lua application runs");
    if (expression == nullptr)
        return errorText("no expression");
    return place_.session->evaluate(place_, frame, expression);
}

// Only records the wish; the replay runs from the next terminalStarts(). Until then replaying() is
// true and lines and errors are not watched. A negative line makes an error the goal, and a
// negative depth means that no previous line is recorded.
void Debugger::replay(std::int64_t call, std::int64_t line, std::int32_t depth)
{
    if (!attached_)
        return;
    replay_ = {};
    replay_.phase = Replay::Asked;
    replay_.goal = {call, line};
    replay_.depth = depth;
    step_ = Step::None;
    notifySession();
}

void Debugger::terminalStarts()
{
    // The callBegins() that follows adds one, which makes this call number 0.
    position_ = {-1, 0};
    if (replay_.phase == Replay::Asked) {
        replay_.phase = Replay::Running;
        // Hits count again from the start, as they did the first time.
        for (auto &[key, file] : files_)
            for (Breakpoint &point : file.points)
                point.hits = 0;
    }
}

bool Debugger::callBeginsWatched()
{
    // The call comes while the host's stopped function runs, so it is neither counted nor carried
    // out.
    if (stopped_)
        return false;
    if (inCall_)
        return true;
    inCall_ = true;
    ++position_.call;
    position_.line = 0;
    // Holds until linesMissed() takes it back for this call.
    linesCounted_ = true;
    if (isGoal(position_, false))
        stop({session_, nullptr, 0, 0}, {"goal", "the replay reached its goal", {}, {}});
    return true;
}

// A step over or out is tied to the thread and depth of a frame that is gone once the call has
// returned, so it becomes a stop at the next line.
void Debugger::callEndsWatched()
{
    if (stopped_)
        return;
    inCall_ = false;
    // A step whose function returned to the library stops in a later call.
    if (step_ == Step::Over || step_ == Step::Out)
        step_ = Step::NextLine;
}

void Debugger::sessionStarted(LuaDebugSession *session)
{
    session_ = session;
}

void Debugger::sessionEnded(LuaDebugSession *session)
{
    // A session that ends after a newer one has registered must not clear the newer one.
    if (session_ == session)
        session_ = nullptr;
}

// A running replay needs the lines even of a file without breakpoints, because its goal is a count
// of lines run, not a line of the source.
bool Debugger::wantsLines(bool fileHasBreakpoints) const
{
    if (!attached_)
        return false;
    if (replay_.phase != Replay::None)
        return replay_.phase == Replay::Running;
    return fileHasBreakpoints || step_ != Step::None;
}

bool Debugger::wantsErrors() const
{
    if (!attached_)
        return false;
    // A replay ignores breakOnErrors_ and looks at errors only if its goal is one.
    if (replay_.phase != Replay::None)
        return replay_.phase == Replay::Running && replay_.goal.line < 0;
    return breakOnErrors_;
}

// Goal 7, 12 is the twelfth line run in call 7; goal 7, -1 is the first error in call 7, wherever
// it happens.
bool Debugger::isGoal(Position position, bool error) const
{
    if (replay_.phase != Replay::Running)
        return false;
    if (error)
        return replay_.goal.line < 0 && replay_.goal.call == position.call;
    return position == replay_.goal;
}

void Debugger::replayLine(Position position, int depth)
{
    // Each match overwrites the one before, so at the goal the latest is left. With depth 2, lines
    // at depth 3 and deeper are passed over.
    if (replay_.depth >= 0 && depth <= replay_.depth)
        replay_.previousLine = position;
}

// For a step asked at depth 3, Over stops at depth 3 or less, so deeper calls run through and a
// return to the caller still stops. Out needs depth 2 or less. Lines of other coroutines end
// neither, while In and NextLine stop at whatever line comes next.
bool Debugger::stepStopsAt(lua_State *thread, int depth) const
{
    switch (step_) {
    case Step::None:
        return false;
    case Step::In:
    case Step::NextLine:
        return true;
    case Step::Over:
        return thread == stepThread_ && depth <= stepDepth_;
    case Step::Out:
        return thread == stepThread_ && depth < stepDepth_;
    }
    return false;
}

std::string Debugger::stopText(const Place &place, const Reason &reason) const
{
    JsonText json;
    json.beginObject().key("reason").string(reason.reason);
    json.key("description").string(reason.description);
    if (!reason.text.empty())
        json.key("text").string(reason.text);
    if (!reason.breakpoints.empty()) {
        json.key("breakpoints").beginArray();
        for (const auto &[file, index] : reason.breakpoints)
            json.beginObject().key("file").string(file).key("index").number(index).endObject();
        json.endArray();
    }
    // Between calls the position is the start of the coming call: after call 4 it is 5, 0. Line -1
    // tells the host that the lines of this call were not all counted.
    Position at = position_;
    if (place.thread == nullptr)
        at = inCall_ ? Position{position_.call, 0} : Position{position_.call + 1, 0};
    else if (!linesCounted_)
        at.line = -1;
    json.key("position").pair(at.call, at.line);
    json.key("depth").number(place.depth);
    if (reason.reason == "goal") {
        const auto write = [&json](const char *name, const std::optional<Position> &position) {
            json.key(name);
            if (position)
                json.pair(position->call, position->line);
            else
                json.null();
        };
        write("previousLine", replay_.previousLine);
        write("previousBreakpoint", replay_.previousBreakpoint);
    }
    json.endObject();
    return json.take();
}

bool Debugger::stop(const Place &place, const Reason &reason)
{
    if (!attached_ || stopped_)
        return false;
    // Must come before replay_ is cleared, since a goal's text takes the previous line and
    // breakpoint from it.
    const std::string text = stopText(place, reason);
    if (reason.reason == "goal")
        replay_ = {}; // reached: everything as usual from here
    // Whatever the cause of the stop, a pending step ends with it.
    step_ = Step::None;
    stopped_ = true;
    watching_ = true;
    place_ = place;
    if (place.session != nullptr)
        place.session->stopBegins();
    // The host can call back into the debugger from here, so stopped_ and place_ have to be set
    // before, and what it may have changed is looked at again after.
    const int action = host_.stopped(host_.context, text.c_str());
    stopped_ = false;
    watching_ = attached_;
    place_ = {};
    // The host may have detached, or asked for a replay, while the application waited.
    if (attached_ && replay_.phase == Replay::None) {
        switch (action) {
        case EMUL_DEBUG_STEP_IN:
            step_ = Step::In;
            break;
        case EMUL_DEBUG_STEP_OVER:
            step_ = Step::Over;
            break;
        case EMUL_DEBUG_STEP_OUT:
            step_ = Step::Out;
            break;
        default:
            step_ = Step::None;
            break;
        }
        // Between calls there is no frame to step in: the next line run stops.
        if (step_ != Step::None && place.thread == nullptr)
            step_ = Step::NextLine;
        // Over and Out are measured from the frame stopped in, taken from place because place_ is
        // already cleared.
        stepThread_ = place.thread;
        stepDepth_ = place.depth;
    }
    if (place.session != nullptr)
        place.session->stopEnds(place.thread);
    // If another session is registered than the one that stopped, it has to hear of the new step
    // too.
    if (place.session != session_)
        notifySession();
    return true;
}

void Debugger::output(const char *category, std::string_view text, const std::string &file,
                      int line)
{
    if (!attached_ || replaying())
        return;
    JsonText json;
    json.beginObject().key("event").string("output").key("category").string(category);
    // The line end is added here, so callers pass the text without one.
    json.key("output").string(std::string(text) + "\n");
    if (!file.empty())
        json.key("file").string(file);
    if (line > 0)
        json.key("line").number(line);
    json.endObject();
    event(json.text());
}

void Debugger::event(const std::string &text)
{
    // The event function is optional, unlike stopped, without which attach() takes no host.
    if (attached_ && host_.event != nullptr)
        host_.event(host_.context, text.c_str());
}

void Debugger::notifySession()
{
    if (session_ != nullptr)
        session_->breakpointsChanged();
}

void Debugger::reset()
{
    // Goes first, because it works out watching_ from stopped_; the fields below are those that
    // detaching leaves alone. session_ stays, as it is the session's to clear through
    // sessionEnded().
    attach(nullptr);
    position_ = {};
    linesCounted_ = false;
    inCall_ = false;
    stopped_ = false;
    watching_ = false;
    place_ = {};
}

} // namespace emul
