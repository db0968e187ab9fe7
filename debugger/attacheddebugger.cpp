/*
 * Puts a running program's callbacks behind the DapTarget interface and serves them to debugger
 * clients. The constructor makes the library debugger and the target once; the server's factory
 * then makes a session on both for each client it takes. The target in turn asks the server about
 * tokens, so it is given the server's pointer once that exists.
 */
#include "attacheddebugger.h"

#include "dapserver.h"
#include "dapsession.h"
#include "daptarget.h"
#include "librarydebugger.h"

class AttachedDebugger::Target final : public DapTarget
{
public:
    explicit Target(Program program) : m_program(std::move(program)) {}
    void setServer(const DapServer *server) { m_server = server; }

    bool launches() const override { return false; }
    // Launches nothing: it checks the token in the request's arguments. A returned text is the
    // refusal; nullopt lets the client in, also when the server has no token.
    std::optional<QString> launch(const QJsonObject &arguments) override
    {
        if (m_server != nullptr && m_server->needsToken() &&
            !m_server->tokenMatches(arguments.value(QStringLiteral("token")).toString()))
            return QStringLiteral("unauthorized: this adapter's TCP port needs \"token\", the "
                                  "text of the file the program named at start");
        return std::nullopt;
    }
    void start() override {}
    void terminate() override
    {
        // The program may leave this function unset, and calling an empty std::function throws.
        if (m_program.terminate)
            m_program.terminate();
    }
    void hold(bool held) override
    {
        if (m_program.hold)
            m_program.hold(held);
    }
    const TerminalState *terminalState() const override
    {
        return m_program.state ? m_program.state() : nullptr;
    }
    int inputs() const override { return m_program.inputs ? m_program.inputs() : 0; }

private:
    Program m_program;
    const DapServer *m_server = nullptr;
};

AttachedDebugger::AttachedDebugger(const EmulDebugger &debugger, Program program)
    : m_library(std::make_unique<LibraryDebugger>(debugger)),
      m_target(std::make_unique<Target>(std::move(program)))
{
    // The factory runs when a client connects and reaches the target and the library debugger
    // through this, so both must outlive the server.
    m_server = std::make_unique<DapServer>([this](std::function<void(const QJsonObject &)> send) {
        return new DapSession(*m_target, m_library.get(), std::move(send));
    });
    m_target->setServer(m_server.get());
}

AttachedDebugger::~AttachedDebugger()
{
    // The server goes first because its destructor deletes the session, which was given the target
    // and the library debugger.
    m_server.reset();
    m_library->attach(nullptr);
}

bool AttachedDebugger::open(const ControlSpec &spec, PortLinks &links, QString *error)
{
    return m_server->open(spec, links, error);
}

QStringList AttachedDebugger::startLines() const
{
    return m_server->startLines();
}

void AttachedDebugger::expectationFailed(const QString &file, int line, const QString &description)
{
    // Without a client there is no session, and the failure is dropped here.
    if (DapSession *session = m_server->session())
        session->expectationFailed(file, line, description);
}
