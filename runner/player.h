// Plays one scenario against the terminal library, in real time at the panel's refresh rate or
// in virtual time as fast as it goes: every tick one snapshot, then as many steps as need no
// waiting. Also runs the terminal with no scenario at all, for host software (serve). With the
// library's next-due extension, ticks in which nothing is due and nothing was handed over are
// left out: virtual time jumps over them, a served terminal sleeps through them.
#ifndef PLAYER_H
#define PLAYER_H

#include "expectation.h"
#include "scenario.h"
#include "tavrik/em_clock.h"
#include "tavrik/em_nextdue.h"
#include "terminalactions.h"
#include "terminalstate.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <string_view>
#include <vector>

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
    // For tests: how long a tick may test port lines (0: one line per part and tick).
    void setWorkPerTick(std::chrono::milliseconds work) { m_workPerTick = work; }

    // Virtual time: every tick first advances the clock by one tick period (1 ms) and hands
    // the library the moment through its clock extension (setLibraryClock); ticks follow
    // each other as fast as the machine computes them. A scenario's wall clock starts at its
    // clock moment. Null: real time, a tick each time the timer fires.
    void useVirtualTime(EmulSetClockFunction setLibraryClock);
    bool virtualTime() const { return m_libraryClock != nullptr; }
    // In virtual time: the real time a scenario may take before it ends as making no
    // progress (a guard against a terminal that makes each tick take long).
    void setMaxRealTime(Milliseconds limit) { m_maxRealTime = limit; }
    // The moment the run is at, in milliseconds since the epoch: virtual in virtual time.
    qint64 wallClock() const;
    // Serving in real time: the first StartUpReplay of the terminal's life, and of each
    // restart's, played at once in virtual time through the clock extension (setLibraryClock),
    // as if the terminal had been switched on that much earlier; then the library's clock
    // follows the machine's, never going backwards. Null: the start-up takes its real time, on
    // the library's own clocks.
    void useFastStart(EmulSetClockFunction setLibraryClock) { m_startClock = setLibraryClock; }
    bool fastStart() const { return m_startClock != nullptr; }
    // The library's next-due extension: in virtual time (and a fast start's replay) a tick
    // after which the library has nothing due for D ms, the steps wait for nothing sooner and
    // nothing was handed over advances the clock by D at once; a served terminal in real time
    // sleeps D ms, waking at once for wake(). Null: a tick every tick period.
    void useNextDue(EmulNextDueFunction nextDue) { m_nextDue = nextDue; }
    // The longest a tick leaves the library alone, whatever it says.
    static constexpr Milliseconds MaxIdle{1000};
    // Something was handed to the library, or waits to be (a host text, a control request, a
    // control client waiting on an expectation): the next tick within a tick period.
    void wake();
    // The built-in application's start-up: online a second after switching on.
    static constexpr Milliseconds StartUpReplay{1000};
    // A replay that has taken this much real time (an application that makes each call
    // slow) carries on in real time from where it is.
    static constexpr Milliseconds MaxReplayRealTime{2000};

    // What each port transmitted, per snapshot; a send step's text, as it was sent; called
    // once per tick after the snapshot and the steps. For the port links and the recording.
    void setTransmitted(PortText transmitted) { m_transmitted = std::move(transmitted); }
    void setSent(PortText sent) { m_sent = std::move(sent); }
    // A text a host sent on a port, handed to the library by the links: kept with the
    // state's received lines.
    void hostSent(int port, std::string_view text) { m_state->received(port, text, elapsed()); }
    void setAfterTick(std::function<void()> afterTick) { m_afterTick = std::move(afterTick); }
    // Called when an expectation has failed (it did not hold in time, or the scenario ran out
    // of time while it waited), before the report is made: step is its index, what says how
    // it failed. For a debugger, which stops there.
    using ExpectationFailed = std::function<void(std::size_t step, const QString &what)>;
    void setExpectationFailed(ExpectationFailed failed) { m_expectationFailed = std::move(failed); }
    // Held (a debugger stopped the application inside a tick): no tick starts, and the time
    // held does not count in --max-real-time. A tick never starts inside another.
    void setHeld(bool held);
    // How a line step changes a port's line (the links' applyLineRequest), cause naming the
    // step ("line step, FILE:LINE"): empty when done, otherwise why not, which fails the
    // scenario at the step. Unset: every line step fails.
    using LineChange = std::function<QString(const Step &step, const QString &cause)>;
    void setLineChange(LineChange change) { m_lineChange = std::move(change); }

    // Starts the scenario on a freshly started terminal (all inputs off, InitEmulator(0)).
    // An application error fails it at once, with the application's message as the report's
    // headline.
    void play(const Scenario &scenario);
    // Starts the terminal (InitEmulator(0)) and runs it until stop(), keeping no port lines
    // unless asked to (for a control link's expectations and lines requests).
    void serve();
    void keepServedPortLines(bool kept) { m_servedLinesKept = kept; }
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
    const TerminalState &state() const { return *m_state; }
    // What the steps act through; a control link acts through it too while serving.
    TerminalActions &actions() { return *m_actions; }
    // The snapshots are another's (the window's, which refreshes on its own timer): the player
    // takes none and runs no timer of its own; tick() is to be called after each snapshot,
    // and the steps act through the actions given. Real time only.
    void followSnapshots(TerminalState &state, TerminalActions &actions);

signals:
    void finished();
    // The terminal's application stopped with an error; message in code page 1250.
    void applicationFailed(const QByteArray &message);
    // The terminal reported itself online for the first time since play() or serve().
    void cameOnline();

private:
    void begin();
    // The terminal started again (InitEmulator), for a restart through the actions: played
    // at once while serving with a fast start.
    void restart();
    // Starts the terminal StartUpReplay before the library moment `moment` and ticks it in
    // virtual time, 1 ms a tick, until its clock has reached `moment`.
    void replayStart(qint64 moment);
    // The library moment that real time has reached while serving with a fast start.
    qint64 realLibraryMoment() const;
    // After a tick: how many milliseconds the next one may wait (at least 1), by what the
    // library has due, what the steps wait for and what was handed over.
    qint64 idleFor() const;
    void timerFired();
    void runVirtualTicks();
    void advance();
    bool checkExpectation(const Expectation &expect, qint64 now);
    void nextStep();
    void received(int port, std::string_view text);
    void passLinesNoStepExpects();
    void finish(Outcome outcome, const QString &what, std::vector<PartOutcome> parts = {});

    QTimer m_timer;
    // Real time a tick may spend testing port lines against expectations before it leaves
    // the rest to the next tick, so that timeouts and signals are seen in between.
    std::chrono::milliseconds m_workPerTick = ExpectationCheck::DefaultWork;
    QDeadlineTimer m_work;
    Clock m_clock;
    EmulSetClockFunction m_libraryClock = nullptr;
    // Serving with a fast start: the library moment last set; while replaying, ticks advance
    // it by 1 ms each; after, it follows the monotonic clock from an anchor.
    EmulSetClockFunction m_startClock = nullptr;
    EmulNextDueFunction m_nextDue = nullptr;
    // Milliseconds the next virtual (or replayed) tick advances the clock by.
    qint64 m_advance = 1;
    bool m_inTick = false;
    bool m_held = false;
    qint64 m_heldSince = 0;
    qint64 m_heldTotal = 0; // real milliseconds held since the run began
    ExpectationFailed m_expectationFailed;
    bool m_wanted = false; // wake() since the tick began
    bool m_replaying = false;
    qint64 m_libraryNow = 0;
    qint64 m_anchorLibrary = 0;
    qint64 m_anchorReal = 0;
    qint64 m_virtualNow = 0;     // virtual milliseconds since the scenario started
    qint64 m_virtualStart = 0;   // the scenario's start, milliseconds since the epoch
    bool m_clockAtStart = false; // the library's clock goes to m_virtualStart at the start
    Milliseconds m_maxRealTime{10 * 60 * 1000};
    QElapsedTimer m_realTime;
    PortText m_transmitted;
    PortText m_sent;
    std::function<void()> m_afterTick;
    LineChange m_lineChange;

    TerminalState m_ownState;
    TerminalActions m_ownActions;
    TerminalState *m_state = &m_ownState;
    TerminalActions *m_actions = &m_ownActions;
    bool m_external = false;
    Scenario m_scenario;
    bool m_serving = false;
    bool m_servedLinesKept = false;
    bool m_online = false;
    // For each step, the ports (bit 1 << port) whose lines it or a later step expects.
    std::vector<unsigned> m_portsExpectedFrom;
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
    ExpectationCheck m_check;

    QString m_report;
    QString m_summary;
};

#endif // PLAYER_H
