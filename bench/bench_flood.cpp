// 4. Flood: the real window on its real timer, with a library that transmits a 200-character
// text on all three ports at every tick, against the same window and library transmitting
// nothing, in the same run; keys typed during the flood count the ticks they take to reach
// the library.
#include "benchstandin.h"
#include "benchutil.h"
#include "emul1.h"
#include "keyposter.h"
#include "ui_emul1.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <ctime>

namespace
{

struct Phase {
    double ticksPerSecond = 0;
    double cpuShare = 0;
};

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

Phase runPhase(bool flood, double seconds)
{
    benchstandin::setFlood(flood);
    const std::uint64_t ticks0 = benchstandin::snapshotCount();
    const double cpu0 = processCpuSeconds();
    const auto start = bench::Clock::now();
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, &loop,
                       &QEventLoop::quit);
    loop.exec();
    const double elapsed = bench::secondsSince(start);
    return {(benchstandin::snapshotCount() - ticks0) / elapsed,
            (processCpuSeconds() - cpu0) / elapsed};
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    TForm1 form;
    form.show();
    form.activateWindow();
    runPhase(false, 1.0);

    // Idle half before and half after the flood, so that a drift of the machine's load
    // shows in both.
    const Phase idleBefore = runPhase(false, seconds / 2);

    std::mutex postedMutex;
    std::vector<std::uint64_t> posted;
    benchstandin::clearKeyArrivals();
    bench::KeyPoster keys(form.windowHandle(), [&] {
        const std::lock_guard lock(postedMutex);
        posted.push_back(benchstandin::snapshotCount());
        return std::pair<int, QString>(Qt::Key_A, QStringLiteral("a"));
    });
    keys.start();
    const Phase flood = runPhase(true, seconds);
    keys.stop();
    benchstandin::setFlood(false);
    // Keys posted at the very end arrive now.
    QApplication::processEvents();
    QApplication::processEvents();
    const std::vector<std::uint64_t> arrived = benchstandin::keyArrivals();

    const Phase idleAfter = runPhase(false, seconds / 2);
    const double idleRate = (idleBefore.ticksPerSecond + idleAfter.ticksPerSecond) / 2;
    const double idleCpu = (idleBefore.cpuShare + idleAfter.cpuShare) / 2;

    std::vector<double> delays;
    for (std::size_t i = 0; i < std::min(posted.size(), arrived.size()); ++i)
        delays.push_back(static_cast<double>(arrived[i] - posted[i]));
    const double worst = bench::maximum(delays);
    const bool allArrived = arrived.size() == posted.size() && !posted.empty();

    const std::string name = "4 flood";
    bench::row(name, "idle: ticks/s, CPU % of a core",
               bench::format("%.0f", idleRate) + ", " + bench::format("%.1f%%", idleCpu * 100));
    bench::row(name, "flood, 3 x 200 chars per tick: ticks/s, CPU %",
               bench::format("%.0f", flood.ticksPerSecond) + ", " +
                   bench::format("%.1f%%", flood.cpuShare * 100));
    bench::row(name, "log lines per port after the flood",
               std::to_string(form.form().Port1->store().lineCount()));
    const double ratio = flood.ticksPerSecond / idleRate;
    bench::row(name, "tick rate, flood / idle", bench::format("%.3fx", ratio), ">= 0.9x",
               bench::metText(ratio >= 0.9));
    bench::row(name,
               "key to library during flood, ticks (" + std::to_string(arrived.size()) + " of " +
                   std::to_string(posted.size()) + " keys): median, worst",
               bench::format("%.0f", bench::median(delays)) + ", " + bench::format("%.0f", worst),
               "<= 2", bench::metText(allArrived && worst <= 2));
    return 0;
}
