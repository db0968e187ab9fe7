// The debugger in one Lua application: the sandbox's hook hands it each line run (while the
// debugger wants lines) and each error that ends a call (while it watches them); it decides
// whether the application stops there (a breakpoint with its condition and hit count, a log
// point, a step, a replay's goal) and, while it is stopped, reads its frames, scopes and
// values and evaluates expressions in it. Every touch of the Lua state while stopped runs
// protected, so that nothing the host asks can raise an error into the application.
#ifndef EMUL_LUADEBUG_H
#define EMUL_LUADEBUG_H

#include "debugger.h"
#include "luasandbox.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emul
{

class LuaDebugSession final : public LuaLineObserver
{
public:
    // For the application's file at path (absolute), running in sandbox.
    LuaDebugSession(LuaSandbox &sandbox, std::string path);
    ~LuaDebugSession() override;

    LuaDebugSession(const LuaDebugSession &) = delete;
    LuaDebugSession &operator=(const LuaDebugSession &) = delete;

    // The application's file was loaded from source into the function on top of the stack
    // (left there), before its main chunk runs.
    void chunkLoaded(lua_State *L, std::string_view source);
    // The state is closing.
    void stateClosed();
    // The application stopped with an error (shown to the host).
    void applicationFailed(const std::string &message);
    // print wrote a line (UTF-8), called from print with L its thread.
    void printed(lua_State *L, std::string_view text);

    const std::string &path() const { return path_; }
    const std::string &key() const { return key_; }
    // The lines of the loaded text that have code; null before a text is loaded.
    const std::vector<int> *codeLines();

    // The debugger's breakpoints changed, or it attached or detached.
    void breakpointsChanged();
    // A stop begins or ends here: the call's time stands still in between; references made
    // while stopped go at the end.
    void stopBegins();
    void stopEnds(lua_State *thread);

    // While stopped at place (see em_debug.h for the texts).
    std::string stack(const Debugger::Place &place, std::int32_t start, std::int32_t count);
    std::string scopes(const Debugger::Place &place, std::int32_t frame);
    std::string variables(const Debugger::Place &place, std::int64_t reference, std::int32_t filter,
                          std::int32_t start, std::int32_t count);
    std::string evaluate(const Debugger::Place &place, std::int32_t frame,
                         std::string_view expression);

    // LuaLineObserver
    void lineRun(lua_State *L, lua_Debug *event) override;
    void functionEntered(lua_State *L, lua_Debug *event) override;
    // Every chunk's lines are the debugger's: a load() changes nothing here.
    void otherChunksLoaded() override {}
    int hookMask() const override;
    bool watchesErrors() const override;
    void errorRaised(lua_State *L) override;

private:
    // A frame of a stopped thread (or of the main thread below a coroutine).
    struct Frame {
        lua_State *thread = nullptr;
        int level = 0;
    };
    // What a reference stands for: a value kept in the registry, or a frame's scope.
    struct Reference {
        enum Kind { Value, Locals, Upvalues, Globals };
        Kind kind = Value;
        int frame = -1;
    };
    // A protected piece of work on the state: the function runs inside lua_pcall on thread.
    struct Work;

    bool inFile(lua_State *L, lua_Debug *event) const;
    int depthOf(lua_State *L) const;
    // The breakpoints at this line that stop, after conditions, hit counts and log points
    // (log messages written unless quiet); their indexes in the file's list.
    std::vector<int> hitsAt(lua_State *L, int line, bool quiet);
    // Evaluates an expression at the running line (level 0 of L) for a breakpoint; the
    // result's truth, or its display text (asText); null on an error (*error set).
    std::optional<std::string> evaluateHere(lua_State *L, const std::string &expression,
                                            bool asText, std::string *error);
    // Inside protected work on W: compiles the text in the scope of a frame (thread and level,
    // none without hasFrame) and runs it aside, under budgets of its own (and a time of its
    // own with ownTime); its results left on W (*results of them), or the error.
    std::optional<std::string> runExpression(lua_State *W, lua_State *thread, int level,
                                             bool hasFrame, std::string_view text, bool ownTime,
                                             int *results);
    void stopAt(lua_State *L, int level, int depth, Debugger::Reason reason);
    void rebuildLineTable();
    void collectFrames(const Debugger::Place &place);
    std::string functionName(int first, int last);
    // Runs work protected on the place's thread (or the main state between calls); false
    // with *error set when it raised.
    bool protect(const Debugger::Place &place, Work &work, std::string *error);
    std::int64_t keep(lua_State *L, int index);
    std::int64_t scopeReference(Reference::Kind kind, int frame);

    LuaSandbox &sandbox_;
    const std::string path_;
    const std::string key_;
    std::string source_;          // the loaded text
    const char *chunk_ = nullptr; // the loaded chunk's source name, as Lua holds it
    std::vector<int> codeLines_;
    bool hasLines_ = false;
    // By line: whether a verified breakpoint stops there (empty: none in the file).
    std::vector<char> breakpointLines_;
    std::map<std::pair<int, int>, std::string> functionNames_;

    // While stopped.
    std::vector<Frame> frames_;
    bool framesKnown_ = false;
    std::vector<Reference> references_;
};

} // namespace emul

#endif // EMUL_LUADEBUG_H
