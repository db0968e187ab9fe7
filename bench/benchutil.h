// What every benchmark shares: timing, statistics, the process's memory, and the rows of
// the result table that scripts/bench.sh gathers from all of them.
#ifndef BENCHUTIL_H
#define BENCHUTIL_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench
{

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The value that a share p (0..1) of the values do not exceed (nearest rank).
inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

inline double maximum(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Resident memory of this process in bytes (Linux), 0 where it cannot be read.
inline std::int64_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    if (!(statm >> size >> resident))
        return 0;
    return resident * 4096;
}

inline std::string format(const char *fmt, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// One row of the result table: what was measured and its figure, the goal as a ratio to
// the side-by-side reference, and whether it was met. Informative rows have no goal. The
// fields are tab-separated, so scripts/bench.sh can lay them out.
inline void row(const std::string &benchmark, const std::string &figure, const std::string &value,
                const std::string &goal = "-", const char *met = "-")
{
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\n", benchmark.c_str(), figure.c_str(), value.c_str(),
                goal.c_str(), met);
    std::fflush(stdout);
}

inline const char *metText(bool met)
{
    return met ? "yes" : "NO";
}

} // namespace bench

#endif // BENCHUTIL_H
