// Plays one scenario against the terminal library at the panel's refresh rate: every tick
// one snapshot, then as many steps as need no waiting. Also runs the terminal with no
// scenario at all, for host software (serve).
#ifndef PLAYER_H
#define PLAYER_H

#include "scenario.h"
#include "terminalstate.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <string_view>
#include <vector>

// One part of an expectation as a report shows it.
struct PartOutcome {
    QString expected;
    QString seen;
    bool holds = false;
};

class Player : public QObject
{
    Q_OBJECT

public:
    enum class Outcome { Idle, Running, Passed, Failed, TimedOut, Interrupted };
    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;
    using PortText = std::function<void(int port, std::string_view text)>;

    explicit Player(QObject *parent = nullptr);

    // For tests: a clock they set, and ticks they drive (stop the timer).
    void setClock(Clock clock) { m_clock = std::move(clock); }
    QTimer &timer() { return m_timer; }

    // What each port transmitted, per snapshot; a send step's text, as it was sent; called
    // once per tick after the snapshot and the steps. For the port links and the recording.
    void setTransmitted(PortText transmitted) { m_transmitted = std::move(transmitted); }
    void setSent(PortText sent) { m_sent = std::move(sent); }
    void setAfterTick(std::function<void()> afterTick) { m_afterTick = std::move(afterTick); }

    // Starts the scenario on a freshly started terminal (all inputs off, InitEmulator(0)).
    void play(const Scenario &scenario);
    // Starts the terminal (InitEmulator(0)) and runs it until stop().
    void serve();
    // Stops: a scenario still running ends as interrupted.
    void stop();
    void tick();

    Outcome outcome() const { return m_outcome; }
    bool running() const { return m_outcome == Outcome::Running; }
    // For a scenario that did not pass: the report, and its first line alone.
    const QString &report() const { return m_report; }
    const QString &summary() const { return m_summary; }
    qint64 ticks() const { return m_ticks; }
    // The step being played (the number of steps done so far).
    std::size_t currentStep() const { return m_step; }
    qint64 elapsed() const { return m_clock() - m_start; }
    const TerminalState &state() const { return m_state; }

signals:
    void finished();

private:
    struct PortProgress {
        qint64 checkedTo = 0; // lines before it were tested
        qint64 matchedAt = -1;
    };

    void begin();
    void advance();
    bool checkExpectation(const Expectation &expect, qint64 now);
    bool evaluate(const Expectation &expect, std::vector<PartOutcome> *parts);
    void nextStep();
    void finish(Outcome outcome, const QString &what, std::vector<PartOutcome> parts = {});

    QTimer m_timer;
    Clock m_clock;
    PortText m_transmitted;
    PortText m_sent;
    std::function<void()> m_afterTick;

    TerminalState m_state;
    Scenario m_scenario;
    bool m_serving = false;
    Outcome m_outcome = Outcome::Idle;
    qint64 m_start = 0;
    qint64 m_ticks = 0;
    std::size_t m_step = 0;
    // Something was handed to the terminal since the last snapshot: an expectation waits
    // for the next one.
    bool m_acted = false;
    // The current step's progress.
    bool m_stepStarted = false;
    qint64 m_stepStart = 0;
    std::vector<PortProgress> m_portProgress;

    QString m_report;
    QString m_summary;
};

#endif // PLAYER_H
