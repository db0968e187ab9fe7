// 3. Logs at scale: append cost and resident memory per line of a TransmitLog holding up to
// a million lines, against QPlainTextEdit::appendPlainText doing the same in the same run;
// and the same log with a memory limit of what a quarter of the lines take, so that every
// append from then on drops the oldest lines: its cost against the log that keeps everything,
// and its memory against the limit.
//
// Each fill runs in a child process of its own (this program with --child), so that its
// resident memory is its own and nothing freed by an earlier fill is reused. Both widgets
// are shown (offscreen) at the log's size in the window, and the event loop runs after every
// 500 lines, so paints happen while they fill, coalesced as a busy program coalesces them.
#include "benchutil.h"
#include "transmitlog.h"

#include <QApplication>
#include <QFont>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStringList>
#include <cstring>
#include <limits>
#include <malloc.h>
#include <map>
#include <sstream>

namespace
{

// Bytes the process has allocated and not freed (glibc): unlike the resident memory, exact
// even for a small log.
std::int64_t heapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// Lines between two passes of the event loop; every checkpoint's half is a multiple of it.
constexpr int EventLoopEvery = 500;
constexpr int PaintSamples = 21;

// Makes line a line of n printable bytes that differs from its neighbours, in place.
void fillLine(std::string &line, int n, std::int64_t index)
{
    line.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        line[static_cast<std::size_t>(i)] =
            static_cast<char>(i % 10 == 9 ? ' ' : 'a' + (index + i) % 26);
}

std::string makeLine(int n, std::int64_t index)
{
    std::string line;
    fillLine(line, n, index);
    return line;
}

struct Filler {
    virtual ~Filler() = default;
    virtual QWidget &widget() = 0;
    virtual void append(const std::string &line) = 0;
};

struct LogFiller : Filler {
    TransmitLog log;
    // Without a limit (the largest) the log keeps every line: its memory per line is what it
    // stores.
    explicit LogFiller(std::int64_t limit) { log.store().budget().setLimit(limit); }
    QWidget &widget() override { return log; }
    void append(const std::string &line) override { log.appendLine(line); }
};

struct PlainFiller : Filler {
    QPlainTextEdit edit;
    PlainFiller()
    {
        edit.setReadOnly(true);
        edit.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    }
    QWidget &widget() override { return edit; }
    void append(const std::string &line) override
    {
        edit.appendPlainText(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
    }
};

// One fill: prints "N ns_per_line resident_bytes_per_line heap_bytes_per_line paint_us" at
// every checkpoint, where the cost is the mean over the lines from N/2 to N and the memory
// is counted from the empty log.
// The limit of a log that drops lines once a quarter of `lines` lines of `chars` are in.
std::int64_t quarterLimit(int chars, std::int64_t lines)
{
    return lines / 4 * (chars + 2 + LogBudget::LineIndexCost);
}

std::unique_ptr<Filler> shownFiller(const QString &kind, std::int64_t limit)
{
    std::unique_ptr<Filler> filler;
    if (kind == QLatin1String("log") || kind == QLatin1String("bounded"))
        filler = std::make_unique<LogFiller>(
            kind == QLatin1String("bounded") ? limit : std::numeric_limits<std::int64_t>::max());
    else
        filler = std::make_unique<PlainFiller>();
    QWidget &w = filler->widget();
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPointSize(8);
    w.setFont(font);
    w.resize(489, 105);
    w.show();
    QApplication::processEvents();
    return filler;
}

int child(const QString &kind, int chars, const std::vector<std::int64_t> &checkpoints)
{
    // A first widget of the kind, filled a little and painted, loads the fonts and glyphs:
    // neither the time nor the memory of that belongs to the lines.
    {
        std::unique_ptr<Filler> warmUp = shownFiller(kind, quarterLimit(chars, 50));
        for (int i = 0; i < 50; ++i)
            warmUp->append(makeLine(chars, i));
        QApplication::processEvents();
        warmUp->widget().repaint();
    }
    std::unique_ptr<Filler> filler = shownFiller(kind, quarterLimit(chars, checkpoints.back()));
    QWidget &w = filler->widget();

    // The lines are made ahead, outside the timing, in batches whose memory is taken before
    // the log's is counted.
    std::vector<std::string> batch(EventLoopEvery);
    for (std::string &line : batch)
        line.reserve(static_cast<std::size_t>(chars));
    const std::int64_t baseMemory = bench::residentBytes();
    const std::int64_t baseHeap = heapBytes();
    std::int64_t done = 0;
    double windowSeconds = 0;
    for (const std::int64_t n : checkpoints) {
        windowSeconds = 0;
        while (done < n) {
            const std::int64_t count = std::min<std::int64_t>(EventLoopEvery, n - done);
            for (std::int64_t i = 0; i < count; ++i)
                fillLine(batch[static_cast<std::size_t>(i)], chars, done + i);
            const auto start = bench::Clock::now();
            for (std::int64_t i = 0; i < count; ++i)
                filler->append(batch[static_cast<std::size_t>(i)]);
            QApplication::processEvents();
            if (done >= n / 2)
                windowSeconds += bench::secondsSince(start);
            done += count;
        }
        const double bytesPerLine =
            static_cast<double>(bench::residentBytes() - baseMemory) / static_cast<double>(n);
        const double heapPerLine =
            static_cast<double>(heapBytes() - baseHeap) / static_cast<double>(n);
        std::vector<double> paints;
        for (int i = 0; i < PaintSamples; ++i) {
            const auto start = bench::Clock::now();
            w.repaint();
            paints.push_back(bench::secondsSince(start) * 1e6);
        }
        std::printf("%lld %.2f %.2f %.2f %.2f\n", static_cast<long long>(n),
                    windowSeconds * 1e9 / static_cast<double>(n - n / 2), bytesPerLine, heapPerLine,
                    bench::median(paints));
        std::fflush(stdout);
    }
    return 0;
}

struct Figures {
    double nsPerLine = 0, bytesPerLine = 0, heapPerLine = 0, paintUs = 0;
};

// Runs the fill in `repeats` fresh processes; the median of each figure at each checkpoint.
std::map<std::int64_t, Figures> measure(const QString &kind, int chars,
                                        const std::vector<std::int64_t> &checkpoints, int repeats)
{
    std::map<std::int64_t, std::vector<Figures>> runs;
    QStringList args{QStringLiteral("--child"), kind, QString::number(chars)};
    for (const std::int64_t n : checkpoints)
        args << QString::number(n);
    for (int r = 0; r < repeats; ++r) {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), args);
        if (!process.waitForFinished(-1) || process.exitCode() != 0) {
            std::fprintf(stderr, "bench_logs: a fill of %s failed\n", qPrintable(kind));
            std::exit(1);
        }
        std::istringstream out(process.readAllStandardOutput().toStdString());
        long long n = 0;
        Figures f;
        while (out >> n >> f.nsPerLine >> f.bytesPerLine >> f.heapPerLine >> f.paintUs)
            runs[n].push_back(f);
    }
    std::map<std::int64_t, Figures> result;
    for (const auto &[n, list] : runs) {
        std::vector<double> ns, bytes, heap, paint;
        for (const Figures &f : list) {
            ns.push_back(f.nsPerLine);
            bytes.push_back(f.bytesPerLine);
            heap.push_back(f.heapPerLine);
            paint.push_back(f.paintUs);
        }
        result[n] = {bench::median(ns), bench::median(bytes), bench::median(heap),
                     bench::median(paint)};
    }
    return result;
}

std::string count(std::int64_t n)
{
    return n >= 1000000 ? std::to_string(n / 1000000) + "M" : std::to_string(n / 1000) + "k";
}

void report(int chars, const std::vector<std::int64_t> &logSizes,
            const std::vector<std::int64_t> &plainSizes, int repeats)
{
    const auto log = measure(QStringLiteral("log"), chars, logSizes, repeats);
    const auto bounded = measure(QStringLiteral("bounded"), chars, {logSizes.back()}, repeats);
    const auto plain = measure(QStringLiteral("plain"), chars, plainSizes, 1);
    const std::string name = "3 logs, " + std::to_string(chars) + "-char lines";
    const auto show = [&](const char *widget, std::int64_t n, const Figures &f) {
        bench::row(name,
                   std::string(widget) + " at " + count(n) +
                       ": ns/line, resident bytes/line, heap bytes/line, paint us",
                   bench::format("%.0f", f.nsPerLine) + ", " +
                       bench::format("%.1f", f.bytesPerLine) + ", " +
                       bench::format("%.1f", f.heapPerLine) + ", " +
                       bench::format("%.0f", f.paintUs));
    };
    for (const auto &[n, f] : log)
        show("TransmitLog", n, f);
    for (const auto &[n, f] : plain)
        show("QPlainTextEdit", n, f);

    const Figures &first = log.begin()->second;
    const auto &[lastN, last] = *log.rbegin();
    const std::string span = count(lastN) + " / at " + count(log.begin()->first);
    const double costRatio = last.nsPerLine / first.nsPerLine;
    bench::row(name, "TransmitLog cost/line at " + span, bench::format("%.2fx", costRatio),
               "<= 1.2x", bench::metText(costRatio <= 1.2));
    const double paintRatio = last.paintUs / first.paintUs;
    bench::row(name, "TransmitLog paint at " + span, bench::format("%.2fx", paintRatio), "<= 1.2x",
               bench::metText(paintRatio <= 1.2));
    // Resident memory is counted in whole pages, and a thousand lines are too few to outweigh
    // what a paint leaves in the heap: below 10k lines only the heap figure counts.
    double worstBytes = 0;
    for (const auto &[n, f] : log)
        worstBytes = std::max({worstBytes, f.heapPerLine, n >= 10000 ? f.bytesPerLine : 0.0});
    bench::row(name, "TransmitLog bytes/line, worst (heap; resident from 10k)",
               bench::format("%.1f", worstBytes), "<= " + std::to_string(chars + 32),
               bench::metText(worstBytes <= chars + 32));

    // Filled to four times its limit, dropping lines from a quarter on: an append that drops
    // costs about what one that keeps everything does, and the memory stays near the limit.
    const Figures &b = bounded.begin()->second;
    const double dropCost = b.nsPerLine / last.nsPerLine;
    const double limitMiB = static_cast<double>(quarterLimit(chars, lastN)) / (1 << 20);
    const double residentMiB = b.bytesPerLine * static_cast<double>(lastN) / (1 << 20);
    bench::row(name,
               "TransmitLog limited to a quarter of " + count(lastN) +
                   " lines: limit MiB, ns/line, resident MiB, heap MiB",
               bench::format("%.1f", limitMiB) + ", " + bench::format("%.0f", b.nsPerLine) + ", " +
                   bench::format("%.1f", residentMiB) + ", " +
                   bench::format("%.1f", b.heapPerLine * static_cast<double>(lastN) / (1 << 20)));
    bench::row(name, "TransmitLog cost/line dropping / keeping everything, at " + count(lastN),
               bench::format("%.2fx", dropCost), "<= 1.2x", bench::metText(dropCost <= 1.2));
    const double memoryRatio = residentMiB / limitMiB;
    bench::row(name, "TransmitLog resident memory dropping / its limit, at " + count(lastN),
               bench::format("%.2fx", memoryRatio), "<= 1.1x", bench::metText(memoryRatio <= 1.1));

    // Compared at the largest size both were filled to. Far below: a tenth of the cost, and
    // half the memory (QPlainTextEdit keeps 2 bytes a character, so long lines cannot go
    // much further below it than that).
    const auto &[plainN, p] = *plain.rbegin();
    if (auto it = log.find(plainN); it != log.end()) {
        const double cost = it->second.nsPerLine / p.nsPerLine;
        const double bytes = it->second.bytesPerLine / p.bytesPerLine;
        bench::row(name, "TransmitLog / QPlainTextEdit at " + count(plainN) + ": cost, memory",
                   bench::format("%.3fx", cost) + ", " + bench::format("%.3fx", bytes),
                   "<= 0.1x, <= 0.5x", bench::metText(cost <= 0.1 && bytes <= 0.5));
    }
}

std::vector<std::int64_t> sizesUpTo(std::int64_t most)
{
    std::vector<std::int64_t> sizes;
    for (std::int64_t n : {1000, 10000, 100000, 1000000})
        if (n <= most)
            sizes.push_back(n);
    return sizes;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() >= 4 && args[1] == QLatin1String("--child")) {
        std::vector<std::int64_t> checkpoints;
        for (qsizetype i = 4; i < args.size(); ++i)
            checkpoints.push_back(args[i].toLongLong());
        return child(args[2], args[3].toInt(), checkpoints);
    }
    // --quick leaves out the 2 GB log of a million 2,000-character lines.
    const bool quick = args.contains(QLatin1String("--quick"));
    report(60, sizesUpTo(1000000), sizesUpTo(100000), 5);
    report(2000, sizesUpTo(quick ? 100000 : 1000000), sizesUpTo(10000), quick ? 1 : 2);
    return 0;
}
