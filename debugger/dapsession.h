// One Debug Adapter Protocol session: a client's requests handled in order, its events sent,
// over the library's debugging extension and the program behind it (DapTarget). The paused
// state lives here: when the library stops the application (from inside a library call) the
// session sends "stopped" and runs the event loop, so that the client's requests (stackTrace,
// scopes, variables, evaluate, setBreakpoints) are answered, until one makes it go on.
//
// Walk of a breakpoint: the client's setBreakpoints -> LibraryDebugger::setBreakpoints (the
// library places them, the reply's lines say where) -> the program's next tick calls the
// library -> the application runs the line -> the library calls stopped() -> "stopped" event ->
// the event loop runs here -> stackTrace / scopes / variables read through the extension ->
// "continue" -> stopped() returns EMUL_DEBUG_CONTINUE -> the library call goes on and returns
// -> the next tick as ever.
//
// Bad input: a body that is not a JSON object, a message that is not a request, a request
// before initialize, an unknown command, arguments that are not what the command takes: an
// error response (success false with a message), the session goes on. Broken framing and a
// stream that ends are the transport's: it closes, and the session ends (closed()).
#ifndef DAPSESSION_H
#define DAPSESSION_H

#include "librarydebugger.h"

#include <QByteArray>
#include <QEventLoop>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class DapTarget;

class DapSession : public QObject, private LibraryDebugger::Host
{
    Q_OBJECT

public:
    using Send = std::function<void(const QJsonObject &message)>;

    // library null: a library without the extension (every request that needs it refused).
    DapSession(DapTarget &target, LibraryDebugger *library, Send send, QObject *parent = nullptr);
    ~DapSession() override;

    // One message body from the client.
    void received(const QByteArray &body);
    // The client's stream ended (or broke, for why): a stopped application goes on, the
    // library is detached, and a launched run ends.
    void closed(const QString &why);

    // From the program: the run ended with the exit status (output already sent): "exited"
    // and "terminated" follow.
    void runEnded(int exitCode);
    // From the program: a line for the client's console ("console", "stdout", "stderr").
    void output(const QString &category, const QString &text);
    // From the program, when the client asked for failed expectations: an expectation failed
    // at a step (file and line of the scenario); the session stops here (between library
    // calls) until the client goes on.
    void expectationFailed(const QString &file, int line, const QString &description);

    bool paused() const { return m_pauseLoop != nullptr; }
    bool initialized() const { return m_initialized; }
    // The session is over: the client disconnected, or its stream ended.
    bool finished() const { return m_finished; }

signals:
    // The client disconnected, or its stream ended: the program may end.
    void sessionFinished();

private:
    using Handler = void (DapSession::*)(const QJsonObject &request);

    // LibraryDebugger::Host
    int stopped(const QJsonObject &stop) override;
    void libraryEvent(const QJsonObject &event) override;

    void handle(const QJsonObject &request);
    void respond(const QJsonObject &request, const QJsonObject &body = {});
    void fail(const QJsonObject &request, const QString &message);
    void sendEvent(const QString &name, const QJsonObject &body = {});
    // Leaves the paused state with the action (EMUL_DEBUG_CONTINUE ...).
    void resume(int action);

    void initialize(const QJsonObject &request);
    void launch(const QJsonObject &request);
    void attach(const QJsonObject &request);
    void configurationDone(const QJsonObject &request);
    void setBreakpoints(const QJsonObject &request);
    void setExceptionBreakpoints(const QJsonObject &request);
    void threads(const QJsonObject &request);
    void stackTrace(const QJsonObject &request);
    void scopes(const QJsonObject &request);
    void variables(const QJsonObject &request);
    void evaluate(const QJsonObject &request);
    void exceptionInfo(const QJsonObject &request);
    void continueRequest(const QJsonObject &request);
    void next(const QJsonObject &request);
    void stepIn(const QJsonObject &request);
    void stepOut(const QJsonObject &request);
    void pause(const QJsonObject &request);
    void stepBack(const QJsonObject &request);
    void reverseContinue(const QJsonObject &request);
    void disconnect(const QJsonObject &request);
    void terminate(const QJsonObject &request);

    void startIfReady();
    void goBack(const QJsonObject &request, bool toBreakpoint);
    // While a replay runs: the goal's stop; true when the session stops there for the client.
    bool replayReached(const QJsonObject &stop);
    void replayTo(qint64 call, qint64 line, int depth);
    QJsonObject terminalVariables(qint64 reference) const;
    int breakpointId(const QString &file, int index) const;
    void endSession();

    DapTarget &m_target;
    LibraryDebugger *m_library;
    Send m_send;
    qint64 m_seq = 0;

    bool m_initialized = false;
    bool m_launched = false;
    bool m_configured = false;
    bool m_started = false;
    bool m_finished = false;
    bool m_runEnded = false;
    bool m_stopOnEntry = false;
    bool m_entryPending = false;
    bool m_errorsFilter = false;
    bool m_expectationsFilter = false;

    // Breakpoint ids by file (its canonical path) and index in its last setBreakpoints.
    QHash<QString, std::vector<int>> m_breakpointIds;
    int m_nextBreakpointId = 1;

    // The paused state.
    QPointer<QEventLoop> m_pauseLoop;
    int m_resumeAction = EMUL_DEBUG_CONTINUE;
    QJsonObject m_stop;        // the library's stop text
    QString m_stopReason;      // as the client was told
    QString m_stopDescription; // for exceptionInfo
    // A failed expectation's stop: the step's place and what failed.
    struct Expectation {
        QString file;
        int line = 0;
        QString description;
    };
    std::optional<Expectation> m_expectation;

    // Stepping back: the replay's pass.
    enum class Back { None, FindGoal, ToGoal };
    Back m_back = Back::None;
    bool m_backToBreakpoint = false;
};

#endif // DAPSESSION_H
