// 6. What telling assistive technology costs the transmit log while no client listens: the
// log appends a line on every tick, and tells its listeners; the one for assistive technology
// asks QAccessible::isActive() before it makes a text-inserted event. The append of a log so
// told against one that is not, and the check against the append, in the same run.
#include "accessibility.h"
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
    std::vector<double> told;
    std::vector<double> check;
    const auto timeAppends = [&line](bool tell) {
        TransmitLog log;
        if (tell)
            announceLogChanges(log);
        const auto start = bench::Clock::now();
        for (int i = 0; i < Lines; ++i)
            log.appendLine(line);
        return bench::secondsSince(start) * 1e9 / Lines;
    };
    for (int round = 0; round < Rounds; ++round) {
        append.push_back(timeAppends(false));
        told.push_back(timeAppends(true));
        volatile bool active = false;
        const auto start = bench::Clock::now();
        for (int i = 0; i < Checks; ++i)
            active = active != QAccessible::isActive();
        check.push_back(bench::secondsSince(start) * 1e9 / Checks);
    }
    const double untoldNs = bench::median(append);
    const double appendNs = bench::median(told);
    const double checkNs = bench::median(check);
    bench::row(name, "appendLine of 40 bytes, not told, ns (median of 9 x 200000)",
               bench::format("%.1f", untoldNs));
    bench::row(name, "appendLine of 40 bytes, told, ns (median of 9 x 200000)",
               bench::format("%.1f", appendNs));
    bench::row(name, "QAccessible::isActive(), ns (median of 9 x 2000000)",
               bench::format("%.1f", checkNs));
    const double share = checkNs / appendNs;
    bench::row(name, "check / append", bench::format("%.3fx", share), "<= 0.02x",
               bench::metText(share <= 0.02));
    bench::row(name, "append told / not told", bench::format("%.2fx", appendNs / untoldNs));
    return 0;
}
