// The six C functions of em_dll.h on the one terminal instance, the clock extension of
// em_clock.h, the coverage extension of em_coverage.h, the application check of em_check.h and
// the next-due extension of em_nextdue.h.
#include "tavrik/em_check.h"
#include "tavrik/em_clock.h"
#include "tavrik/em_coverage.h"
#include "tavrik/em_dll.h"
#include "tavrik/em_nextdue.h"

#include "applicationload.h"
#include "clock.h"
#include "coverage.h"

#include "instance.h"
#include "version.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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
    guarded([] { emul::instance().start(); });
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
    guarded([&] {
        emul::instance().snapshot(line0, line1, line2, line3, column, row, status, com1, com2,
                                  internal);
    });
}

EMUL_API void TerminalKeyPress(const char *key)
{
    guarded([&] { emul::instance().key(key); });
}

EMUL_API void SetPinState(int32_t mask)
{
    guarded([&] { emul::instance().setInputs(mask); });
}

EMUL_API void DataSendToPort(int32_t port, const char *text)
{
    guarded([&] { emul::instance().receive(port, text); });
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
