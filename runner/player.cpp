#include "player.h"

#include "em_dll.h"
#include "report.h"

#include <QElapsedTimer>
#include <chrono>

namespace
{

qint64 monotonicMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QString cursorText(const TerminalState &state)
{
    QString text =
        QStringLiteral("row %1, column %2, %3")
            .arg(state.row())
            .arg(state.column())
            .arg(state.cursorShown() ? QStringLiteral("shown") : QStringLiteral("hidden"));
    if (!state.cursorInside())
        text += QStringLiteral(" (outside the display)");
    return text;
}

} // namespace

Player::Player(QObject *parent) : QObject(parent), m_clock(monotonicMilliseconds)
{
    // The panel's refresh: the fastest rate the platform's timer delivers.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(1);
    connect(&m_timer, &QTimer::timeout, this, &Player::tick);
}

void Player::begin()
{
    m_state.clear();
    m_outcome = Outcome::Running;
    m_start = m_clock();
    m_ticks = 0;
    m_step = 0;
    m_acted = false;
    m_stepStarted = false;
    m_report.clear();
    m_summary.clear();
    m_timer.start();
}

void Player::play(const Scenario &scenario)
{
    m_scenario = scenario;
    m_serving = false;
    // A fresh terminal: the input levels are wired from outside and survive a restart.
    SetPinState(0);
    InitEmulator(0);
    begin();
}

void Player::serve()
{
    m_scenario = Scenario();
    m_serving = true;
    InitEmulator(0);
    begin();
}

void Player::stop()
{
    if (!running())
        return;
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
    ++m_ticks;
    m_state.take(m_transmitted);
    if (!m_serving) {
        m_acted = false;
        advance();
    }
    if (m_afterTick)
        m_afterTick();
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
            if (step.kind == Step::Expect && m_stepStarted)
                evaluate(step.expect, &parts);
            finish(Outcome::TimedOut,
                   QStringLiteral("the scenario ran out of time (timeout %1)")
                       .arg(durationText(m_scenario.timeout)),
                   std::move(parts));
            return;
        }
        switch (step.kind) {
        case Step::Type:
        case Step::Key:
            for (const char code : step.keys) {
                const char keyText[2] = {code, 0};
                TerminalKeyPress(keyText);
            }
            m_acted = true;
            break;
        case Step::Send:
            DataSendToPort(step.port, step.text.constData());
            if (m_sent)
                m_sent(step.port, std::string_view(step.text.constData(),
                                                   static_cast<std::size_t>(step.text.size())));
            m_acted = true;
            break;
        case Step::Inputs:
            SetPinState(step.inputs);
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
        }
        nextStep();
    }
    finish(Outcome::Passed, {});
}

bool Player::checkExpectation(const Expectation &expect, qint64 now)
{
    if (!m_stepStarted) {
        m_stepStarted = true;
        m_stepStart = now;
        m_portProgress.assign(expect.ports.size(), PortProgress());
    }
    if (evaluate(expect, nullptr)) {
        // Each port's matched line and those before it are not matched again.
        for (std::size_t i = 0; i < expect.ports.size(); ++i)
            m_state.port(expect.ports[i].port).setMark(m_portProgress[i].matchedAt + 1);
        return true;
    }
    if (now - m_stepStart >= expect.within.count()) {
        std::vector<PartOutcome> parts;
        evaluate(expect, &parts);
        finish(Outcome::Failed,
               QStringLiteral("did not hold within %1").arg(durationText(expect.within)),
               std::move(parts));
    }
    return false;
}

bool Player::evaluate(const Expectation &expect, std::vector<PartOutcome> *parts)
{
    bool all = true;
    auto part = [&](bool holds, auto &&expected, auto &&seen) {
        all = all && holds;
        if (parts)
            parts->push_back({expected(), seen(), holds});
        return holds;
    };

    for (const DisplayPart &d : expect.display) {
        if (d.line >= 0) {
            const QString &line = m_state.line(d.line);
            part(
                d.matcher.test(line),
                [&] {
                    return QStringLiteral("display line %1 %2")
                        .arg(d.line)
                        .arg(d.matcher.describe());
                },
                [&] { return quotedText(line); });
        } else {
            int found = -1;
            for (int i = 0; i < DisplayLineCount && found < 0; ++i)
                if (d.matcher.test(m_state.line(i)))
                    found = i;
            part(
                found >= 0,
                [&] { return QStringLiteral("a display line %1").arg(d.matcher.describe()); },
                [&] {
                    return found >= 0 ? QStringLiteral("line %1").arg(found)
                                      : QStringLiteral("no line does");
                });
        }
    }
    for (const LampPart &l : expect.lamps) {
        const bool on = m_state.lampOn(l.lamp);
        auto onOff = [](bool b) { return b ? QStringLiteral("on") : QStringLiteral("off"); };
        part(
            on == l.on,
            [&] {
                return QStringLiteral("lamp %1 %2")
                    .arg(QLatin1String(Lamps[l.lamp].name), onOff(l.on));
            },
            [&] { return onOff(on); });
    }
    for (std::size_t i = 0; i < expect.ports.size(); ++i) {
        const PortPart &p = expect.ports[i];
        PortProgress &progress = m_portProgress[i];
        const PortHistory &history = m_state.port(p.port);
        // Each line is tested once: lines do not change, and a long line can cost a regular
        // expression some time.
        if (progress.matchedAt < 0) {
            for (qint64 line = std::max({progress.checkedTo, history.mark(), history.first()});
                 line < history.end() && progress.matchedAt < 0; ++line)
                if (p.matcher.test(history.at(line)))
                    progress.matchedAt = line;
            progress.checkedTo = history.end();
        }
        part(
            progress.matchedAt >= 0,
            [&] {
                return QStringLiteral("a new %1 line %2")
                    .arg(portKey(p.port), p.matcher.describe());
            },
            [&] {
                if (progress.matchedAt >= 0)
                    return quotedText(history.at(progress.matchedAt));
                const qint64 fresh = history.end() - std::max(history.mark(), history.first());
                if (fresh <= 0)
                    return QStringLiteral("no new line");
                QStringList shown;
                for (const QString &line : history.last(std::min<qint64>(fresh, 3)))
                    shown << quotedText(line);
                return QStringLiteral("%1 new line%2, none does; the last: %3")
                    .arg(fresh)
                    .arg(fresh == 1 ? "" : "s")
                    .arg(shown.join(QStringLiteral(", ")));
            });
    }
    if (expect.cursor) {
        const CursorPart &c = *expect.cursor;
        const bool holds = (!c.row || *c.row == m_state.row()) &&
                           (!c.column || *c.column == m_state.column()) &&
                           (!c.shown || *c.shown == m_state.cursorShown());
        part(
            holds,
            [&] {
                QStringList what;
                if (c.row)
                    what << QStringLiteral("row %1").arg(*c.row);
                if (c.column)
                    what << QStringLiteral("column %1").arg(*c.column);
                if (c.shown)
                    what << (*c.shown ? QStringLiteral("shown") : QStringLiteral("hidden"));
                return QStringLiteral("cursor ") + what.join(QStringLiteral(", "));
            },
            [&] { return cursorText(m_state); });
    }
    return all;
}

void Player::finish(Outcome outcome, const QString &what, std::vector<PartOutcome> parts)
{
    m_timer.stop();
    m_outcome = outcome;
    if (outcome != Outcome::Passed) {
        const std::size_t step = std::min(m_step, m_scenario.steps.size() - 1);
        m_report = failureReport(m_scenario, step, what, parts, m_state);
        m_summary = m_report.section(QLatin1Char('\n'), 0, 0);
    }
    emit finished();
}
