// 6. Lua applications against the built-in one, side by side in one process on the real
// clocks, each on a terminal of its own (the C++ form of the six functions):
// - an idle snapshot: the Lua application has nothing due (a clock timer once a second, no
//   key), the built-in one is online and idle;
// - a key through on_key, which writes the display, to the next snapshot, against the same
//   key through the built-in application (which edits its input line and traces the key).
#include "benchutil.h"
#include "firmware.h"
#include "luaapp.h"
#include "tavrik/em_dll.h"
#include "terminal.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace
{

constexpr int Repetitions = 9;
constexpr int Snapshots = 200000;
constexpr int Keys = 20000;

const char *const KeyApp = R"lua(
function on_key(code)
  terminal.display.write(3, 0, "key " .. code .. "   ")
end
terminal.every(1000, function() terminal.display.write(1, 0, os.date("%H:%M:%S")) end)
)lua";

struct Buffers {
    char lines[4][EMUL_LINE_SIZE];
    int32_t column, row, status;
    char com1[EMUL_PORT_BUF_SIZE], com2[EMUL_PORT_BUF_SIZE], internal[EMUL_PORT_BUF_SIZE];
};

void snapshot(emul::Terminal &terminal, Buffers &b)
{
    terminal.snapshot(b.lines[0], b.lines[1], b.lines[2], b.lines[3], &b.column, &b.row, &b.status,
                      b.com1, b.com2, b.internal);
}

double nanosecondsPerSnapshot(emul::Terminal &terminal, Buffers &b)
{
    const auto start = bench::Clock::now();
    for (int i = 0; i < Snapshots; ++i)
        snapshot(terminal, b);
    return bench::secondsSince(start) * 1e9 / Snapshots;
}

// Each key timed alone: the key, then the snapshot that shows it. 'a' and Backspace take
// turns, so the built-in input line never fills up.
std::vector<double> keyMicroseconds(emul::Terminal &terminal, Buffers &b)
{
    std::vector<double> times;
    times.reserve(Keys);
    for (int i = 0; i < Keys; ++i) {
        const char key[2] = {i % 2 ? '\b' : 'a', '\0'};
        const auto start = bench::Clock::now();
        terminal.key(key);
        snapshot(terminal, b);
        times.push_back(bench::secondsSince(start) * 1e6);
    }
    return times;
}

std::unique_ptr<emul::Terminal> luaTerminal(const std::filesystem::path &path)
{
    auto terminal = std::make_unique<emul::Terminal>(
        [path](emul::Hardware &hw) { return emul::makeLuaApplication(hw, path.string()); });
    terminal->start();
    return terminal;
}

} // namespace

int main()
{
    const auto dir = std::filesystem::temp_directory_path() / "bench-luaapp";
    std::filesystem::create_directories(dir);
    const auto keyApp = dir / "keys.lua";
    std::ofstream(keyApp) << KeyApp;

    emul::Terminal builtIn(emul::makeFirmware);
    builtIn.start();
    const auto lua = luaTerminal(keyApp);
    const auto t4 = luaTerminal(EMUL_T4_PATH);
    // The built-in application and t4.lua take a second to go online.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto b = std::make_unique<Buffers>();
    for (emul::Terminal *terminal : {&builtIn, lua.get(), t4.get()}) {
        snapshot(*terminal, *b);
        if (!(b->status & 1) || std::string(b->lines[0]).starts_with("APPLICATION ERROR")) {
            std::fprintf(stderr, "a terminal did not start: %s / %s\n", b->lines[0], b->lines[1]);
            return 1;
        }
    }

    const std::string how =
        ", ns (median of " + std::to_string(Repetitions) + " x " + std::to_string(Snapshots) + ")";
    std::vector<double> builtInIdle, luaIdle, idleRatios;
    for (int r = 0; r < Repetitions; ++r) {
        double first = 0, second = 0;
        if (r % 2) {
            second = nanosecondsPerSnapshot(*lua, *b);
            first = nanosecondsPerSnapshot(builtIn, *b);
        } else {
            first = nanosecondsPerSnapshot(builtIn, *b);
            second = nanosecondsPerSnapshot(*lua, *b);
        }
        builtInIdle.push_back(first);
        luaIdle.push_back(second);
        idleRatios.push_back(second / first);
    }
    const double idleRatio = bench::median(idleRatios);
    bench::row("6 Lua app, idle snapshot", "built-in application" + how,
               bench::format("%.1f", bench::median(builtInIdle)));
    bench::row("6 Lua app, idle snapshot", "Lua application, nothing due" + how,
               bench::format("%.1f", bench::median(luaIdle)));
    bench::row("6 Lua app, idle snapshot", "Lua / built-in", bench::format("%.2fx", idleRatio),
               "<= 1.2x", bench::metText(idleRatio <= 1.2));

    std::vector<double> builtInKeys, luaKeys, t4Keys;
    for (int r = 0; r < Repetitions; ++r) {
        for (emul::Terminal *terminal : {&builtIn, lua.get(), t4.get()}) {
            const std::vector<double> times = keyMicroseconds(*terminal, *b);
            auto &into = terminal == &builtIn    ? builtInKeys
                         : terminal == lua.get() ? luaKeys
                                                 : t4Keys;
            into.insert(into.end(), times.begin(), times.end());
        }
    }
    const std::string keys = std::to_string(Repetitions * Keys) + " keys";
    auto figures = [](const std::vector<double> &t) {
        return bench::format("%.2f", bench::median(t)) + ", " +
               bench::format("%.2f", bench::percentile(t, 0.9)) + ", " +
               bench::format("%.1f", bench::maximum(t));
    };
    bench::row("6 Lua app, key to snapshot",
               "built-in application, us (" + keys + "): median, 90th pct, worst",
               figures(builtInKeys));
    bench::row("6 Lua app, key to snapshot",
               "Lua on_key writing the display, us (" + keys + "): median, 90th pct, worst",
               figures(luaKeys));
    bench::row("6 Lua app, key to snapshot",
               "info: t4.lua (the built-in application in Lua), us (" + keys +
                   "): median, 90th pct, worst",
               figures(t4Keys));
    const double keyRatio = bench::median(luaKeys) / bench::median(builtInKeys);
    bench::row("6 Lua app, key to snapshot", "Lua / built-in, medians",
               bench::format("%.2fx", keyRatio), "<= 3x", bench::metText(keyRatio <= 3.0));
    const double luaMedian = bench::median(luaKeys);
    bench::row("6 Lua app, key to snapshot", "Lua median, us", bench::format("%.2f", luaMedian),
               "< 10 us", bench::metText(luaMedian < 10.0));
    std::filesystem::remove_all(dir);
    return 0;
}
