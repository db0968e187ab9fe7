// The reference for the idle load: a Qt program with nothing but a 1 ms precise timer and a
// slot that only counts, into the file given as the first argument. With --gui it is a
// widgets program showing an empty window, to tell what a window system's event loop adds.
#include "tickcounter.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char *argv[])
{
    const bool gui = argc > 2 && std::strcmp(argv[2], "--gui") == 0;
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<QWidget> window;
    if (gui) {
        app = std::make_unique<QApplication>(argc, argv);
        window = std::make_unique<QWidget>();
        window->resize(577, 633);
        window->show();
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    bench::TickCount *ticks = bench::mapTickCounter(argc > 1 ? argv[1] : nullptr);
    if (ticks == nullptr) {
        std::fprintf(stderr, "usage: bench_baretimer COUNTER_FILE [--gui]\n");
        return 2;
    }
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, app.get(),
                     [ticks] { ticks->fetch_add(1, std::memory_order_relaxed); });
    timer.start();
    return QCoreApplication::exec();
}
