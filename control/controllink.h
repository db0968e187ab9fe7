// The control link: a test program's handle on the terminal beside its ports. Clients connect
// to a Unix socket or a TCP port and talk JSON Lines: a greeting on connect, then requests
// {"id": ..., "do": COMMAND, ...} answered in order by {"id": ..., "ok": {...}} or
// {"id": ..., "error": {"code": ..., "message": ...}}, with events {"event": KIND, ...} in
// between for a client that subscribed. The commands act and check through the same code as
// the scenario files: TerminalActions, the MappingReader's checks, ExpectationCheck.
//
// The parts: the --control option (controloption.*), the server with its sockets, clients
// and their queues (controlserver.*, controlclient.h), the commands as a table of handlers
// (controlcommands.*), the events (controlevents.*); this class ties them to the program's
// terminal (ControlTarget) and its ticks.
//
// Walk of a key request: the socket is readable -> ControlServer::turn, in the client's turn,
// cuts its line -> ControlLink::handle parses it and finds the command's handler -> the arguments
// read and checked (MappingReader::key, the scenario's key names and codes) ->
// TerminalActions::pressKeys -> TerminalKeyPress -> the reply. The program's next tick
// (Player::tick, or the window's Timer1Timer) takes the snapshot into its TerminalState,
// which works out what it changed, and calls afterTick(): the events of those changes go to
// the subscribers. Walk of an expect: the arguments read as a scenario's expect mapping
// (MappingReader::expectation) -> an ExpectationCheck from the client's port positions, the
// client Waiting -> after each later snapshot (afterTick) checked against the TerminalState
// -> the reply when it holds, the client's positions moved past the matched lines; or, past
// its within, an error "timeout" with the failure report. A client's later requests wait for
// it.
#ifndef CONTROLLINK_H
#define CONTROLLINK_H

#include "controlclient.h"
#include "controloption.h"
#include "controlserver.h"
#include "controltarget.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

class LinkFolder;
class PortLinks;

class ControlLink : public QObject, private ControlServer::Handler
{
    Q_OBJECT

public:
    static constexpr qsizetype MaxLine = ControlServer::MaxLine;
    static constexpr qint64 MaxQueued = ControlServer::MaxQueued;
    static constexpr int MaxClients = ControlServer::MaxClients;

    // program names the program in the greeting; portLinks are the ports' links as the
    // start lines describe them.
    ControlLink(ControlTarget &target, QString program, QStringList portLinks,
                QObject *parent = nullptr);
    ~ControlLink() override;

    // Starts listening; folder is the instance folder for the default socket (null: none).
    // False with *error set when the link cannot be opened.
    bool open(const ControlSpec &spec, LinkFolder *folder, QString *error)
    {
        return m_server.open(spec, folder, error);
    }
    // As open(), the default socket in the links' instance folder; without one (no
    // XDG_RUNTIME_DIR, or the folder cannot be made) no control link, with a notice on stderr.
    // The port links' lines are the line request's to change.
    bool open(const ControlSpec &spec, PortLinks &links, QString *error)
    {
        m_links = &links;
        return m_server.open(spec, links, error);
    }
    // Where clients connect, as a LINK ("unix:/run/user/1000/tavrik-terminal/control");
    // empty for none.
    QString describe() const { return m_server.describe(); }
    // The lines printed at start after the ports' lines: "Control: LINK", after "Control
    // token: FILE" for a link with a token; none for no link.
    QStringList startLines() const;

    // After each snapshot: events to subscribers, pending expectations checked.
    void afterTick();

    int clientCount() const { return static_cast<int>(m_server.clients().size()); }

    // Held while a debugger has the terminal's application stopped: requests that only read
    // (state, lines, subscribe, screenshot, auth, quit) are answered from the last snapshot,
    // those that act or wait on the terminal (key, type, inputs, send, reset, expect, line)
    // wait in order until it goes on.
    void setHeld(bool held) { m_server.setHeld(held); }

    // A client not on a socket, so that requests can be driven without one (the fuzzer):
    // it is greeted at once, what it is sent goes to output (a line each, without its line
    // end), and its bytes are handed over with received(). It stays until the link goes.
    using Client = ControlClient;
    using Output = ControlClient::Output;
    Client &addClient(Output output) { return m_server.addClient(std::move(output)); }
    // Bytes from a client without a socket, as a socket would give them: each complete
    // request line is handled as it would be on a socket. Bytes after a line too long are
    // ignored, as a socket's would be once it is closed.
    void received(Client &client, const QByteArray &bytes) { m_server.received(client, bytes); }
    // Whether the client's requests are read now: not while one is pending (an expect not
    // decided yet), when a socket's bytes wait in the system's buffers.
    bool reading(const Client &client) const { return client.reading(); }
    // Whether the client has a request line waiting to be handled or an expect pending: the
    // requests are handled by turns while the work between two ticks lasts, the rest after
    // the next tick.
    bool hasWork(const Client &client) const { return m_server.hasWork(client); }
    // The longest time one request took to handle.
    std::chrono::nanoseconds longestRequest() const { return m_server.longestRequest(); }

private:
    void greet(ControlClient &client) override;
    void handle(ControlClient &client, const QByteArray &line) override;
    bool handlesWhileHeld(const QByteArray &line) const override;
    void needTick() override { m_target.wake(); }
    void checkExpectation(ControlClient &client, QDeadlineTimer work);
    void emitEvents();
    QJsonObject greeting() const;

    ControlTarget &m_target;
    QString m_program;
    QStringList m_portLinks;
    PortLinks *m_links = nullptr;
    ControlServer m_server;
    // Where the next tick's expectation checks begin, and their time (the requests' is the
    // server's).
    std::size_t m_nextCheck = 0;
    WorkBudget m_checks;
};

#endif // CONTROLLINK_H
