// Where a running terminal (the window, emulator-run --serve) takes a debug adapter's client:
// a Unix socket, by default "dap" in the instance folder beside the port links, read and
// written by the owner alone (0600) like the control socket; or a TCP port on a loopback
// address, whose clients give the token of a 0600 file in the instance folder ("dap-token")
// in their attach request. One client at a time: a second is told so and closed. Each client
// gets a session of its own (made by the program), which ends with the client.
//
// Bounds: a client's bytes are read only while less than DapInput's worth waits unread by the
// session (the rest waits in the system's buffers); at most MaxQueued bytes wait for a client
// that does not read, past that it is dropped.
#ifndef DAPSERVER_H
#define DAPSERVER_H

#include "controloption.h"
#include "controltoken.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class DapInput;
class DapSession;
class LinkFolder;
class PortLinks;
class QIODevice;
class QLocalServer;
class QTcpServer;

class DapServer : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 MaxQueued = 16 * 1024 * 1024;
    static constexpr qint64 ReadAhead = 64 * 1024;
    static constexpr const char *TokenFile = "dap-token";

    // A session for a client that connected: send writes to it. The server deletes it when
    // the client goes.
    using SessionFactory = std::function<DapSession *(std::function<void(const QJsonObject &)>)>;

    explicit DapServer(SessionFactory factory, QObject *parent = nullptr);
    ~DapServer() override;

    // Starts listening (spec None: nothing). False with *error set (naming --dap) when it
    // cannot; the default socket without an instance folder is a notice, not an error.
    bool open(const ControlSpec &spec, PortLinks &links, QString *error);
    // Where clients connect, as a LINK ("unix:/run/user/1000/tavrik-terminal/dap"); empty for
    // none.
    QString describe() const { return m_where; }
    // The line printed at start: "Debug adapter: LINK" (and, first, the token's file for TCP);
    // empty for none.
    QStringList startLines() const;
    // Whether an attach request's token lets the client in (always, on a Unix socket).
    bool tokenMatches(const QString &given) const;
    bool needsToken() const { return m_token.exists(); }
    DapSession *session() const { return m_session; }

private:
    bool listen(const ControlSpec &spec, LinkFolder *folder, QString *error);
    void accept(QIODevice *socket);
    void readClient();
    void clientGone();
    void deleteWhenDone(QPointer<DapSession> session);

    SessionFactory m_factory;
    QString m_where;
    ControlToken m_token;
    std::unique_ptr<QLocalServer> m_local;
    std::unique_ptr<QTcpServer> m_tcp;
    QPointer<QIODevice> m_client;
    std::unique_ptr<DapInput> m_input;
    QPointer<DapSession> m_session;
};

#endif // DAPSERVER_H
