/*
 * Plays one scenario under the control of a debug client. debugScenarios ties together the message
 * transport, the session and a ScenarioTarget, which turns the session's requests into calls on
 * the player. A run goes through launch() and start(), and its result comes back through
 * finished() to end(), which reports one exit status and closes the target to further runs.
 * Stopping and replaying are queued on the event loop, because a request may arrive while a
 * library call is still in progress.
 */
#include "dapmode.h"

#include "console.h"
#include "dapsession.h"
#include "dapstdio.h"
#include "daptarget.h"
#include "inputfile.h"
#include "player.h"
#include "scenario.h"
#include "suite.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QMetaObject>

namespace
{

// How long the last messages may take to reach the client at the end.
constexpr int FlushMilliseconds = 2000;

// The scenario a client launched, played by the program's one player.
class ScenarioTarget final : public DapTarget
{
public:
    ScenarioTarget(Player &player, EmulSetClockFunction libraryClock, Milliseconds maxRealTime)
        : m_player(player), m_libraryClock(libraryClock), m_maxRealTime(maxRealTime)
    {
    }

    // The session is constructed with the target, so the target learns of it afterwards. The
    // pointer is used without a check and must be set before the first message arrives.
    void setSession(DapSession *session) { m_session = session; }
    int exitStatus() const { return m_exitStatus; }

    bool launches() const override { return true; }
    // Depends on the library alone, not on m_virtual, which launch() sets for the run.
    bool stepsBack() const override { return m_libraryClock != nullptr; }
    QString whyNoStepBack() const override
    {
        return m_libraryClock == nullptr
                   ? QStringLiteral("the library has no clock extension: the run is in real "
                                    "time and cannot be played again the same way")
                   : QStringLiteral("a run in real time (realTime) cannot be played again the "
                                    "same way: launch it in virtual time to step back");
    }

    // Returns null on success and otherwise the reason for the client. m_launched is set only
    // after the last check, so terminate() following a refused first launch ends with Invalid.
    std::optional<QString> launch(const QJsonObject &arguments) override
    {
        const QString cwd = arguments.value(QStringLiteral("cwd")).toString();
        // Relative files are taken from the client's cwd: with /work, "a/../b" becomes /work/b. An
        // absolute file stays as it is.
        const QDir base(cwd.isEmpty() ? QDir::currentPath() : cwd);
        const QJsonValue scenario = arguments.value(QStringLiteral("scenario"));
        if (!scenario.isString() || scenario.toString().isEmpty())
            return QStringLiteral("launch needs \"scenario\": the scenario file to play");
        const QString file = QDir::cleanPath(base.absoluteFilePath(scenario.toString()));
        const ParsedScenario parsed = loadScenario(file);
        if (!parsed.scenario)
            return QStringLiteral("the scenario cannot be played:\n") +
                   parsed.errors.join(QLatin1Char('\n'));
        m_scenario = *parsed.scenario;
        // Kept for finished(), which needs it to word the outcome.
        m_case = Suite::caseOf(file, parsed);
        const QJsonValue app = arguments.value(QStringLiteral("app"));
        // Absent or null leaves the application the scenario itself names.
        if (!app.isUndefined() && !app.isNull()) {
            if (!app.isString() || app.toString().isEmpty())
                return QStringLiteral("\"app\" is the Lua application's file");
            const QString appFile = QDir::cleanPath(base.absoluteFilePath(app.toString()));
            if (QFileInfo(appFile).isDir())
                return QStringLiteral("\"app\": %1 is a folder").arg(appFile);
            if (const std::optional<QString> problem =
                    inputFileProblem(appFile, MaxApplicationFileBytes))
                return QStringLiteral("\"app\": cannot read %1: %2").arg(appFile, *problem);
            m_scenario.app = appFile;
        }
        const QJsonValue realTime = arguments.value(QStringLiteral("realTime"));
        if (!realTime.isUndefined() && !realTime.isBool())
            return QStringLiteral("\"realTime\" is true or false");
        // An absent realTime counts as false, so the run is virtual whenever the library has a
        // clock. The console note below appears only when virtual time was wanted and could not be
        // had.
        m_virtual = !realTime.toBool(false) && m_libraryClock != nullptr;
        if (!realTime.toBool(false) && m_libraryClock == nullptr)
            m_session->output(QStringLiteral("console"),
                              QStringLiteral("The library has no clock extension: playing in "
                                             "real time.\n"));
        m_player.useVirtualTime(m_virtual ? m_libraryClock : nullptr);
        m_player.setMaxRealTime(m_maxRealTime);
        m_launched = true;
        return std::nullopt;
    }

    void start() override
    {
        // The target may have been terminated between launch and start.
        if (m_ended)
            return;
        m_started = true;
        m_session->output(QStringLiteral("console"),
                          QStringLiteral("Playing %1 in %2 time.\n")
                              .arg(m_scenario.file,
                                   m_virtual ? QStringLiteral("virtual") : QStringLiteral("real")));
        m_player.play(m_scenario);
    }

    void terminate() override
    {
        if (m_ended)
            return;
        // Dropped first, because finished() ignores the end of a run while a replay is Asked, and
        // the session would then never be told.
        m_replay = Replay::None;
        // Nothing has played, so no finished() will follow; the run is ended right here.
        if (!m_started) {
            end(m_launched ? SomeFailed : Invalid);
            return;
        }
        // No tick starts again; once the library call in progress (if stopped) has returned,
        // the run ends as interrupted (finished() follows).
        m_terminating = true;
        m_player.setHeld(true);
        QMetaObject::invokeMethod(
            qApp,
            [this] {
                // The run may have finished by itself before this call came round. If it has been
                // reported already, end() does nothing.
                if (m_player.running())
                    m_player.stop();
                else
                    end(SomeFailed);
            },
            Qt::QueuedConnection);
    }

    void detached() override { terminate(); }

    void stopOnFailedExpectations(bool on) override
    {
        if (!on) {
            // An empty function takes the callback away.
            m_player.setExpectationFailed({});
            return;
        }
        m_player.setExpectationFailed([this](std::size_t step, const QString &what) {
            // The step is an index into m_scenario, so m_scenario must stay the scenario that is
            // being played.
            const Step &failed = m_scenario.steps[step];
            m_session->expectationFailed(
                m_scenario.file, failed.line,
                QStringLiteral("%1 (line %2: %3)").arg(what).arg(failed.line).arg(failed.source));
        });
    }

    // Once terminate() has begun, a request to continue cannot release the player again.
    void hold(bool held) override { m_player.setHeld(held || m_terminating); }

    bool replaying() const override { return m_replay != Replay::None; }

    void replayFromStart() override
    {
        if (m_ended)
            return;
        // Set before the queued call, so replaying() is true at once and an end of the current run
        // in the meantime is not taken for the final one.
        m_replay = Replay::Asked;
        // Once the library call in progress has returned.
        QMetaObject::invokeMethod(
            qApp,
            [this] {
                // terminate() may have set this back to None while the call was waiting.
                if (m_replay == Replay::Asked && !m_ended) {
                    m_replay = Replay::Running;
                    m_player.play(m_scenario);
                }
            },
            Qt::QueuedConnection);
    }

    // The moment asked for was reached; from here the run counts as an ordinary one and its end is
    // reported.
    void replayEnded() override { m_replay = Replay::None; }

    const TerminalState *terminalState() const override { return &m_player.state(); }
    int inputs() const override { return m_player.actions().inputs(); }

    // The player finished the scenario (or was stopped).
    void finished()
    {
        if (m_ended)
            return;
        // A run that is being replayed ends only when the replay does, or gives up.
        if (m_replay == Replay::Asked)
            return;
        if (m_replay == Replay::Running) {
            m_replay = Replay::None;
            m_session->output(QStringLiteral("console"),
                              QStringLiteral("The replay ended before it reached the moment "
                                             "asked for: the run was not the same.\n"));
        }
        // Reads the player's results, so it has to come before anything plays again.
        const FileOutcome outcome = Suite::outcomeOf(m_player, m_scenario, m_case);
        m_session->output(QStringLiteral("stdout"), outcome.output);
        end(m_player.outcome() == Player::Outcome::Passed ? AllPassed : SomeFailed);
    }

private:
    // None becomes Asked on a request, Running when the scenario plays again, and None once the
    // moment is reached or the run ends first.
    enum class Replay { None, Asked, Running };

    void end(int status)
    {
        // The first status wins; a later end, such as a stop after a finish, is not reported
        // twice.
        if (m_ended)
            return;
        m_ended = true;
        m_exitStatus = status;
        m_session->runEnded(status);
    }

    Player &m_player;
    EmulSetClockFunction m_libraryClock;
    Milliseconds m_maxRealTime;
    DapSession *m_session = nullptr;
    Scenario m_scenario;
    CaseResult m_case;
    bool m_virtual = false;
    bool m_launched = false;
    bool m_started = false;
    bool m_terminating = false;
    bool m_ended = false;
    Replay m_replay = Replay::None;
    // Stays so when the session is over before any run has ended.
    int m_exitStatus = Invalid;
};

} // namespace

int debugScenarios(Player &player, const RunOptions &options, const EmulDebugger &debugger,
                   EmulSetClockFunction libraryClock)
{
    DapStdio stdio;
    LibraryDebugger library(debugger);
    ScenarioTarget target(player, libraryClock, options.maxRealTime);
    // The session refers to the target, the library and the transport, so it is declared after
    // them and destroyed before them.
    DapSession session(target, &library, [&stdio](const QJsonObject &m) { stdio.send(m); });
    target.setSession(&session);
    QObject::connect(&player, &Player::finished, qApp, [&target] { target.finished(); });
    QObject::connect(&stdio, &DapStdio::message, &session, &DapSession::received);
    QObject::connect(&stdio, &DapStdio::closed, &session, &DapSession::closed);
    QObject::connect(&session, &DapSession::sessionFinished, qApp, [] {
        // After the reply on its way.
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    stdio.start();
    // Returns when the session is over, or on SIGINT or SIGTERM.
    QCoreApplication::exec();
    // A signal leaves the event loop without going through terminate(), so the player may still be
    // at work.
    if (player.running())
        player.stop();
    // Comes after the stop, so that messages sent because of it are still written.
    stdio.flush(FlushMilliseconds);
    // The value passed to exit() is not used; the status is the one the run ended with.
    return target.exitStatus();
}
