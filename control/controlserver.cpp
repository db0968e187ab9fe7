#include "controlserver.h"

#include "controlprotocol.h"
#include "linkfolder.h"
#include "options.h"
#include "portlinks.h"
#include "socketfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#ifdef Q_OS_UNIX
#include <sys/un.h>
#endif

namespace
{

// Bytes a socket reads ahead of the requests being handled.
constexpr qint64 SocketReadAhead = 64 * 1024;

// A reply too large to send, in its place: an error reply cut to size, or an error instead
// of an ok reply. Its id goes with it unless the id is what is too large.
QJsonObject oversized(const QJsonObject &message, qsizetype size)
{
    const QJsonValue givenId = message.value(QStringLiteral("id"));
    const QJsonValue id =
        QJsonDocument(QJsonObject{{QStringLiteral("id"), givenId}}).toJson().size() <
                ControlServer::MaxReply / 4
            ? givenId
            : QJsonValue();
    const QJsonObject error = message.value(QStringLiteral("error")).toObject();
    if (error.isEmpty())
        return errorReply(id, QStringLiteral("reply_too_large"),
                          QStringLiteral("the reply would have %1 bytes, more than the %2 a "
                                         "reply may have")
                              .arg(size)
                              .arg(ControlServer::MaxReply));
    // Escaping can make a character six bytes.
    const QString text = error.value(QStringLiteral("message")).toString();
    return errorReply(id, error.value(QStringLiteral("code")).toString(),
                      text.left(ControlServer::MaxReply / 16) +
                          QStringLiteral("… (cut: the reply would have had %1 bytes, more than "
                                         "the %2 a reply may have)")
                              .arg(size)
                              .arg(ControlServer::MaxReply));
}

} // namespace

ControlServer::ControlServer(Handler &handler, QObject *parent)
    : QObject(parent), m_handler(handler)
{
    m_noTicks.setSingleShot(true);
    m_noTicks.setInterval(NoTicksRefill);
    connect(&m_noTicks, &QTimer::timeout, this, [this] {
        m_budget.tick();
        turn();
    });
}

ControlServer::~ControlServer()
{
    m_clients.clear();
    if (m_local) {
        // Removes the socket file.
        m_local->close();
    }
}

bool ControlServer::open(const ControlSpec &spec, LinkFolder *folder, QString *error)
{
    ControlSpec use = spec;
    if (use.kind == ControlSpec::Default) {
        if (!folder || folder->folder().isEmpty())
            return true;
        use.kind = ControlSpec::Unix;
        use.path = QDir(folder->folder()).filePath(QStringLiteral("control"));
    } else if (use.kind == ControlSpec::Unix) {
        // As a path reads: relative to the current folder (Qt would take a name without a
        // slash for one in its own folder for sockets).
        use.path = QDir::cleanPath(QDir::current().absoluteFilePath(use.path));
    }
    switch (use.kind) {
    case ControlSpec::Default:
    case ControlSpec::None:
        return true;
    case ControlSpec::Unix: {
        // Errors name the option where it was given, the path alone for the default.
        const QString what = spec.kind == ControlSpec::Default
                                 ? use.path
                                 : QStringLiteral("--control unix:") + use.path;
#ifdef Q_OS_UNIX
        // A socket's address holds at most 107 bytes of path (sockaddr_un on Linux), and Qt's
        // local server takes one byte fewer; its own message for a longer one says only
        // "Name error".
        constexpr qsizetype MaxSocketPath = sizeof(sockaddr_un::sun_path) - 2;
        if (const qsizetype length = QFile::encodeName(use.path).size(); length > MaxSocketPath) {
            if (error)
                *error = QStringLiteral("%1: the path has %2 bytes, a socket's at most %3")
                             .arg(what)
                             .arg(length)
                             .arg(MaxSocketPath);
            return false;
        }
#endif
        // Only a socket nobody listens on is replaced (one left by an instance that died);
        // anything else stays, and so does a socket that takes connections however slowly.
        QString kind;
        switch (socketPathState(use.path, &kind)) {
        case SocketPathState::Missing:
            break;
        case SocketPathState::Dead:
            removeSocketFile(use.path);
            break;
        case SocketPathState::Listening:
            if (error)
                *error = QStringLiteral("%1: another program listens there").arg(what);
            return false;
        case SocketPathState::Unknown:
            if (error)
                *error = QStringLiteral("%1: a socket is there that cannot be tried%2")
                             .arg(what, kind.isEmpty() ? QString() : QStringLiteral(": ") + kind);
            return false;
        case SocketPathState::NotSocket:
            if (error)
                *error =
                    QStringLiteral("%1: the path exists and is %2, not a socket").arg(what, kind);
            return false;
        }
        m_local = std::make_unique<QLocalServer>();
        m_local->setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_local->listen(use.path)) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(what, m_local->errorString());
            m_local.reset();
            return false;
        }
        const QString socketPath = m_local->fullServerName();
        // Read and write for the owner alone: connecting needs the write permission.
        QFile::setPermissions(socketPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        m_where = QStringLiteral("unix:") + socketPath;
        connect(m_local.get(), &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *s = m_local->nextPendingConnection()) {
                s->setParent(nullptr);
                s->setReadBufferSize(SocketReadAhead);
                accept(
                    ControlClient::Socket(s), [s] { s->disconnectFromServer(); },
                    [s] { s->abort(); });
            }
        });
        return true;
    }
    case ControlSpec::Tcp: {
        const QString shownAddress =
            use.address.contains(u':') ? u'[' + use.address + u']' : use.address;
        const QString what = QStringLiteral("--control tcp:%1:%2").arg(shownAddress).arg(use.port);
        const QHostAddress address(use.address);
        // Any user of the machine reaches a TCP port, and other machines reach one that is
        // not on a loopback address: a token keeps them out, and the wider reach must be
        // meant.
        if (!address.isLoopback() && !use.remote) {
            if (error)
                *error = QStringLiteral("%1: other machines can reach %2; give "
                                        "--control-remote too if that is meant")
                             .arg(what, shownAddress);
            return false;
        }
        if (!folder || folder->folder().isEmpty()) {
            if (error)
                *error = QStringLiteral("%1: no instance folder for its token (%2)")
                             .arg(what, LinkFolder::baseFolder().isEmpty()
                                            ? QStringLiteral("XDG_RUNTIME_DIR is not set")
                                            : QStringLiteral("it cannot be made"));
            return false;
        }
        if (QString why; !m_token.create(folder->folder(), &why)) {
            if (error)
                *error = QStringLiteral("%1: cannot write its token: %2").arg(what, why);
            return false;
        }
        m_tcp = std::make_unique<QTcpServer>();
        if (!m_tcp->listen(address, use.port)) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(what, m_tcp->errorString());
            m_tcp.reset();
            return false;
        }
        if (!address.isLoopback())
            printNotice(QStringLiteral("warning: the control link on %1 can be reached from "
                                       "other machines; only its token keeps them out")
                            .arg(shownAddress));
        LinkSpec shown;
        shown.kind = LinkKind::Tcp;
        shown.address = use.address;
        shown.tcpPort = m_tcp->serverPort();
        m_where = linkText(shown);
        connect(m_tcp.get(), &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_tcp->nextPendingConnection()) {
                s->setParent(nullptr);
                s->setReadBufferSize(SocketReadAhead);
                accept(
                    ControlClient::Socket(s), [s] { s->disconnectFromHost(); },
                    [s] { s->abort(); });
            }
        });
        return true;
    }
    }
    return true;
}

bool ControlServer::open(const ControlSpec &spec, PortLinks &links, QString *error)
{
    LinkFolder *folder = nullptr;
    if (spec.kind == ControlSpec::Default) {
        QString why = QStringLiteral("XDG_RUNTIME_DIR is not set");
        if (!LinkFolder::baseFolder().isEmpty())
            folder = links.instanceFolder(&why);
        if (!folder) {
            printNotice(QStringLiteral("no control link: %1").arg(why));
            return true;
        }
        // The program runs without the link it was not asked for, rather than not at all.
        if (QString why; !open(spec, folder, &why)) {
            printNotice(QStringLiteral("no control link: %1").arg(why));
            return true;
        }
        return true;
    }
    // A TCP link's token goes into the instance folder.
    if (spec.kind == ControlSpec::Tcp && !LinkFolder::baseFolder().isEmpty())
        folder = links.instanceFolder(nullptr);
    return open(spec, folder, error);
}

void ControlServer::accept(ControlClient::Socket socket, std::function<void()> closeSocket,
                           std::function<void()> abortSocket)
{
    auto client = std::make_unique<ControlClient>();
    client->socket = std::move(socket);
    client->close = std::move(closeSocket);
    client->abort = std::move(abortSocket);
    ControlClient &c = *client;
    QIODevice *device = c.socket.get();
    m_clients.push_back(std::move(client));
    auto gone = [this, &c] {
        c.life = ControlClient::Life::Gone;
        sweep();
    };
    if (auto *local = qobject_cast<QLocalSocket *>(device))
        connect(local, &QLocalSocket::disconnected, this, gone);
    else if (auto *tcp = qobject_cast<QTcpSocket *>(device))
        connect(tcp, &QTcpSocket::disconnected, this, gone);
    if (static_cast<int>(m_clients.size()) > MaxClients) {
        write(c,
              errorReply(QJsonValue(), QStringLiteral("too_many_clients"),
                         QStringLiteral("more than %1 clients; try again later").arg(MaxClients)));
        close(c);
        return;
    }
    connect(device, &QIODevice::readyRead, this, [this] { turn(); });
    // Its requests wait while much of what was sent to it is still unsent.
    connect(device, &QIODevice::bytesWritten, this, [this, &c] {
        if (unsent(c) <= MaxUnsent && hasWork(c))
            turn();
    });
    m_handler.greet(c);
    // A client that does not give the token in time gives up its place: those who cannot
    // read the token cannot hold all the places for long.
    if (m_token.exists())
        QTimer::singleShot(TokenDeadline, this, [this, device = QPointer<QIODevice>(device)] {
            for (const std::unique_ptr<ControlClient> &client : m_clients)
                if (device && client->socket.get() == device && !client->authenticated &&
                    !client->gone() && client->life != ControlClient::Life::Closing) {
                    write(*client, errorReply(QJsonValue(), QStringLiteral("unauthorized"),
                                              QStringLiteral("no token within %1 s; closing")
                                                  .arg(TokenDeadline.count() / 1000)));
                    close(*client);
                }
        });
}

ControlClient &ControlServer::addClient(ControlClient::Output output)
{
    auto client = std::make_unique<ControlClient>();
    client->output = std::move(output);
    client->close = [] {};
    client->abort = [] {};
    ControlClient &c = *client;
    m_clients.push_back(std::move(client));
    m_handler.greet(c);
    return c;
}

void ControlServer::received(ControlClient &client, const QByteArray &bytes)
{
    if (client.life == ControlClient::Life::Closing || client.gone())
        return;
    client.in.append(bytes);
    turn();
}

void ControlServer::write(ControlClient &client, const QJsonObject &message)
{
    if (client.gone())
        return;
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
    if (bytes.size() > MaxReply)
        bytes = QJsonDocument(oversized(message, bytes.size())).toJson(QJsonDocument::Compact);
    if (!client.socket) {
        client.output(bytes);
        return;
    }
    bytes.append('\n');
    client.socket->write(bytes);
    if (client.socket->bytesToWrite() > MaxQueued) {
        printNotice(QStringLiteral("control client dropped: more than %1 bytes of replies "
                                   "and events unread")
                        .arg(MaxQueued));
        drop(client);
    }
}

void ControlServer::drop(ControlClient &client)
{
    if (client.gone())
        return;
    client.life = ControlClient::Life::Gone;
    client.abort();
    sweep();
}

void ControlServer::close(ControlClient &client)
{
    if (client.gone())
        return;
    client.life = ControlClient::Life::Closing;
    client.in.clear();
    client.close();
}

void ControlServer::sweep()
{
    if (m_sweepPending)
        return;
    m_sweepPending = true;
    // Later: the client may be in the middle of its own signal.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_sweepPending = false;
            std::erase_if(m_clients,
                          [](const std::unique_ptr<ControlClient> &c) { return c->gone(); });
        },
        Qt::QueuedConnection);
}

void ControlServer::flush(ControlClient &client)
{
    if (auto *local = qobject_cast<QLocalSocket *>(client.socket.get()))
        local->flush();
    else if (auto *tcp = qobject_cast<QTcpSocket *>(client.socket.get()))
        tcp->flush();
}

bool ControlServer::handleNext(ControlClient &client)
{
    if (client.life != ControlClient::Life::Reading || unsent(client) > MaxUnsent)
        return false;
    for (;;) {
        const qsizetype end = client.in.indexOf('\n');
        if (end >= 0 && end <= MaxLine) {
            QByteArray line = client.in.left(end);
            if (line.endsWith('\r'))
                line.chop(1);
            if (!line.trimmed().isEmpty() && m_held && !m_handler.handlesWhileHeld(line))
                return false; // waits, with the client's later lines, until let go
            client.in.remove(0, end + 1);
            if (line.trimmed().isEmpty())
                continue;
            const WorkBudget::Spending spending(m_budget);
            client.life = ControlClient::Life::Handling;
            m_handler.handle(client, line);
            if (client.life == ControlClient::Life::Handling)
                client.life = ControlClient::Life::Reading;
            m_longestRequest = std::max(m_longestRequest, spending.elapsed());
            return true;
        }
        if (end > MaxLine || client.in.size() > MaxLine) {
            write(client, errorReply(QJsonValue(), QStringLiteral("line_too_long"),
                                     QStringLiteral("a request line is longer than %1 bytes; "
                                                    "closing")
                                         .arg(MaxLine)));
            close(client);
            return true;
        }
        if (!client.socket)
            return false;
        const QByteArray more = client.socket->read(MaxLine + 1 - client.in.size());
        if (more.isEmpty())
            return false;
        client.in.append(more);
    }
}

void ControlServer::tick()
{
    m_noTicks.stop();
    m_budget.tick();
}

void ControlServer::turn()
{
    // Not again from inside a request (a reply that flushes can signal), unless the request
    // is held up by a debugger: the requests taken while held go on then.
    if (m_inTurn && !m_held)
        return;
    const bool outer = !m_inTurn;
    m_inTurn = true;
    // Round the clients, a request each, from where the last turn stopped, until a whole
    // round has nothing to do or the time between two ticks is spent.
    std::size_t idle = 0;
    while (idle < m_clients.size()) {
        if (!m_budget.left()) {
            // Ticks refill it; should none come, the requests still go on.
            m_handler.needTick();
            if (!m_noTicks.isActive())
                m_noTicks.start();
            break;
        }
        if (m_nextClient >= m_clients.size())
            m_nextClient = 0;
        ControlClient &client = *m_clients[m_nextClient++];
        if (handleNext(client))
            idle = 0;
        else
            ++idle;
    }
    if (outer)
        m_inTurn = false;
}

void ControlServer::setHeld(bool held)
{
    if (held == m_held)
        return;
    m_held = held;
    if (!held)
        QMetaObject::invokeMethod(
            this, [this] { turn(); }, Qt::QueuedConnection);
}

bool ControlServer::hasWork(const ControlClient &client) const
{
    if (client.life == ControlClient::Life::Waiting)
        return true;
    if (client.life != ControlClient::Life::Reading)
        return false;
    return client.in.contains('\n') || client.in.size() > MaxLine ||
           (client.socket && client.socket->bytesAvailable() > 0);
}

qint64 ControlServer::unsent(const ControlClient &client)
{
    return client.socket ? client.socket->bytesToWrite() : 0;
}
