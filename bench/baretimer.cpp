// The reference for the idle load: a Qt program with nothing but a 1 ms precise timer and a
// slot that only counts, into the file given as the first argument.
#include "tickcounter.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    bench::TickCount *ticks = bench::mapTickCounter(argc > 1 ? argv[1] : nullptr);
    if (ticks == nullptr) {
        std::fprintf(stderr, "usage: bench_baretimer COUNTER_FILE\n");
        return 2;
    }
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, &app,
                     [ticks] { ticks->fetch_add(1, std::memory_order_relaxed); });
    timer.start();
    return QCoreApplication::exec();
}
