/*
 * Holds a group of log stores to one shared memory limit. Stores enter and leave m_stores
 * themselves, and enforce() runs when a store joins or appends and when the limit changes. It
 * first plans the drops on copied sizes, then has the stores carry them out.
 */
#include "logbudget.h"

#include "logstore.h"

#include <algorithm>

LogBudget::LogBudget(std::int64_t limit) : m_limit(std::max<std::int64_t>(limit, 0)) {}

void LogBudget::setLimit(std::int64_t bytes)
{
    m_limit = std::max<std::int64_t>(bytes, 0);
    enforce();
}

std::int64_t LogBudget::footprint() const
{
    std::int64_t sum = 0;
    for (const LogStore *store : m_stores)
        sum += store->footprint();
    return sum;
}

void LogBudget::enforce()
{
    std::int64_t total = footprint();
    if (total <= m_limit)
        return;
    // Worked out first, then dropped: each store then drops all its lines at once and tells
    // its listeners once.
    std::vector<std::int64_t> &drops = m_drops;
    std::vector<std::int64_t> &sizes = m_sizes;
    drops.assign(m_stores.size(), 0);
    sizes.clear();
    for (const LogStore *store : m_stores)
        sizes.push_back(store->footprint());
    while (total > m_limit) {
        std::size_t largest = m_stores.size();
        for (std::size_t i = 0; i < m_stores.size(); ++i)
            if (m_stores[i]->keptLineCount() - drops[i] > 1 &&
                (largest == m_stores.size() || sizes[i] > sizes[largest]))
                largest = i;
        // No store has more than one line left after its planned drops, so the total stays above
        // the limit; without this exit the loop would index past the last store.
        if (largest == m_stores.size())
            break;
        const std::int64_t after = m_stores[largest]->footprintWithout(++drops[largest]);
        total -= sizes[largest] - after;
        sizes[largest] = after;
    }
    for (std::size_t i = 0; i < m_stores.size(); ++i)
        if (drops[i] > 0)
            m_stores[i]->dropOldestLines(drops[i]);
}
