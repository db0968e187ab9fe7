// The time the control link may spend on one kind of work between two ticks of the
// terminal, shared by every client: each tick adds PerTick, up to PerTick; work is paid from
// it, and a piece of work that takes longer than what was left is paid back from the ticks
// after it. The requests have one, the expectation checks another, so that neither can crowd
// out the other; whatever the clients ask, the terminal's ticks get the rest of the time: the
// control link takes at most twice PerTick per tick on average, plus the one piece under way.
#ifndef WORKBUDGET_H
#define WORKBUDGET_H

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>

class WorkBudget
{
public:
    static constexpr std::chrono::nanoseconds PerTick = std::chrono::milliseconds(1);

    // A tick came: its share is added.
    void tick() { m_left = std::min(m_left + PerTick, PerTick); }
    bool left() const { return m_left.count() > 0; }
    // The time left but for reserve, as a deadline from now (expired when none is left).
    QDeadlineTimer deadline(std::chrono::nanoseconds reserve = {}) const
    {
        return QDeadlineTimer(std::max(m_left - reserve, std::chrono::nanoseconds(0)));
    }
    void spend(std::chrono::nanoseconds work) { m_left -= work; }

    // Measures one piece of work and pays for it.
    class Spending
    {
    public:
        explicit Spending(WorkBudget &budget) : m_budget(budget) { m_clock.start(); }
        ~Spending() { m_budget.spend(std::chrono::nanoseconds(m_clock.nsecsElapsed())); }
        Spending(const Spending &) = delete;
        Spending &operator=(const Spending &) = delete;
        std::chrono::nanoseconds elapsed() const
        {
            return std::chrono::nanoseconds(m_clock.nsecsElapsed());
        }

    private:
        WorkBudget &m_budget;
        QElapsedTimer m_clock;
    };

private:
    std::chrono::nanoseconds m_left = PerTick;
};

#endif // WORKBUDGET_H
