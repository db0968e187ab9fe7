// An optional extension of the emulator library, beside the six functions of em_dll.h: a
// debugger for the terminal's Lua application. A program looks it up by name when it starts
// (EmulGetDebugger) and offers debugging only when the library has it. The application itself
// never sees it: everything happens outside its sandbox.
//
// One thread, as for the six functions. A program attaches a host: two functions the library
// calls back. When the application stops (a breakpoint, a step, a pause, an error), the
// library calls the host's stopped function from inside the library call that runs the
// application; the application waits there, its call's time budget not counting, until the
// host returns how it goes on. While stopped, the host may call the debugger's functions (stack,
// scopes, variables, evaluate, setBreakpoints, ...) but none of the six functions: a call of
// one of them while stopped does nothing (GetTerminalData writes nothing).
//
// Texts the library hands over are NUL-terminated UTF-8 JSON objects (bytes of the
// application's strings that are not UTF-8 written as \u00XX of their byte value). A text a
// function returns belongs to the library and stays valid until the next call of a debugger
// function.
//
// The library counts its calls (InitEmulator is call 0 of each start; every call of the five
// others after it counts one) and the lines the application runs within a call (from 1; 0 is
// the start of the call, before any line): a stop's "position" [call, line] names the same
// moment in every run that hands the library the same calls, which is what replay() uses to
// take a run back.
//
// The stop text:
//   {"reason": "breakpoint" | "step" | "pause" | "error" | "goal",
//    "description": "...",            what stopped it, for a person
//    "text": "...",                   (error) the error's message
//    "breakpoints": [{"file": "...", "index": N}],  (breakpoint) the hit ones, by their index
//                                     in the file's last setBreakpoints
//    "position": [CALL, LINE],        LINE -1: an error stop in a call whose lines were not
//                                     counted (no breakpoint in the file, no step)
//    "depth": N,                      frames of the running thread (0 between calls)
//    "previousLine": [C, L] | null,   (goal, replays asked with a depth) the last line run
//                                     before the goal at that depth or less
//    "previousBreakpoint": [C, L] | null} (goal) the last breakpoint stop before the goal
//
// The event texts:
//   {"event": "output", "category": "stdout" | "console" | "stderr", "output": "...\n",
//    "file": "...", "line": N}        print (stdout), a log point (console), an application
//                                     error (stderr); file and line where known
//   {"event": "breakpoints", "file": "...", "breakpoints": [...]}   a file's breakpoints
//                                     checked again on a new text (a live reload), each as
//                                     setBreakpoints gives it
#ifndef EM_DEBUG_H
#define EM_DEBUG_H

#include "em_dll.h"

// The exported name, for GetProcAddress and dlsym.
#define EMUL_GET_DEBUGGER_NAME "EmulGetDebugger"
// The version of EmulDebugger this header describes.
#define EMUL_DEBUGGER_VERSION 1

// How the application goes on after a stop (what the host's stopped function returns).
#define EMUL_DEBUG_CONTINUE 0  // until the next breakpoint
#define EMUL_DEBUG_STEP_IN 1   // until the next line run, in whatever function
#define EMUL_DEBUG_STEP_OVER 2 // until the next line of this function or one it returns to
#define EMUL_DEBUG_STEP_OUT 3  // until a line of a function this one returns to
// A step that leaves the library call (an event function or a timer returning to the library)
// stops at the next line the application runs, in a later call.

// The filters of variables().
#define EMUL_DEBUG_ALL 0
#define EMUL_DEBUG_INDEXED 1 // a table's 1..#t
#define EMUL_DEBUG_NAMED 2   // its other keys

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EmulDebugHost {
    void *context; // handed back to both functions
    // The application stopped (the stop text above); returns one of EMUL_DEBUG_CONTINUE ...
    // EMUL_DEBUG_STEP_OUT when it is to go on. Called from inside a library call.
    int32_t (*stopped)(void *context, const char *stop);
    // Something to show (the event texts above). Called from inside a library call.
    void (*event)(void *context, const char *event);
} EmulDebugHost;

// A line breakpoint; each text NULL or empty for none. A hit condition: "N" or "==N" (the
// N-th hit only), ">N", ">=N", "<N", "<=N", "%N" (every N-th); hits count only while the
// condition holds. A log message makes it a log point: it never stops, and writes the message
// with each {expression} replaced by its value.
typedef struct EmulDebugBreakpoint {
    int32_t line; // from 1
    const char *condition;
    const char *hitCondition;
    const char *logMessage;
} EmulDebugBreakpoint;

typedef struct EmulDebugger {
    int32_t version; // EMUL_DEBUGGER_VERSION

    // Attaches the host (copied), or detaches with NULL: breakpoints, the error filter and any
    // step or pause are dropped, and the application runs as without a debugger.
    void (*attach)(const EmulDebugHost *host);

    // Replaces the breakpoints of a file (its path; matched to the application's file once
    // both are made absolute). Each is checked against the file's text: a line without code
    // moves to the next line that has some. Returns
    //   {"breakpoints": [{"verified": true, "line": N} | {"verified": false, "message": "..."}]}
    // in the order given. Kept across restarts and new texts of the file (checked again).
    const char *(*setBreakpoints)(const char *file, const EmulDebugBreakpoint *breakpoints,
                                  int32_t count);
    // Whether an error that ends the application (one its own pcall does not catch) stops
    // where it is raised, with its stack, before the application stops; 0 or 1.
    void (*breakOnErrors)(int32_t on);
    // Stops the application: at once when called between library calls (the stopped function
    // is called before this returns, with no frames), otherwise at the next line it runs.
    void (*pause)(void);
    // Stops at the next line the application runs, whenever that is (reason "step").
    void (*stopAtNextLine)(void);

    // While stopped: the frames of the stopped thread, innermost first, from start, at most
    // count (a negative count: all, up to 1000).
    //   {"frames": [{"name": "...", "file": "..." | null, "line": N, "kind": "lua" | "main"
    //                | "c"}], "total": N}
    const char *(*stack)(int32_t start, int32_t count);
    // While stopped: the scopes of a frame (by its index in stack()).
    //   {"scopes": [{"name": "Locals" | "Upvalues" | "Globals", "reference": R,
    //                "named": N, "expensive": false}]}
    // Globals are the application's own: names the sandbox did not give it, or gave it and the
    // application changed.
    const char *(*scopes)(int32_t frame);
    // While stopped: the variables behind a reference (a scope's, or a value's), a page of them
    // (start from 0; count <= 0: up to 1000).
    //   {"variables": [{"name": "...", "value": "...", "type": "...", "reference": R,
    //                   "indexed": N, "named": N}], "total": N}
    // A reference is 0 for a value without parts; references hold until the application goes
    // on. Tables list 1..#t first, then their other keys in a stable order, then their
    // metatable. No metamethod runs.
    const char *(*variables)(int64_t reference, int32_t filter, int32_t start, int32_t count);
    // While stopped: evaluates an expression (or, when it is not one, runs statements) in the
    // frame's scope (its locals, upvalues, then the globals), in the application's sandbox
    // under the application's own instruction, time and memory budgets. Assignments set
    // globals.
    //   {"result": "...", "type": "...", "reference": R} | {"error": "..."}
    const char *(*evaluate)(int32_t frame, const char *expression);

    // Replays to a position: from the next InitEmulator on (the rest of this call included)
    // nothing stops and no event comes, but the stop at the goal [call, line] (reason "goal",
    // line 0: the start of that call; line -1: the error stop in that call). Breakpoints count
    // their hits as before; the goal stop tells the last line run before it at depth or less
    // (depth < 0: not asked) and the last breakpoint that would have stopped. Everything is
    // as usual after the goal.
    void (*replay)(int64_t call, int64_t line, int32_t depth);
} EmulDebugger;

typedef const EmulDebugger *(*EmulGetDebuggerFunction)(int32_t version);

// The debugger of this version, or NULL when the library does not have that version.
EMUL_API const EmulDebugger *EmulGetDebugger(int32_t version);

#ifdef __cplusplus
}
#endif

#endif // EM_DEBUG_H
