// What the program behind a debug adapter offers it: emulator-run --dap launches a scenario
// and can replay it, a running terminal (the window, emulator-run --serve) is attached to.
// The adapter knows Lua only through the library's extension and the terminal only through
// this.
#ifndef DAPTARGET_H
#define DAPTARGET_H

#include <QJsonObject>
#include <QString>
#include <optional>

class TerminalState;

class DapTarget
{
public:
    virtual ~DapTarget() = default;

    // Whether a client may launch (emulator-run --dap) or attach (a running terminal).
    virtual bool launches() const = 0;
    // Whether the run can be replayed to a position (stepBack, reverseContinue).
    virtual bool stepsBack() const { return false; }
    // Why stepping back is not possible in this run; empty when it is.
    virtual QString whyNoStepBack() const { return QStringLiteral("this run cannot go back"); }

    // The launch or attach request's arguments; the reason it is refused, or nothing. Nothing
    // runs yet: start() follows once the client has set its breakpoints.
    virtual std::optional<QString> launch(const QJsonObject &arguments) = 0;
    virtual void start() = 0;
    // The client asks the run to end (terminate, or disconnect with terminateDebuggee).
    virtual void terminate() = 0;
    // The client left without ending the run.
    virtual void detached() {}

    // The client wants (or no longer wants) a stop at the step of a failed expectation.
    virtual void stopOnFailedExpectations(bool on) { static_cast<void>(on); }
    // The application is stopped (held true) or goes on (false): the program's ticks call
    // nothing in the library in between, and what comes for it waits.
    virtual void hold(bool held) { static_cast<void>(held); }
    // Called while the application is stopped, the library told where to replay to: from now
    // on the program shows nothing of the run, and once the library call in progress has
    // returned it starts the run again from its beginning, as the first time.
    virtual void replayFromStart() {}
    // The replay reached the moment asked for: the program shows the run again.
    virtual void replayEnded() {}
    // Whether a replay was asked for or runs.
    virtual bool replaying() const { return false; }

    // The terminal the run drives, for the Terminal scope of a failed expectation; null for
    // none.
    virtual const TerminalState *terminalState() const { return nullptr; }
    virtual int inputs() const { return 0; }
};

#endif // DAPTARGET_H
