// The six C functions of em_dll.h on the one terminal instance, the clock extension of
// em_clock.h, the coverage extension of em_coverage.h, the application check of em_check.h,
// the next-due extension of em_nextdue.h and the debugging extension of em_debug.h.
#include "tavrik/em_check.h"
#include "tavrik/em_clock.h"
#include "tavrik/em_coverage.h"
#include "tavrik/em_debug.h"
#include "tavrik/em_dll.h"
#include "tavrik/em_nextdue.h"

#include "applicationload.h"
#include "clock.h"
#include "coverage.h"
#include "debugger.h"

#include "instance.h"
#include "version.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace
{

// Nothing may unwind into the C caller; only running out of memory can throw here, and
// then the call has no effect beyond what it had done so far.
template <typename Call>
void guarded(Call &&call) noexcept
{
    try {
        call();
    } catch (...) {
    }
}

// One library call that runs the terminal: counted for the debugger's positions, and nothing
// at all while the debugger has the application stopped (a call from the host then).
template <typename Call>
void terminalCall(Call &&call) noexcept
{
    emul::Debugger &debugger = emul::debugger();
    if (!debugger.callBegins())
        return;
    guarded(std::forward<Call>(call));
    debugger.callEnds();
}

// The text a debugger function returns: kept until the next call of one.
const char *debuggerReply(std::string text)
{
    static std::string reply;
    reply = std::move(text);
    return reply.c_str();
}

template <typename Call>
const char *debuggerText(Call &&call) noexcept
{
    try {
        return debuggerReply(call());
    } catch (...) {
        return "{\"error\":\"not enough memory in the program running the terminal\"}";
    }
}

void copyText(char *out, std::size_t size, std::string_view text)
{
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

} // namespace

extern "C" {

EMUL_API void InitEmulator(int32_t mode)
{
    static_cast<void>(mode); // there is only mode 0; any value starts the same way
    if (emul::debugger().stopped())
        return;
    emul::debugger().terminalStarts();
    terminalCall([] { emul::instance().start(); });
}

EMUL_API void GetEmulVersion(char *version, char *info)
{
    static_assert(emul::FirmwareVersion.size() < EMUL_VERSION_SIZE);
    static_assert(emul::VersionInfo.size() < EMUL_INFO_SIZE);
    if (version != nullptr)
        copyText(version, EMUL_VERSION_SIZE, emul::FirmwareVersion);
    if (info != nullptr)
        copyText(info, EMUL_INFO_SIZE, emul::VersionInfo);
}

EMUL_API void GetTerminalData(char *line0, char *line1, char *line2, char *line3, int32_t *column,
                              int32_t *row, int32_t *status, char *com1, char *com2, char *internal)
{
    terminalCall([&] {
        emul::instance().snapshot(line0, line1, line2, line3, column, row, status, com1, com2,
                                  internal);
    });
}

EMUL_API void TerminalKeyPress(const char *key)
{
    terminalCall([&] { emul::instance().key(key); });
}

EMUL_API void SetPinState(int32_t mask)
{
    terminalCall([&] { emul::instance().setInputs(mask); });
}

EMUL_API void DataSendToPort(int32_t port, const char *text)
{
    terminalCall([&] { emul::instance().receive(port, text); });
}

EMUL_API void EmulSetClock(int64_t unixMilliseconds)
{
    emul::setDrivenTime(unixMilliseconds);
}

EMUL_API void EmulStartCoverage(void)
{
    emul::coverageStore().start();
}

EMUL_API int64_t EmulReadCoverage(char *buffer, int64_t size)
{
    int64_t length = -1;
    guarded([&] {
        const std::string text = emul::coverageStore().text();
        length = static_cast<int64_t>(text.size());
        if (buffer != nullptr && size > length) {
            std::memcpy(buffer, text.data(), text.size());
            buffer[text.size()] = '\0';
        }
    });
    return length;
}

EMUL_API int32_t EmulCheckApplication(const char *path, char *message, int32_t size)
{
    int32_t loads = 0;
    guarded([&] {
        const std::optional<std::string> problem =
            emul::applicationLoadProblem(path != nullptr ? path : "");
        loads = problem ? 0 : 1;
        if (message != nullptr && size > 0)
            copyText(message, static_cast<std::size_t>(size), problem.value_or(std::string()));
    });
    return loads;
}

EMUL_API int64_t EmulNextDue(void)
{
    // Due at once unless the terminal can tell: a caller that then ticks misses nothing.
    int64_t until = 0;
    guarded([&] { until = emul::instance().untilDue(); });
    return until;
}

} // extern "C"

namespace
{

void debugAttach(const EmulDebugHost *host)
{
    guarded([&] { emul::debugger().attach(host); });
}

const char *debugSetBreakpoints(const char *file, const EmulDebugBreakpoint *points, int32_t count)
{
    return debuggerText([&] { return emul::debugger().setBreakpoints(file, points, count); });
}

void debugBreakOnErrors(int32_t on)
{
    emul::debugger().breakOnErrors(on != 0);
}

void debugPause()
{
    guarded([] { emul::debugger().pause(); });
}

void debugStopAtNextLine()
{
    emul::debugger().stopAtNextLine();
}

const char *debugStack(int32_t start, int32_t count)
{
    return debuggerText([&] { return emul::debugger().stack(start, count); });
}

const char *debugScopes(int32_t frame)
{
    return debuggerText([&] { return emul::debugger().scopes(frame); });
}

const char *debugVariables(int64_t reference, int32_t filter, int32_t start, int32_t count)
{
    return debuggerText(
        [&] { return emul::debugger().variables(reference, filter, start, count); });
}

const char *debugEvaluate(int32_t frame, const char *expression)
{
    return debuggerText([&] { return emul::debugger().evaluate(frame, expression); });
}

void debugReplay(int64_t call, int64_t line, int32_t depth)
{
    emul::debugger().replay(call, line, depth);
}

constexpr EmulDebugger Debugger{EMUL_DEBUGGER_VERSION, &debugAttach, &debugSetBreakpoints,
                                &debugBreakOnErrors,   &debugPause,  &debugStopAtNextLine,
                                &debugStack,           &debugScopes, &debugVariables,
                                &debugEvaluate,        &debugReplay};

} // namespace

extern "C" EMUL_API const EmulDebugger *EmulGetDebugger(int32_t version)
{
    return version == EMUL_DEBUGGER_VERSION ? &Debugger : nullptr;
}
