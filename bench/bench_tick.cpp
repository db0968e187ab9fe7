// 1. A tick that changes nothing: the time of one Timer1Timer call on the real window, with a
// library that reports the same snapshot every time, against the library call alone.
#include "benchstandin.h"
#include "benchutil.h"
#include "emul1.h"

#include <QApplication>

namespace
{

constexpr int Iterations = 200000;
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
    TForm1 form;
    form.timer().stop();
    form.show();
    // The first ticks fill the display and light the lamps; from then on nothing changes.
    for (int i = 0; i < 100; ++i)
        form.Timer1Timer();
    QApplication::processEvents();

    auto buffers = std::make_unique<Buffers>();
    nanosecondsPerCall(*buffers);
    nanosecondsPerTick(form);
    std::vector<double> calls, ticks, ratios;
    for (int r = 0; r < Repetitions; ++r) {
        // Side by side, alternating which goes first.
        double call = 0, tick = 0;
        if (r % 2) {
            tick = nanosecondsPerTick(form);
            call = nanosecondsPerCall(*buffers);
        } else {
            call = nanosecondsPerCall(*buffers);
            tick = nanosecondsPerTick(form);
        }
        calls.push_back(call);
        ticks.push_back(tick);
        ratios.push_back(tick / call);
        // Let any paint the blink of a real clock asked for happen outside the timing.
        QApplication::processEvents();
    }
    const double ratio = bench::median(ratios);
    const std::string how =
        " (median of " + std::to_string(Repetitions) + " x " + std::to_string(Iterations) + ")";
    bench::row("1 idle tick", "library call alone, ns" + how,
               bench::format("%.1f", bench::median(calls)));
    bench::row("1 idle tick", "Timer1Timer, ns" + how, bench::format("%.1f", bench::median(ticks)));
    bench::row("1 idle tick", "tick / call", bench::format("%.2fx", ratio), "<= 2x",
               bench::metText(ratio <= 2.0));
    return 0;
}
