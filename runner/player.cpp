#include "player.h"

#include "applicationerror.h"
#include "codepage.h"
#include "displayrules.h"
#include "report.h"
#include "tavrik/em_dll.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <utility>

namespace
{

// A steady clock, so that a change of the system's time cannot stretch or cut a timeout.
qint64 monotonicMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

Player::Player(QObject *parent) : QObject(parent), m_clock(monotonicMilliseconds)
{
    m_ownActions.setSent([this](int port, std::string_view text) { received(port, text); });
    m_ownActions.setRestart([this] { restart(); });
    // The panel's refresh: the fastest rate the platform's timer delivers.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(1);
    connect(&m_timer, &QTimer::timeout, this, &Player::timerFired);
}

// Null goes back to real time. Not for use during a run: m_start would still hold a time from the
// other clock.
void Player::useVirtualTime(EmulSetClockFunction setLibraryClock)
{
    m_libraryClock = setLibraryClock;
    if (m_libraryClock) {
        m_clock = [this] { return m_virtualNow; };
        // Ticks in batches, each time the event loop comes round.
        m_timer.setInterval(0);
    } else {
        m_clock = monotonicMilliseconds;
        m_timer.setInterval(1);
    }
}

// In virtual time, the scenario's clock plus the ticks played: a start at 12:00:00.000 reads
// 12:00:01.500 after 1500 ticks.
qint64 Player::wallClock() const
{
    if (m_libraryClock)
        return m_virtualStart + m_virtualNow;
    return QDateTime::currentMSecsSinceEpoch();
}

void Player::followSnapshots(TerminalState &state, TerminalActions &actions)
{
    m_state = &state;
    m_actions = &actions;
    m_external = true;
    m_timer.stop();
}

void Player::setHeld(bool held)
{
    if (held == m_held)
        return;
    m_held = held;
    if (held)
        m_heldSince = m_realTime.elapsed();
    else
        m_heldTotal += m_realTime.elapsed() - m_heldSince;
}

void Player::timerFired()
{
    if (m_held || m_inTick)
        return;
    if (m_libraryClock) {
        runVirtualTicks();
        return;
    }
    tick();
    // A served terminal sleeps until the library next has something due.
    if (m_serving && m_nextDue && running())
        m_timer.start(static_cast<int>(idleFor()));
}

void Player::wake()
{
    m_wanted = true;
    if (!m_inTick && m_serving && m_nextDue && m_timer.isActive() && m_timer.remainingTime() > 1)
        m_timer.start(1);
}

qint64 Player::idleFor() const
{
    if (!m_nextDue || m_wanted || m_acted || m_work.hasExpired())
        return 1;
    qint64 idle = m_nextDue();
    if (idle < 0 || idle > MaxIdle.count())
        idle = MaxIdle.count();
    if (!m_serving && m_step < m_scenario.steps.size()) {
        // What the steps wait for: the scenario's timeout, the current wait or expectation.
        if (!m_stepStarted)
            return 1;
        const qint64 now = m_clock();
        idle = std::min(idle, m_start + m_scenario.timeout.count() - now);
        const Step &step = m_scenario.steps[m_step];
        if (step.kind == Step::Wait)
            idle = std::min(idle, m_stepStart + step.wait.count() - now);
        else if (step.kind == Step::Expect)
            idle = std::min(idle, m_stepStart + step.expect.within.count() - now);
    }
    return std::max<qint64>(idle, 1);
}

void Player::runVirtualTicks()
{
    // Ticks back to back for a few milliseconds, then back to the event loop, which ends the
    // run on SIGINT and SIGTERM and where the real-time guard looks. The batch's end is looked
    // at after every tick, since one tick can be slow (an application's timer that takes
    // most of its call's time): so a signal or the guard ends any run within a tick of it.
    constexpr std::chrono::milliseconds Batch{20};
    const QDeadlineTimer batchEnd(Batch, Qt::PreciseTimer);
    while (running() && !m_held) {
        tick();
        // A tick that used up its time for testing port lines ends the batch too. (One look
        // at the clock for both.)
        const qint64 now = QDeadlineTimer::current(Qt::PreciseTimer).deadlineNSecs();
        if (now >= m_work.deadlineNSecs() || now >= batchEnd.deadlineNSecs())
            break;
    }
    if (running() && m_realTime.elapsed() - m_heldTotal >= m_maxRealTime.count())
        finish(Outcome::TimedOut,
               QStringLiteral("made no progress: still running after %1 of real time "
                              "(--max-real-time) at %2 of virtual time")
                   .arg(durationText(m_maxRealTime), durationText(Milliseconds(elapsed()))));
}

void Player::begin()
{
    m_state->clear();
    m_state->setPortLinesKept(!m_serving || m_servedLinesKept);
    m_online = false;
    m_outcome = Outcome::Running;
    m_realTime.start();
    m_heldTotal = 0;
    m_heldSince = 0;
    m_start = m_clock();
    m_ticks = 0;
    m_step = 0;
    m_acted = false;
    m_stepStarted = false;
    m_report.clear();
    m_summary.clear();
    if (!m_external)
        m_timer.start();
}

void Player::play(const Scenario &scenario)
{
    m_scenario = scenario;
    m_serving = false;
    m_portsExpectedFrom.assign(m_scenario.steps.size() + 1, 0);
    for (std::size_t i = m_scenario.steps.size(); i-- > 0;) {
        unsigned ports = m_portsExpectedFrom[i + 1];
        if (m_scenario.steps[i].kind == Step::Expect)
            for (const PortPart &part : m_scenario.steps[i].expect.ports)
                ports |= 1u << part.port;
        m_portsExpectedFrom[i] = ports;
    }
    // The library reads the application to run at InitEmulator: the scenario's own, or else
    // the one the program was started with.
    static const QByteArray programApp = qgetenv("EMUL_APP");
    qputenv("EMUL_APP", scenario.app.isEmpty() ? programApp : QFile::encodeName(scenario.app));
    if (m_libraryClock) {
        m_virtualNow = 0;
        m_virtualStart = scenario.clock.toMSecsSinceEpoch();
        // Set at the start itself (restart), after the inputs went off: the application of
        // the scenario before must see nothing of this one's clock.
        m_clockAtStart = true;
    }
    m_actions->reset();
    begin();
}

void Player::serve()
{
    m_scenario = Scenario();
    m_serving = true;
    m_portsExpectedFrom.assign(1, 0);
    if (!m_startClock) {
        InitEmulator(0);
        begin();
        return;
    }
    begin();
    replayStart(QDateTime::currentMSecsSinceEpoch());
}

void Player::restart()
{
    if (std::exchange(m_clockAtStart, false))
        m_libraryClock(m_virtualStart);
    if (m_serving && m_startClock && running())
        replayStart(realLibraryMoment());
    else
        InitEmulator(0);
}

qint64 Player::realLibraryMoment() const
{
    return std::max(m_libraryNow, m_anchorLibrary + (monotonicMilliseconds() - m_anchorReal));
}

void Player::replayStart(qint64 moment)
{
    const qint64 startedReal = monotonicMilliseconds();
    // Before InitEmulator the library's clock may be set back: the new terminal starts there.
    m_libraryNow = moment - StartUpReplay.count();
    m_startClock(m_libraryNow);
    InitEmulator(0);
    m_replaying = true;
    QElapsedTimer real;
    real.start();
    while (running() && m_libraryNow < moment && real.elapsed() < MaxReplayRealTime.count()) {
        tick();
        // The last tick lands on the moment.
        m_advance = std::min(idleFor(), moment - m_libraryNow);
    }
    m_advance = 1;
    m_replaying = false;
    // From here on the clock runs with the machine's: forward to the real time the replay
    // took, never back.
    m_anchorReal = monotonicMilliseconds();
    m_anchorLibrary = std::max(m_libraryNow, moment + (m_anchorReal - startedReal));
}

void Player::received(int port, std::string_view text)
{
    m_state->received(port, text, elapsed());
    if (m_sent)
        m_sent(port, text);
}

// Does nothing once a run has ended, so a late call cannot replace its outcome.
void Player::stop()
{
    if (!running())
        return;
    // Serving has no steps for finish() to report on.
    if (m_serving) {
        m_timer.stop();
        m_outcome = Outcome::Passed;
        emit finished();
        return;
    }
    finish(Outcome::Interrupted, QStringLiteral("interrupted"));
}

void Player::tick()
{
    if (!running())
        return;
    m_inTick = true;
    m_wanted = false;
    if (m_libraryClock) {
        m_virtualNow += m_advance;
        m_libraryClock(m_virtualStart + m_virtualNow);
    } else if (m_startClock) {
        m_libraryNow = m_replaying ? m_libraryNow + m_advance : realLibraryMoment();
        m_startClock(m_libraryNow);
    }
    m_advance = 1;
    ++m_ticks;
    m_work.setRemainingTime(m_workPerTick);
    // Another's snapshot (the window's) was taken just before.
    if (!m_external)
        m_state->take(m_transmitted, elapsed());
    if (!m_online && (m_state->status() & OnlineBit)) {
        m_online = true;
        emit cameOnline();
    }
    const std::optional<QByteArray> &error = m_state->applicationError();
    if (error)
        emit applicationFailed(*error);
    if (!m_serving) {
        m_acted = false;
        if (error)
            finish(Outcome::Failed,
                   QStringLiteral("application error: ") +
                       applicationErrorText(std::string_view(
                           error->constData(), static_cast<std::size_t>(error->size()))));
        else
            advance();
        passLinesNoStepExpects();
    }
    // The links and the control link look at the terminal again once a replayed start-up is
    // over: nothing outside can see it in between.
    if (m_afterTick && !m_replaying)
        m_afterTick();
    m_inTick = false;
    if (m_libraryClock && running())
        m_advance = idleFor();
}

void Player::passLinesNoStepExpects()
{
    const unsigned expected = m_portsExpectedFrom[std::min(m_step, m_scenario.steps.size())];
    for (int port = 0; port < PortCount; ++port)
        if (!(expected & (1u << port)))
            m_state->port(port).setMark(m_state->port(port).end());
}

void Player::nextStep()
{
    ++m_step;
    m_stepStarted = false;
}

void Player::advance()
{
    const qint64 now = m_clock();
    while (m_step < m_scenario.steps.size()) {
        const Step &step = m_scenario.steps[m_step];
        if (now - m_start >= m_scenario.timeout.count()) {
            std::vector<PartOutcome> parts;
            const QString what = QStringLiteral("the scenario ran out of time (timeout %1)")
                                     .arg(durationText(m_scenario.timeout));
            if (step.kind == Step::Expect && m_stepStarted) {
                if (m_expectationFailed)
                    m_expectationFailed(m_step, what);
                m_check.evaluate(*m_state, &parts, m_work);
            }
            finish(Outcome::TimedOut, what, std::move(parts));
            return;
        }
        switch (step.kind) {
        case Step::Type:
        case Step::Key:
            m_actions->pressKeys(step.keys);
            m_acted = true;
            break;
        case Step::Send:
            m_actions->send(step.port, step.text);
            m_acted = true;
            break;
        case Step::Inputs:
            m_actions->setInputs(step.inputs);
            m_acted = true;
            break;
        case Step::Wait:
            if (!m_stepStarted) {
                m_stepStarted = true;
                m_stepStart = now;
            }
            if (now - m_stepStart < step.wait.count())
                return;
            break;
        case Step::Expect:
            // Checked against a snapshot taken after everything handed over before it.
            if (m_acted || !checkExpectation(step.expect, now))
                return;
            break;
        case Step::Line: {
            const QString cause =
                QStringLiteral("line step, %1:%2").arg(m_scenario.file).arg(step.line);
            const QString error = m_lineChange ? m_lineChange(step, cause)
                                               : QStringLiteral("%1 has no link in this run")
                                                     .arg(portKey(step.lineChange.port));
            if (!error.isEmpty()) {
                finish(Outcome::Failed, QStringLiteral("line: ") + error);
                return;
            }
            break;
        }
        }
        nextStep();
    }
    // What the last steps handed over gets a snapshot of its own: an application that fails
    // on it fails the scenario.
    if (m_acted)
        return;
    finish(Outcome::Passed, {});
}

bool Player::checkExpectation(const Expectation &expect, qint64 now)
{
    if (!m_stepStarted) {
        m_stepStarted = true;
        m_stepStart = now;
        PortPositions from{};
        for (int port = 0; port < PortCount; ++port)
            from[port] = m_state->port(port).mark();
        m_check = ExpectationCheck(expect, from);
    }
    if (m_check.evaluate(*m_state, nullptr, m_work)) {
        // Each port's matched line and those before it are not matched again.
        const PortPositions after = m_check.positionsAfterMatch();
        for (int port = 0; port < PortCount; ++port)
            m_state->port(port).setMark(after[port]);
        return true;
    }
    if (now - m_stepStart >= expect.within.count()) {
        const QString what =
            QStringLiteral("did not hold within %1").arg(durationText(expect.within));
        if (m_expectationFailed)
            m_expectationFailed(m_step, what);
        std::vector<PartOutcome> parts;
        m_check.evaluate(*m_state, &parts, m_work);
        finish(Outcome::Failed, what, std::move(parts));
    }
    return false;
}

void Player::finish(Outcome outcome, const QString &what, std::vector<PartOutcome> parts)
{
    m_timer.stop();
    m_outcome = outcome;
    if (outcome != Outcome::Passed) {
        const std::size_t step = std::min(m_step, m_scenario.steps.size() - 1);
        m_report = failureReport(m_scenario, step, what, parts, *m_state);
        m_summary = m_report.section(QLatin1Char('\n'), 0, 0);
    }
    emit finished();
}
