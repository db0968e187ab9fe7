// 5. Key to screen: the real window with the real library; the time from a key event to the
// display showing the character the terminal echoed into its input line.
//
// "Showing" is the first paint of the display's viewport that ends after the display's
// document got the character: the text changes in a tick, the paint follows in a later pass
// of the event loop, and the window's backing store holds the character once it ends.
#include "benchutil.h"
#include "emul1.h"
#include "keyposter.h"
#include "ui_emul1.h"

#include <QApplication>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>

namespace
{

constexpr int Keys = 60;
constexpr int InputRow = 3;
// Keys typed into one input line before an Escape clears it (unmeasured).
constexpr int KeysPerLine = 12;

// Notes when a paint of one widget ends.
class App : public QApplication
{
public:
    using QApplication::QApplication;
    QWidget *watched = nullptr;
    std::function<void()> paintEnded;

    bool notify(QObject *receiver, QEvent *event) override
    {
        const bool paint = receiver == watched && event->type() == QEvent::Paint;
        const bool result = QApplication::notify(receiver, event);
        if (paint && paintEnded)
            paintEnded();
        return result;
    }
};

struct Key {
    char character = 0;
    int position = 0;
    bench::Clock::time_point posted;
    std::uint64_t postedTick = 0;
    bench::Clock::time_point changed;
    std::uint64_t changedTick = 0;
    bool seen = false;
    bench::Clock::time_point painted;
    double paintSeconds = 0;
    bool shown = false;
};

void wait(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, &loop,
                       &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    App app(argc, argv);
    TForm1 form;
    form.show();
    form.activateWindow();
    QPlainTextEdit &disp = *form.form().disp;

    // Ticks counted by a second slot on the panel's own timer, which runs after Timer1Timer.
    std::atomic<std::uint64_t> ticks{0};
    QObject::connect(&form.timer(), &QTimer::timeout, &app,
                     [&ticks] { ticks.fetch_add(1, std::memory_order_relaxed); });
    // The terminal goes online a second after it starts; only then does it echo keys.
    wait(2.0);

    std::mutex mutex;
    std::vector<Key> keys;
    int typedInLine = 0;
    int measured = 0;
    // A key is pending from its posting until its paint ended.
    QObject::connect(disp.document(), &QTextDocument::contentsChanged, &app, [&] {
        const std::lock_guard lock(mutex);
        if (keys.empty() || keys.back().seen || keys.back().character == 0)
            return;
        Key &k = keys.back();
        const QString line = disp.document()->findBlockByNumber(InputRow).text();
        if (line.size() > k.position && line.at(k.position) == QLatin1Char(k.character)) {
            k.changed = bench::Clock::now();
            // The change comes from inside a tick that the counting slot has not counted yet.
            k.changedTick = ticks.load() + 1;
            k.seen = true;
        }
    });
    app.watched = disp.viewport();
    app.paintEnded = [&] {
        const std::lock_guard lock(mutex);
        if (keys.empty() || !keys.back().seen || keys.back().shown)
            return;
        keys.back().painted = bench::Clock::now();
        keys.back().shown = true;
    };

    bench::KeyPoster poster(form.windowHandle(), [&]() -> std::pair<int, QString> {
        const std::lock_guard lock(mutex);
        // The previous key must have been shown (or given up on) before the next.
        if (!keys.empty() && keys.back().character != 0 && !keys.back().shown &&
            bench::secondsSince(keys.back().posted) < 1.0)
            return {bench::KeyPoster::Skip, QStringLiteral("-")};
        if (measured == Keys)
            return {0, QString()};
        Key k;
        if (typedInLine == KeysPerLine) {
            typedInLine = 0;
            k.posted = bench::Clock::now();
            keys.push_back(k); // character 0: the Escape, unmeasured
            return {Qt::Key_Escape, QStringLiteral("\x1b")};
        }
        k.character = static_cast<char>('a' + measured % 26);
        k.position = typedInLine++;
        ++measured;
        k.postedTick = ticks.load();
        k.posted = bench::Clock::now();
        keys.push_back(k);
        return {Qt::Key_A + (k.character - 'a'), QString(QLatin1Char(k.character))};
    });
    const std::uint64_t ticks0 = ticks.load();
    const auto start = bench::Clock::now();
    poster.start();
    while (true) {
        wait(0.2);
        const std::lock_guard lock(mutex);
        if (measured == Keys && !keys.empty() &&
            (keys.back().shown || bench::secondsSince(keys.back().posted) > 1.0))
            break;
    }
    poster.stop();
    const double tickPeriod =
        bench::secondsSince(start) / static_cast<double>(ticks.load() - ticks0);

    std::vector<double> tickCounts, latencies, ratios;
    int lost = 0;
    for (const Key &k : keys) {
        if (k.character == 0)
            continue;
        if (!k.shown) {
            ++lost;
            continue;
        }
        const double latency = std::chrono::duration<double>(k.painted - k.posted).count();
        const double paint = std::chrono::duration<double>(k.painted - k.changed).count();
        tickCounts.push_back(static_cast<double>(k.changedTick - k.postedTick));
        latencies.push_back(latency * 1e3);
        // The allowance: two tick periods, plus the time from the text changing to the end of
        // the paint that showed it.
        ratios.push_back(latency / (2 * tickPeriod + paint));
    }
    const std::string name = "5 key to screen";
    bench::row(name, "tick period, ms", bench::format("%.3f", tickPeriod * 1e3));
    bench::row(name,
               "key to echo in the document, ticks incl. the echoing one (" +
                   std::to_string(tickCounts.size()) + " keys): median, worst",
               bench::format("%.0f", bench::median(tickCounts)) + ", " +
                   bench::format("%.0f", bench::maximum(tickCounts)),
               "<= 2", bench::metText(lost == 0 && bench::maximum(tickCounts) <= 2));
    // One key in many can wait for the processor on a shared machine; the goal is held to
    // nine keys in ten, and the worst is shown.
    bench::row(name, "key to end of the paint showing it, ms: median, 90th pct, worst",
               bench::format("%.2f", bench::median(latencies)) + ", " +
                   bench::format("%.2f", bench::percentile(latencies, 0.9)) + ", " +
                   bench::format("%.2f", bench::maximum(latencies)));
    const double ratio90 = bench::percentile(ratios, 0.9);
    bench::row(name, "that time / (2 ticks + its repaint): median, 90th pct, worst",
               bench::format("%.2fx", bench::median(ratios)) + ", " +
                   bench::format("%.2fx", ratio90) + ", " +
                   bench::format("%.2fx", bench::maximum(ratios)),
               "90th pct <= 1x", bench::metText(lost == 0 && ratio90 <= 1.0));
    return 0;
}
