// The control link's server: it listens on a Unix socket or a TCP port, accepts clients (up
// to a limit), cuts what each sends into request lines and hands them on one at a time, and
// writes each client's replies and events with a bound on what waits unread.
//
// Bounds: a line of at most 1 MiB (a longer one gets one error, then the client is closed);
// a client's requests are read only while it is Reading (not while an expect of its is
// pending) and while at most 1 MiB of what was sent to it waits unsent, so that a client's
// unread requests wait in the system's buffers; one reply of at most 2 MiB (a larger one is
// replaced by an error); at most 4 MiB of replies and events wait for a client that does
// not read, past that it is disconnected; at most 32 clients; on a link with a token, 10 s
// to give it.
//
// Requests are handled by turns: a request from each client in a round, from where the last
// turn stopped, while the requests' time between two ticks lasts (WorkBudget). A client can
// slow the others, never the terminal's ticks.
#ifndef CONTROLSERVER_H
#define CONTROLSERVER_H

#include "controlclient.h"
#include "controloption.h"
#include "controltoken.h"
#include "workbudget.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <vector>

class LinkFolder;
class PortLinks;
class QLocalServer;
class QTcpServer;

class ControlServer : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype MaxLine = 1024 * 1024;
    static constexpr qint64 MaxUnsent = 1024 * 1024;
    static constexpr qint64 MaxReply = 2 * 1024 * 1024;
    static constexpr qint64 MaxQueued = 4 * 1024 * 1024;
    // A client of a link with a token that has not given it by then is closed.
    static constexpr std::chrono::milliseconds TokenDeadline{10000};
    // Should no tick come for this long, the budget is refilled anyway.
    static constexpr std::chrono::milliseconds NoTicksRefill{50};
    static constexpr int MaxClients = 32;

    // What the server hands on: a client to greet, and each of its request lines.
    class Handler
    {
    public:
        virtual ~Handler() = default;
        virtual void greet(ControlClient &client) = 0;
        virtual void handle(ControlClient &client, const QByteArray &line) = 0;
        // Requests wait for the next tick's time: a program that sleeps while its terminal
        // has nothing due should tick soon.
        virtual void needTick() = 0;
        // While the server is held: whether the request line is handled now (otherwise it
        // waits, and so do the client's later ones, until the server is let go).
        virtual bool handlesWhileHeld(const QByteArray &line) const
        {
            static_cast<void>(line);
            return true;
        }
    };

    explicit ControlServer(Handler &handler, QObject *parent = nullptr);
    ~ControlServer() override;

    // Starts listening; folder is the instance folder for the default socket (null: none).
    // False with *error set when the link cannot be opened.
    bool open(const ControlSpec &spec, LinkFolder *folder, QString *error);
    // As open(), the default socket in the links' instance folder; without one (no
    // XDG_RUNTIME_DIR, or the folder cannot be made) no control link, with a notice on stderr.
    bool open(const ControlSpec &spec, PortLinks &links, QString *error);
    // Where clients connect, as a LINK; empty for none.
    QString describe() const { return m_where; }
    // The token clients give before any command (a TCP link's); none for a Unix socket,
    // which only its user can connect to.
    const ControlToken &token() const { return m_token; }

    const std::vector<std::unique_ptr<ControlClient>> &clients() const { return m_clients; }

    // A client not on a socket (see ControlLink::addClient).
    ControlClient &addClient(ControlClient::Output output);
    void received(ControlClient &client, const QByteArray &bytes);

    // A tick came: the budget is refilled (turn() then handles requests with it).
    void tick();
    // Handles requests by turns while the budget lasts.
    void turn();
    // Held (a debugger stopped the terminal's application inside a library call, which may
    // be a request's): only the requests the handler takes while held are handled, also from
    // inside that request; the others wait in order. Let go, they are handled.
    void setHeld(bool held);
    // Whether the client has a request waiting to be read or an expect pending.
    bool hasWork(const ControlClient &client) const;
    // The longest time one request took to handle, since the start.
    std::chrono::nanoseconds longestRequest() const { return m_longestRequest; }
    // One message to the client; a client that lets too much wait unread is dropped.
    void write(ControlClient &client, const QJsonObject &message);
    // What waits for the client goes to the system now (before the program ends).
    void flush(ControlClient &client);
    void drop(ControlClient &client);
    // Closes the client after what was sent to it; nothing more of its is read.
    void close(ControlClient &client);

private:
    void accept(ControlClient::Socket socket, std::function<void()> close,
                std::function<void()> abort);
    void sweep();
    // Handles the client's next request line, if it has one and may be read now.
    bool handleNext(ControlClient &client);
    // Bytes sent to the client that the system has not taken yet.
    static qint64 unsent(const ControlClient &client);

    Handler &m_handler;
    QString m_where;
    ControlToken m_token;
    std::unique_ptr<QLocalServer> m_local;
    std::unique_ptr<QTcpServer> m_tcp;
    std::vector<std::unique_ptr<ControlClient>> m_clients;
    bool m_sweepPending = false;
    WorkBudget m_budget;
    QTimer m_noTicks;
    bool m_inTurn = false;
    bool m_held = false;
    std::size_t m_nextClient = 0;
    std::chrono::nanoseconds m_longestRequest{0};
};

#endif // CONTROLSERVER_H
