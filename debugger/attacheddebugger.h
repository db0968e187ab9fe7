// A running terminal's debugger (the window's --dap, emulator-run --serve --dap): DAP clients
// attach through a socket (dapserver.h), one at a time, each with a session of its own. What the
// program does while the application is stopped is its hold function's: it ticks no more, its
// port links hand the library nothing (host texts wait in their queues) and its control link
// answers only what reads (state from the last snapshot), its actions waiting in order; all go
// on after continue.
#ifndef ATTACHEDDEBUGGER_H
#define ATTACHEDDEBUGGER_H

#include "controloption.h"
#include "tavrik/em_debug.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class DapServer;
class LibraryDebugger;
class PortLinks;
class TerminalState;

class AttachedDebugger
{
public:
    struct Program {
        // The application stopped (true) or goes on (false).
        std::function<void(bool held)> hold;
        // The client asks the running terminal to end.
        std::function<void()> terminate;
        std::function<const TerminalState *()> state;
        std::function<int()> inputs;
    };

    AttachedDebugger(const EmulDebugger &debugger, Program program);
    ~AttachedDebugger();
    AttachedDebugger(const AttachedDebugger &) = delete;
    AttachedDebugger &operator=(const AttachedDebugger &) = delete;

    // Starts listening at spec (the socket in the links' instance folder by default); false
    // with *error set when it cannot.
    bool open(const ControlSpec &spec, PortLinks &links, QString *error);
    // The lines printed at start ("Debug adapter: LINK"); none without a socket.
    QStringList startLines() const;
    // A scenario the program plays (emulator --play) failed an expectation at a step (file
    // and line): an attached client that asked for failed expectations stops there.
    void expectationFailed(const QString &file, int line, const QString &description);

private:
    class Target;
    std::unique_ptr<LibraryDebugger> m_library;
    std::unique_ptr<Target> m_target;
    std::unique_ptr<DapServer> m_server;
};

#endif // ATTACHEDDEBUGGER_H
