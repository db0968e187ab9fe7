// The library's debugger behind the debugging extension (em_debug.h): the host a program
// attached, the breakpoints of each file, the step or pause asked for, the count of library
// calls and of the lines run in each (a position), a replay's goal, and the stop itself: the
// host's stopped function called from inside a library call while the application waits. What
// is Lua (the lines, frames, values) is the running application's LuaDebugSession's; this part
// knows none of it.
#ifndef EMUL_DEBUGGER_H
#define EMUL_DEBUGGER_H

#include "breakpoints.h"
#include "tavrik/em_debug.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct lua_State;

namespace emul
{

class LuaDebugSession;

// A moment of a run: the library call (0 is InitEmulator's) and the line within it (from 1;
// 0 before the first).
struct Position {
    std::int64_t call = 0;
    std::int64_t line = 0;
    bool operator==(const Position &) const = default;
};

class Debugger
{
public:
    enum class Step { None, In, Over, Out, NextLine };

    // ---- What the extension's functions do (see em_debug.h) ----------------------------
    void attach(const EmulDebugHost *host);
    bool attached() const { return attached_; }
    std::string setBreakpoints(const char *file, const EmulDebugBreakpoint *points,
                               std::int32_t count);
    void breakOnErrors(bool on) { breakOnErrors_ = on; }
    void pause();
    void stopAtNextLine();
    std::string stack(std::int32_t start, std::int32_t count);
    std::string scopes(std::int32_t frame);
    std::string variables(std::int64_t reference, std::int32_t filter, std::int32_t start,
                          std::int32_t count);
    std::string evaluate(std::int32_t frame, const char *expression);
    void replay(std::int64_t call, std::int64_t line, std::int32_t depth);

    // ---- The library's calls -----------------------------------------------------------
    // InitEmulator begins (before callBegins): its call is number 0; a replay asked for
    // starts now.
    void terminalStarts();
    // A library call begins; false when the application is stopped (the call must do nothing).
    // Inline, and one test without a debugger: every call of the six functions passes here.
    bool callBegins() { return !watching_ || callBeginsWatched(); }
    void callEnds()
    {
        if (watching_)
            callEndsWatched();
    }

    // ---- What the running application's session asks and tells --------------------------
    void sessionStarted(LuaDebugSession *session);
    void sessionEnded(LuaDebugSession *session);
    // Whether the session's file's lines are to be watched now: it has breakpoints, a step or
    // pause is asked for, or a replay counts them.
    bool wantsLines(bool fileHasBreakpoints) const;
    bool wantsErrors() const;
    // The lines of this call are not all counted (the hook went without them for a while).
    void linesMissed() { linesCounted_ = false; }
    // The session saw a line run: the position moves on.
    Position lineRun()
    {
        ++position_.line;
        return position_;
    }
    Position position() const { return position_; }
    bool linesCounted() const { return linesCounted_; }
    // Nothing stops and nothing is shown: a replay is asked for, or runs to its goal.
    bool replaying() const { return replay_.phase != Replay::None; }
    bool replayRuns() const { return replay_.phase == Replay::Running; }
    // While a replay runs: whether position is its goal; a line before it, at depth, and a
    // breakpoint that would have stopped there.
    bool isGoal(Position position, bool error) const;
    void replayLine(Position position, int depth);
    void replayBreakpoint(Position position) { replay_.previousBreakpoint = position; }
    // Whether the step asked for stops at a line of thread at depth.
    bool stepStopsAt(lua_State *thread, int depth) const;
    Step step() const { return step_; }

    // A file's breakpoints, by its key (pathKey); null for none.
    std::vector<Breakpoint> *breakpointsOf(const std::string &key);
    // The session's file has a new text: its breakpoints are placed on it again, and an event
    // tells the host when that moved any.
    void fileLoaded(const std::string &key, const std::vector<int> *lines, const std::string &why);

    // Where the stop is: the session whose state is stopped (null: no Lua application), the
    // thread (null: between calls), the level of its innermost frame of the application's,
    // and its depth.
    struct Place {
        LuaDebugSession *session = nullptr;
        lua_State *thread = nullptr;
        int level = 0;
        int depth = 0;
    };
    // What stopped it, for the stop text.
    struct Reason {
        std::string reason;
        std::string description;
        std::string text;                                     // an error's
        std::vector<std::pair<std::string, int>> breakpoints; // hit ones: file, index
    };
    // Stops here: the host's stopped function runs while the application waits; then the step
    // it asked for is set. False when no host is attached (nothing stopped).
    bool stop(const Place &place, const Reason &reason);
    bool stopped() const { return stopped_; }
    const Place &place() const { return place_; }

    // A line for the host's console (print, a log point, an application error), unless a
    // replay runs. file empty, line 0: where is not known.
    void output(const char *category, std::string_view text, const std::string &file, int line);

    // Back to the state before the first attach (for tests).
    void reset();

private:
    struct FileBreakpoints {
        std::string file; // as the host named it
        std::vector<Breakpoint> points;
    };
    struct Replay {
        enum Phase { None, Asked, Running };
        Phase phase = None;
        Position goal;
        int depth = -1;
        std::optional<Position> previousLine;
        std::optional<Position> previousBreakpoint;
    };

    void event(const std::string &text);
    void notifySession();
    bool callBeginsWatched();
    void callEndsWatched();
    std::string stopText(const Place &place, const Reason &reason) const;

    EmulDebugHost host_{};
    bool attached_ = false;
    // A host is attached or the application is stopped: calls are counted and looked at.
    bool watching_ = false;
    bool breakOnErrors_ = false;
    std::map<std::string, FileBreakpoints> files_; // by pathKey
    LuaDebugSession *session_ = nullptr;

    Step step_ = Step::None;
    lua_State *stepThread_ = nullptr;
    int stepDepth_ = 0;

    Position position_;
    bool linesCounted_ = false;
    bool inCall_ = false;
    Replay replay_;

    bool stopped_ = false;
    Place place_;
};

// The library's one debugger.
extern Debugger theDebugger;
inline Debugger &debugger()
{
    return theDebugger;
}

} // namespace emul

#endif // EMUL_DEBUGGER_H
