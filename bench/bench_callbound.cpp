// 13. The longest single library call while a Lua application does the costliest work it
// can in one call, each kind on a terminal of its own (the C++ form of the six functions, the
// real clocks): an 8 MiB s:upper() in a loop, table.sort of 100,000 items in a loop, `..`
// on 4 MiB in a loop, and 10,000 timers of 1 ms that each upper 256 KiB. Every call is timed
// with the process's CPU clock. An application that goes over the time budget is stopped
// with its error; the terminal is then restarted, so that each kind is measured over several
// overruns. Reference: the documented bound (LuaLimits::callTime, 100 ms of CPU per call);
// the goal is the longest call within it. The call of an idle Lua application is given too.
#include "benchutil.h"
#include "luaapp.h"
#include "tavrik/em_dll.h"
#include "terminal.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct Kind {
    const char *name;
    const char *script;
};

const Kind Kinds[] = {
    {"s:upper() of 8 MiB in a loop", R"lua(
local s = string.rep("a", 8 << 20)
terminal.after(1, function() while true do local t = s:upper() end end)
)lua"},
    {"table.sort of 100,000 items in a loop", R"lua(
local t = {}
for i = 1, 100000 do t[i] = (i * 7919) % 100003 end
terminal.after(1, function()
  while true do
    table.sort(t, function(a, b) return a > b end)
    table.sort(t)
  end
end)
)lua"},
    {".. on 4 MiB in a loop", R"lua(
local s = string.rep("a", 4 << 20)
terminal.after(1, function() while true do local t = s .. "b" end end)
)lua"},
    {"10,000 timers of 1 ms, each s:upper() of 256 KiB", R"lua(
local s = string.rep("a", 256 << 10)
for i = 1, 10000 do terminal.every(1, function() local t = s:upper() end) end
)lua"},
    {"idle (a timer once a second)", R"lua(
terminal.every(1000, function() terminal.display.write(0, 0, os.date("%H:%M:%S")) end)
)lua"},
};

double processCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

struct Buffers {
    char lines[4][EMUL_LINE_SIZE];
    int32_t column, row, status;
    char com1[EMUL_PORT_BUF_SIZE], com2[EMUL_PORT_BUF_SIZE], internal[EMUL_PORT_BUF_SIZE];
};

struct Result {
    double longest = 0;      // ms of CPU, any call
    double longestStart = 0; // of the calls that start the application
    int calls = 0;
    int overruns = 0; // time budget errors seen
};

// Starts the application (a call too), then takes snapshots for the given seconds of wall
// time, restarting it whenever it has stopped with an error.
Result measure(const std::filesystem::path &path, double seconds)
{
    Result result;
    Buffers b{};
    emul::Terminal terminal(
        [path](emul::Hardware &hw) { return emul::makeLuaApplication(hw, path.string()); });
    const auto timed = [&](auto &&call) {
        const double before = processCpuMs();
        call();
        const double took = processCpuMs() - before;
        result.longest = std::max(result.longest, took);
        ++result.calls;
        return took;
    };
    const auto start_ = [&] {
        result.longestStart = std::max(result.longestStart, timed([&] { terminal.start(); }));
    };
    start_();
    const auto start = bench::Clock::now();
    while (bench::secondsSince(start) < seconds) {
        timed([&] {
            terminal.snapshot(b.lines[0], b.lines[1], b.lines[2], b.lines[3], &b.column, &b.row,
                              &b.status, b.com1, b.com2, b.internal);
        });
        if (std::string(b.lines[0]).starts_with("APPLICATION ERROR")) {
            const std::string trace(b.internal);
            if (trace.find("time budget exceeded") != std::string::npos)
                ++result.overruns;
            else
                std::fprintf(stderr, "unexpected error: %s\n", trace.c_str());
            start_();
        }
    }
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const auto dir = std::filesystem::temp_directory_path() / "bench-callbound";
    std::filesystem::create_directories(dir);
    const double bound =
        double(std::chrono::duration_cast<std::chrono::microseconds>(emul::LuaLimits{}.callTime)
                   .count()) /
        1000.0;
    bench::row("13 longest call", "reference: the time budget per library call, ms of CPU",
               bench::format("%.0f", bound));
    bool allMet = true;
    double worst = 0;
    for (std::size_t i = 0; i < std::size(Kinds); ++i) {
        const auto path = dir / ("app" + std::to_string(i) + ".lua");
        std::ofstream(path) << Kinds[i].script;
        const Result r = measure(path, seconds);
        const bool idle = i + 1 == std::size(Kinds);
        bench::row("13 longest call",
                   std::string(Kinds[i].name) + ": longest call, ms of CPU (" +
                       std::to_string(r.calls) + " calls, " + std::to_string(r.overruns) +
                       " time budget errors, " + bench::format("%.0f", seconds) +
                       " s; longest start " + bench::format("%.1f", r.longestStart) + ")",
                   bench::format("%.1f", r.longest));
        if (!idle) {
            worst = std::max(worst, r.longest);
            allMet = allMet && r.longest <= bound;
        }
    }
    bench::row("13 longest call", "longest call of the four / time budget",
               bench::format("%.2fx", worst / bound), "<= 1x", bench::metText(allMet));
    std::filesystem::remove_all(dir);
    return 0;
}
