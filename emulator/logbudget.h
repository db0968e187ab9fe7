// The memory a group of transmit logs may take together.
#ifndef LOGBUDGET_H
#define LOGBUDGET_H

#include <cstdint>
#include <vector>

class LogStore;

// What each log's store keeps, counted as its lines' bytes (line ends included) and
// LineIndexCost more a line, summed. When an append takes the sum past the limit, the store
// that takes the most drops its oldest line, again until the sum is within the limit. A store
// always keeps its newest line, so a limit smaller than the newest lines is exceeded by those
// lines. The marker lines are not counted (a few dozen bytes each); neither is storage's
// granularity (a store's bytes live in 16 KiB chunks, of which the first and last may be partly
// unused).
class LogBudget
{
public:
    // 64 MiB: about a million lines of 60 characters across the logs, weeks of a terminal's
    // usual traffic, or 85 s of a flood of long lines at the full rate of the ports.
    static constexpr std::int64_t DefaultLimit = std::int64_t(64) << 20;
    // What a store's index of its lines costs a line.
    static constexpr std::int64_t LineIndexCost = sizeof(std::int64_t);

    explicit LogBudget(std::int64_t limit = DefaultLimit);
    LogBudget(const LogBudget &) = delete;
    LogBudget &operator=(const LogBudget &) = delete;

    std::int64_t limit() const { return m_limit; }
    // A lower limit drops lines at once; below 0 counts as 0.
    void setLimit(std::int64_t bytes);
    // What the stores sharing it take now.
    std::int64_t footprint() const;

private:
    friend class LogStore;
    // Drops the oldest lines until the stores are within the limit (or each keeps one line).
    void enforce();

    std::vector<LogStore *> m_stores; // not owned: each store leaves as it goes
    std::int64_t m_limit;
    // enforce()'s work, kept so that a drop on every append allocates nothing.
    std::vector<std::int64_t> m_drops;
    std::vector<std::int64_t> m_sizes;
};

#endif // LOGBUDGET_H
