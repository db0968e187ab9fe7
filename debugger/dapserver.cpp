/*
 * Listens on a local socket or a loopback TCP port and joins the one client it takes to a session.
 * Bytes go from the socket through readClient() into a DapInput, whose messages the session
 * receives; the session answers through the send function it was made with. However a connection
 * ends, by the client, by the session or by a full write queue, clientGone() takes it apart and
 * frees the place for the next. The token is created here, but the check is made by whoever calls
 * tokenMatches().
 */
#include "dapserver.h"

#include "dapframing.h"
#include "dapinput.h"
#include "dapsession.h"
#include "linkfolder.h"
#include "options.h"
#include "portlinks.h"
#include "socketfile.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/un.h>
#endif

namespace
{

// An answer to a client that finds the place taken, in the protocol's own form.
QByteArray busy()
{
    // The refused client gets no other message, so the sequence number can be a fixed 1.
    return DapFraming::encode(QJsonObject{
        {QStringLiteral("seq"), 1},
        {QStringLiteral("type"), QStringLiteral("event")},
        {QStringLiteral("event"), QStringLiteral("output")},
        {QStringLiteral("body"),
         QJsonObject{{QStringLiteral("category"), QStringLiteral("stderr")},
                     {QStringLiteral("output"),
                      QStringLiteral("Another debugger is attached to this terminal.\n")}}}});
}

} // namespace

DapServer::DapServer(SessionFactory factory, QObject *parent)
    : QObject(parent), m_factory(std::move(factory))
{
}

DapServer::~DapServer()
{
    // The session goes before the socket it writes to. The socket has had no parent since
    // accept(), so nothing else would delete it.
    delete m_session;
    if (m_client)
        m_client->deleteLater();
    if (m_local)
        m_local->close(); // removes the socket file
}

bool DapServer::open(const ControlSpec &spec, PortLinks &links, QString *error)
{
    if (spec.kind == ControlSpec::None)
        return true;
    LinkFolder *folder = nullptr;
    QString why = QStringLiteral("XDG_RUNTIME_DIR is not set");
    // A missing folder is not yet an error: a unix: path given by the user does without one. The
    // default socket gives up just below, and TCP fails in listen(), where its token would have no
    // place.
    if (!LinkFolder::baseFolder().isEmpty())
        folder = links.instanceFolder(&why);
    if (spec.kind == ControlSpec::Default && folder == nullptr) {
        printNotice(QStringLiteral("no debug adapter: %1").arg(why));
        return true;
    }
    return listen(spec, folder, error);
}

bool DapServer::listen(const ControlSpec &spec, LinkFolder *folder, QString *error)
{
    if (spec.kind == ControlSpec::Tcp) {
        const QString what = QStringLiteral("--dap tcp:%1:%2").arg(spec.address).arg(spec.port);
        const QHostAddress address(spec.address);
        // The adapter can read the application's state and change it: other machines never.
        if (!address.isLoopback()) {
            *error =
                QStringLiteral("%1: a debug adapter listens on a loopback address only").arg(what);
            return false;
        }
        if (folder == nullptr || folder->folder().isEmpty()) {
            *error = QStringLiteral("%1: no instance folder for its token").arg(what);
            return false;
        }
        // The token is made before the port opens, so needsToken() is already true for the first
        // client.
        if (QString why; !m_token.create(folder->folder(), &why, TokenFile)) {
            *error = QStringLiteral("%1: cannot write its token: %2").arg(what, why);
            return false;
        }
        m_tcp = std::make_unique<QTcpServer>();
        if (!m_tcp->listen(address, spec.port)) {
            *error = QStringLiteral("%1: %2").arg(what, m_tcp->errorString());
            m_tcp.reset();
            return false;
        }
        LinkSpec shown;
        shown.kind = LinkKind::Tcp;
        shown.address = spec.address;
        // The port is asked of the server because listening on port 0 lets the system choose one,
        // and the printed link must name the real one.
        shown.tcpPort = m_tcp->serverPort();
        m_where = linkText(shown);
        connect(m_tcp.get(), &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so all of them are taken.
            while (QTcpSocket *socket = m_tcp->nextPendingConnection())
                accept(socket);
        });
        return true;
    }
    // A default spec has a folder here, as open() returns early without one. A relative path is
    // resolved against the current directory, so the link shown does not depend on it.
    const QString path = spec.kind == ControlSpec::Default
                             ? QDir(folder->folder()).filePath(QStringLiteral("dap"))
                             : QDir::cleanPath(QDir::current().absoluteFilePath(spec.path));
    const QString what =
        spec.kind == ControlSpec::Default ? path : QStringLiteral("--dap unix:") + path;
#ifdef Q_OS_UNIX
    // Counted in encoded bytes, not characters, as the system stores the path: where sun_path has
    // 108 bytes, 106 are allowed, and "é" in UTF-8 takes two of them.
    constexpr qsizetype MaxSocketPath = sizeof(sockaddr_un::sun_path) - 2;
    if (const qsizetype length = QFile::encodeName(path).size(); length > MaxSocketPath) {
        *error = QStringLiteral("%1: the path has %2 bytes, a socket's at most %3")
                     .arg(what)
                     .arg(length)
                     .arg(MaxSocketPath);
        return false;
    }
#endif
    // Only a socket nobody listens on is replaced, as for the control socket.
    QString kind;
    switch (socketPathState(path, &kind)) {
    case SocketPathState::Missing:
        break;
    case SocketPathState::Dead:
        removeSocketFile(path);
        break;
    case SocketPathState::Listening:
        *error = QStringLiteral("%1: another program listens there").arg(what);
        return false;
    // A path whose state cannot be told is refused like a plain file, since removing it might
    // destroy something that is not a dead socket.
    case SocketPathState::Unknown:
    case SocketPathState::NotSocket:
        *error = QStringLiteral("%1: the path exists and is %2, not a socket one may replace")
                     .arg(what, kind.isEmpty() ? QStringLiteral("something") : kind);
        return false;
    }
    m_local = std::make_unique<QLocalServer>();
    m_local->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_local->listen(path)) {
        *error = QStringLiteral("%1: %2").arg(what, m_local->errorString());
        m_local.reset();
        return false;
    }
    QFile::setPermissions(m_local->fullServerName(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The name is asked of the server, so it is the path really listened on.
    m_where = QStringLiteral("unix:") + m_local->fullServerName();
    connect(m_local.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_local->nextPendingConnection())
            accept(socket);
    });
    return true;
}

QStringList DapServer::startLines() const
{
    if (m_where.isEmpty())
        return {};
    QStringList lines;
    // Asked of the token and not of the spec: it exists after a TCP start, while a Unix socket
    // creates none.
    if (m_token.exists())
        lines << QStringLiteral("Debug adapter token: ") + m_token.file();
    return lines << QStringLiteral("Debug adapter: ") + m_where;
}

bool DapServer::tokenMatches(const QString &given) const
{
    // Without a token every client matches, whatever it gave.
    return !m_token.exists() || m_token.matches(given.toLatin1());
}

void DapServer::accept(QIODevice *socket)
{
    // A pending connection is a child of its server; without a parent its life is governed by the
    // deleteLater() calls here and in clientGone().
    socket->setParent(nullptr);
    if (m_client) {
        socket->write(busy());
        // QIODevice has neither flush() nor a disconnect of its own, hence the casts. The flush
        // hands the notice to the system before the connection is closed and the socket deleted.
        if (auto *local = qobject_cast<QLocalSocket *>(socket)) {
            local->flush();
            local->disconnectFromServer();
        } else if (auto *tcp = qobject_cast<QTcpSocket *>(socket)) {
            tcp->flush();
            tcp->disconnectFromHost();
        }
        connect(socket, &QIODevice::aboutToClose, socket, &QObject::deleteLater);
        QMetaObject::invokeMethod(socket, &QObject::deleteLater, Qt::QueuedConnection);
        return;
    }
    m_client = socket;
    if (auto *local = qobject_cast<QLocalSocket *>(socket)) {
        // Without a limit Qt would go on reading into its own buffer, and what the client sends
        // would pile up there instead of in the system's buffers.
        local->setReadBufferSize(ReadAhead);
        connect(local, &QLocalSocket::disconnected, this, &DapServer::clientGone);
    } else if (auto *tcp = qobject_cast<QTcpSocket *>(socket)) {
        tcp->setReadBufferSize(ReadAhead);
        connect(tcp, &QTcpSocket::disconnected, this, &DapServer::clientGone);
    }
    m_input = std::make_unique<DapInput>();
    // A stopped session can outlive its client (see deleteWhenDone()), so send holds the socket by
    // a QPointer and drops messages once it is gone. It uses this socket and not m_client, which
    // may by then be the next client's.
    QPointer<QIODevice> client = socket;
    m_session = m_factory([this, client](const QJsonObject &message) {
        if (!client)
            return;
        // The queue is measured before the write, so one message may take it past MaxQueued; the
        // next one then drops the client. The call is queued because the session is still running
        // further down the stack, and clientGone() may delete it.
        if (client->bytesToWrite() > MaxQueued) {
            // A client that reads nothing holds no memory for long.
            QMetaObject::invokeMethod(this, &DapServer::clientGone, Qt::QueuedConnection);
            return;
        }
        client->write(DapFraming::encode(message));
    });
    connect(m_input.get(), &DapInput::message, m_session, &DapSession::received);
    // What waits in the system's buffers is read once the session has taken a message.
    connect(m_input.get(), &DapInput::message, this, &DapServer::readClient, Qt::QueuedConnection);
    connect(m_input.get(), &DapInput::ended, this, [this](const QString &why) {
        if (m_session)
            m_session->closed(why);
    });
    // Queued also because the session is still emitting this signal, and clientGone() may delete
    // it.
    connect(m_session, &DapSession::sessionFinished, this, [this] {
        // After the last reply has gone out.
        QMetaObject::invokeMethod(this, &DapServer::clientGone, Qt::QueuedConnection);
    });
    connect(socket, &QIODevice::readyRead, this, &DapServer::readClient);
    // Bytes that came before readyRead was connected may not be signalled again, so they are read
    // now.
    readClient();
}

// A session still stopped (inside a library call, further down this thread's stack) goes only
// once that call has gone on.
void DapServer::deleteWhenDone(QPointer<DapSession> session)
{
    // Null when the session was deleted between two tries.
    if (!session)
        return;
    if (!session->paused()) {
        delete session.data();
        return;
    }
    // Tries again from the event loop. While the session is stopped that may be the loop it runs
    // itself, so paused() is asked anew each time.
    QTimer::singleShot(0, this, [this, session] { deleteWhenDone(session); });
}

void DapServer::readClient()
{
    // No more than the read-ahead waits unhanded; the rest stays in the system's buffers
    // until the session has taken what came before.
    while (m_client && m_input && m_input->unhanded() < ReadAhead) {
        const QByteArray bytes = m_client->read(ReadAhead - m_input->unhanded());
        if (bytes.isEmpty())
            break;
        // The end is not reported this way: a lost connection reaches clientGone() through the
        // disconnected signal.
        m_input->add(bytes, false);
    }
}

void DapServer::clientGone()
{
    // One connection can lead here more than once, for example by a finished session and then a
    // queued call; with nothing left there is nothing to do.
    if (!m_client && !m_session)
        return;
    QPointer<DapSession> session = m_session;
    // Cleared before closed() runs, so that session() and the input's ended handler no longer find
    // a session that is closing. The local QPointer turns null should it be deleted meanwhile.
    m_session = nullptr;
    if (session && !session->finished())
        session->closed(QString());
    if (session)
        deleteWhenDone(session);
    if (m_client) {
        // Disconnected from this object first, or closing the socket would signal disconnected and
        // enter clientGone() again.
        m_client->disconnect(this);
        if (auto *local = qobject_cast<QLocalSocket *>(m_client.data()))
            local->disconnectFromServer();
        else if (auto *tcp = qobject_cast<QTcpSocket *>(m_client.data()))
            tcp->disconnectFromHost();
        m_client->deleteLater();
    }
    m_client = nullptr;
    // A client can go while a handler of DapInput::message runs an event loop, and the input is
    // then deleted beneath its own deliverNext(). That function must therefore touch no member
    // after it emits message.
    m_input.reset();
}
