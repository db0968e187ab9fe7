// 1. A tick that changes nothing: the time of one Timer1Timer call on the real window, with a
// library that reports the same snapshot every time, against the library call alone, and
// against the least any front-end does with a snapshot: the line buffers cleared, the call,
// each line compared with the snapshot before and each port's first byte looked at. The
// call alone writes its buffers and nothing reads them; reading bytes the call has just
// written costs about as much again on these machines (the loads wait for the stores), and
// every front-end must read them. With the cursor shown (the terminal's idle state) every
// tick reads the clock for the blink, and the mark changes the display every 128 ms: at most
// once in a repetition, whose median leaves it out. With the cursor hidden nothing changes.
#include "benchstandin.h"
#include "benchutil.h"
#include "emul1.h"

#include <QApplication>
#include <cstring>

namespace
{

// Ticks per repetition; the first argument may ask for more (to profile).
int Iterations = 200000;
constexpr int Repetitions = 9;

// The buffers the panel hands to the library, laid out as it has them.
struct Buffers {
    char lines[4][EMUL_LINE_SIZE];
    int32_t column, row, status;
    char com1[EMUL_PORT_BUF_SIZE], com2[EMUL_PORT_BUF_SIZE], internal[EMUL_PORT_BUF_SIZE];
};

double nanosecondsPerCall(Buffers &b)
{
    const auto start = bench::Clock::now();
    for (int i = 0; i < Iterations; ++i)
        GetTerminalData(b.lines[0], b.lines[1], b.lines[2], b.lines[3], &b.column, &b.row,
                        &b.status, b.com1, b.com2, b.internal);
    return bench::secondsSince(start) * 1e9 / Iterations;
}

double nanosecondsPerReadCall(Buffers &b)
{
    static char last[4][EMUL_LINE_SIZE] = {};
    int changed = 0;
    const auto start = bench::Clock::now();
    for (int i = 0; i < Iterations; ++i) {
        std::memset(b.lines, 0, sizeof b.lines);
        GetTerminalData(b.lines[0], b.lines[1], b.lines[2], b.lines[3], &b.column, &b.row,
                        &b.status, b.com1, b.com2, b.internal);
        for (int line = 0; line < 4; ++line)
            changed += std::memcmp(b.lines[line], last[line], EMUL_LINE_SIZE) != 0;
        changed += b.com1[0] + b.com2[0] + b.internal[0];
    }
    if (changed == 42)
        std::puts("");
    return bench::secondsSince(start) * 1e9 / Iterations;
}

double nanosecondsPerTick(TForm1 &form)
{
    const auto start = bench::Clock::now();
    for (int i = 0; i < Iterations; ++i)
        form.Timer1Timer();
    return bench::secondsSince(start) * 1e9 / Iterations;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc > 1)
        Iterations = std::max(1000, std::atoi(argv[1]));
    TForm1 form;
    form.timer().stop();
    form.show();

    auto buffers = std::make_unique<Buffers>();
    const std::string how =
        ", ns (median of " + std::to_string(Repetitions) + " x " + std::to_string(Iterations) + ")";

    // The clock the panel reads for the cursor's blink, alone.
    std::vector<double> clockReads;
    for (int r = 0; r < Repetitions; ++r) {
        const auto start = bench::Clock::now();
        std::int64_t sum = 0;
        for (int i = 0; i < Iterations; ++i)
            sum += bench::Clock::now().time_since_epoch().count();
        clockReads.push_back(bench::secondsSince(start) * 1e9 / Iterations);
        if (sum == 42)
            std::puts("");
    }
    bench::row("1 idle tick", "steady_clock::now() alone" + how,
               bench::format("%.1f", bench::median(clockReads)));

    for (const bool cursorShown : {true, false}) {
        benchstandin::setCursorShown(cursorShown);
        for (int i = 0; i < 100; ++i)
            form.Timer1Timer();
        QApplication::processEvents();
        nanosecondsPerCall(*buffers);
        nanosecondsPerReadCall(*buffers);
        nanosecondsPerTick(form);
        std::vector<double> calls, readCalls, ticks, ratios, readRatios;
        for (int r = 0; r < Repetitions; ++r) {
            // Side by side, alternating which goes first.
            double call = 0, readCall = 0, tick = 0;
            if (r % 2) {
                tick = nanosecondsPerTick(form);
                readCall = nanosecondsPerReadCall(*buffers);
                call = nanosecondsPerCall(*buffers);
            } else {
                call = nanosecondsPerCall(*buffers);
                readCall = nanosecondsPerReadCall(*buffers);
                tick = nanosecondsPerTick(form);
            }
            calls.push_back(call);
            readCalls.push_back(readCall);
            ticks.push_back(tick);
            ratios.push_back(tick / call);
            readRatios.push_back(tick / readCall);
            // The paint a blink of the cursor mark asked for happens outside the timing.
            QApplication::processEvents();
        }
        const double ratio = bench::median(ratios);
        const double readRatio = bench::median(readRatios);
        const std::string name =
            cursorShown ? "1 idle tick, cursor shown" : "1 idle tick, cursor hidden";
        bench::row(name, "library call alone" + how, bench::format("%.1f", bench::median(calls)));
        bench::row(name, "library call, its snapshot read" + how,
                   bench::format("%.1f", bench::median(readCalls)));
        bench::row(name, "Timer1Timer" + how, bench::format("%.1f", bench::median(ticks)));
        bench::row(name, "info: tick / call alone", bench::format("%.2fx", ratio));
        bench::row(name, "tick / call with its snapshot read", bench::format("%.2fx", readRatio),
                   "<= 2x", bench::metText(readRatio <= 2.0));
    }
    return 0;
}
