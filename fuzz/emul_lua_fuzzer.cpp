// Runs any Lua script as the terminal's application and drives it with a sequence of calls,
// checking that nothing a script does can break the library: every call returns within its
// time budget (100 ms of CPU; more than CallCpuLimit fails the input at once, and libFuzzer's
// timeout catches a call that never returns), memory stays bounded, and
// every snapshot keeps its promises: 20 displayable characters per line, the cursor on the
// display, only the status bits there are, and, once the application has failed, the error
// screen (line 0 "APPLICATION ERROR", offline) until the next start.
//
// A script whose first byte is odd runs with its lines counted (coverage): then, at the end,
// every counted line and function must lie within the script.
//
// Input: the script, a NUL byte, then the calls, one byte each choosing what comes next
// (see the switch below); past the end of the input every read gives zeros.
#include "clock.h"
#include "coverage.h"
#include "fuzzinput.h"
#include "luaapp.h"
#include "tavrik/em_dll.h"
#include "terminal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <time.h>
#include <unistd.h>

namespace
{

// The CPU time one library call may take here: the application's budget (100 ms) and what the
// sanitizers and the last library function in C add to it, with a wide margin.
constexpr double CallCpuLimit = 1.0; // seconds

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char *what, std::string_view detail = {})
{
    std::fprintf(stderr, "PROMISE BROKEN: %s [%.*s]\n", what,
                 static_cast<int>(std::min<std::size_t>(detail.size(), 300)), detail.data());
    std::abort();
}

std::string &scriptFolder()
{
    static std::string folder;
    return folder;
}

const std::filesystem::path &scriptPath()
{
    static const std::filesystem::path path = [] {
        std::string dir =
            (std::filesystem::temp_directory_path() / "emul-lua-fuzz-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr)
            fail("no temporary folder");
        // Removed when the fuzzer exits (libFuzzer ends a timed run with exit()); the folder's
        // name is constructed before the handler is registered, so it outlives the handler.
        scriptFolder() = dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scriptFolder(), ignored);
        });
        return std::filesystem::path(dir) / "app.lua";
    }();
    return path;
}

struct Run {
    std::int64_t monotonic = 1'000'000;
    emul::LocalTime wall{2024, 6, 11, 12, 0, 0};
    bool failed = false;

    void check(emul::Terminal &terminal)
    {
        char lines[4][EMUL_LINE_SIZE];
        char ports[3][EMUL_PORT_BUF_SIZE];
        std::int32_t column = -1, row = -1, status = -1;
        terminal.snapshot(lines[0], lines[1], lines[2], lines[3], &column, &row, &status, ports[0],
                          ports[1], ports[2]);
        for (auto &line : lines) {
            if (std::strlen(line) != 20)
                fail("display line is not 20 characters", line);
            for (int i = 0; i < 20; ++i)
                if (static_cast<unsigned char>(line[i]) < 32 || line[i] == 127)
                    fail("control character on the display", line);
        }
        if (row < 0 || row > 3 || column < 0 || column > 19)
            fail("cursor outside the display");
        if (status < 0 || status > 0xFF)
            fail("status bits that do not exist");
        const std::string_view trace(ports[2]);
        for (std::size_t at = 0; (at = trace.find("APP ERROR ", at)) != std::string_view::npos;
             ++at)
            if (at == 0 || trace.substr(at - 2, 2) == "\r\n")
                failed = true;
        if (failed) {
            if (std::string_view(lines[0]) != "APPLICATION ERROR   ")
                fail("a failed application without the error screen", lines[0]);
            if (status & 0x01)
                fail("a failed application left the terminal online");
        }
    }
};

// The store's text against the script: each record's lines within the script's.
void checkCoverage(const emul::CoverageStore &store, std::string_view script)
{
    // Lines as Lua counts them: a break is \n, \r, \r\n or \n\r.
    long lines = 1;
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] != '\n' && script[i] != '\r')
            continue;
        ++lines;
        if (i + 1 < script.size() && (script[i + 1] == '\n' || script[i + 1] == '\r') &&
            script[i + 1] != script[i])
            ++i;
    }
    std::istringstream text(store.text());
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        std::string kind;
        long number = 0, last = 0;
        fields >> kind;
        if (kind == "line" && (!(fields >> number) || number < 1 || number > lines))
            fail("a counted line that is not the script's", line);
        if (kind == "function" && (!(fields >> number >> last) || number < 0 || last > lines))
            fail("a function that is not the script's", line);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto *nul = static_cast<const std::uint8_t *>(std::memchr(data, 0, size));
    const std::size_t scriptSize = nul ? static_cast<std::size_t>(nul - data) : size;
    {
        std::ofstream file(scriptPath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(scriptSize));
    }
    Input in(data + scriptSize + (nul ? 1 : 0), size - scriptSize - (nul ? 1 : 0));
    Run run;
    emul::setClockSource(
        {[&run] { return emul::MonoTime(run.monotonic); }, [&run] { return run.wall; }});
    // Small limits keep each input quick; the sandbox holds the same way at any size.
    emul::LuaLimits limits;
    limits.memory = 8u << 20;
    limits.instructions = 200'000;
    limits.timers = 200;
    emul::CoverageStore coverage;
    const bool counted = scriptSize > 0 && (data[0] & 1) != 0;
    emul::Terminal terminal([&limits, &coverage, counted](emul::Hardware &hw) {
        return emul::makeLuaApplication(hw, scriptPath().string(), limits,
                                        counted ? &coverage : nullptr);
    });
    double callStart = threadCpuSeconds();
    const auto timed = [&callStart](const char *what) {
        const double used = threadCpuSeconds() - callStart;
        if (used > CallCpuLimit)
            fail("a library call ran past its time budget",
                 std::string(what) + " took " + std::to_string(used) + " s of CPU");
        callStart = threadCpuSeconds();
    };
    terminal.start();
    timed("the start");
    run.check(terminal);
    timed("a snapshot");

    for (int calls = 0; !in.empty() && calls < 300; ++calls) {
        switch (in.byte() % 8) {
        case 0: {
            const char key[2] = {static_cast<char>(in.byte()), '\0'};
            terminal.key(key);
            break;
        }
        case 1: {
            const int port = in.byte() % 3;
            const std::string text = in.bytes(in.byte());
            terminal.receive(port, text.c_str());
            break;
        }
        case 2:
            terminal.setInputs(in.byte());
            break;
        case 3:
            run.monotonic += in.byte() * 16;
            break;
        case 4:
            run.wall.second = (run.wall.second + 1) % 60;
            break;
        case 5:
            if (in.byte() % 8 == 0) {
                run.failed = false;
                terminal.start();
            }
            break;
        case 6:
            terminal.key("xx");
            break;
        default:
            break;
        }
        timed("a call");
        run.check(terminal);
        timed("a snapshot");
    }
    terminal.switchOff();
    checkCoverage(coverage, std::string_view(reinterpret_cast<const char *>(data), scriptSize));
    emul::setClockSource({});
    return 0;
}
