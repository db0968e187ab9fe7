// Preloaded into the program for the long run (LD_PRELOAD, Linux only): passes every
// snapshot on to the real library and counts what the panel will append to its logs, so that
// the run can tell the logs' own growth from the rest of the memory. With TAVRIK_LOGCOUNT set,
// it rewrites that file about twice a second: "<snapshots> <bytes> <lines>", where bytes are
// the texts plus the CR LF the panel adds to each, and lines are the log lines they make.
#include "tavrik/em_dll.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace
{

using GetTerminalDataFn = void (*)(char *, char *, char *, char *, int32_t *, int32_t *, int32_t *,
                                   char *, char *, char *);

unsigned long long snapshots = 0;
unsigned long long bytes = 0;
unsigned long long lines = 0;
std::chrono::steady_clock::time_point lastWrite;

void count(const char *buffer)
{
    if (buffer == nullptr || buffer[0] == 0)
        return;
    const void *nul = std::memchr(buffer, 0, EMUL_PORT_BUF_SIZE);
    const std::size_t n =
        nul ? std::size_t(static_cast<const char *>(nul) - buffer) : EMUL_PORT_BUF_SIZE;
    bytes += n + 2;
    // The log starts a line at every LF, every CR not followed by LF, and after the text.
    lines += 1;
    for (std::size_t i = 0; i < n; ++i)
        if (buffer[i] == '\n' || (buffer[i] == '\r' && (i + 1 == n || buffer[i + 1] != '\n')))
            ++lines;
}

void publish()
{
    const char *path = std::getenv("TAVRIK_LOGCOUNT");
    if (path == nullptr)
        return;
    const std::string temporary = std::string(path) + ".tmp";
    if (std::FILE *f = std::fopen(temporary.c_str(), "w")) {
        std::fprintf(f, "%llu %llu %llu\n", snapshots, bytes, lines);
        std::fclose(f);
        std::rename(temporary.c_str(), path);
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) void
GetTerminalData(char *line0, char *line1, char *line2, char *line3, int32_t *column, int32_t *row,
                int32_t *status, char *com1, char *com2, char *internal)
{
    static const auto real =
        reinterpret_cast<GetTerminalDataFn>(dlsym(RTLD_NEXT, "GetTerminalData"));
    if (real == nullptr)
        std::abort(); // preloaded into something that has no library behind it
    real(line0, line1, line2, line3, column, row, status, com1, com2, internal);
    ++snapshots;
    count(com1);
    count(com2);
    count(internal);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastWrite > std::chrono::milliseconds(500)) {
        lastWrite = now;
        publish();
    }
}

// The last counts, when the program ends normally.
__attribute__((destructor)) static void publishAtExit()
{
    publish();
}
