// 6. What telling assistive technology costs the transmit log while no client listens: the
// log appends a line on every tick, and asks QAccessible::isActive() each time before it
// makes a text-inserted event. The check against the append it guards, in the same run.
#include "benchutil.h"
#include "transmitlog.h"

#include <QAccessible>
#include <QApplication>

namespace
{

constexpr int Lines = 200000;
constexpr int Checks = 2000000;
constexpr int Rounds = 9;

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const char *name = "6 log append, no client";
    if (QAccessible::isActive()) {
        bench::row(name, "accessibility is active here: no figure", "-", "-", "NO");
        return 1;
    }
    const std::string line(40, 'x');
    std::vector<double> append;
    std::vector<double> check;
    for (int round = 0; round < Rounds; ++round) {
        {
            TransmitLog log;
            const auto start = bench::Clock::now();
            for (int i = 0; i < Lines; ++i)
                log.appendLine(line);
            append.push_back(bench::secondsSince(start) * 1e9 / Lines);
        }
        volatile bool active = false;
        const auto start = bench::Clock::now();
        for (int i = 0; i < Checks; ++i)
            active = active != QAccessible::isActive();
        check.push_back(bench::secondsSince(start) * 1e9 / Checks);
    }
    const double appendNs = bench::median(append);
    const double checkNs = bench::median(check);
    bench::row(name, "appendLine of 40 bytes, ns (median of 9 x 200000)",
               bench::format("%.1f", appendNs));
    bench::row(name, "QAccessible::isActive(), ns (median of 9 x 2000000)",
               bench::format("%.1f", checkNs));
    const double share = checkNs / appendNs;
    bench::row(name, "check / append", bench::format("%.3fx", share), "<= 0.02x",
               bench::metText(share <= 0.02));
    return 0;
}
