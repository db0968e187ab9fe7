// The control link: a test program's handle on the terminal beside its ports. Clients connect
// to a Unix socket or a TCP port and talk JSON Lines: a greeting on connect, then requests
// {"id": ..., "do": COMMAND, ...} answered in order by {"id": ..., "ok": {...}} or
// {"id": ..., "error": {"code": ..., "message": ...}}, with events {"event": KIND, ...} in
// between for a client that subscribed. The commands act and check through the same code as
// the scenario files: TerminalActions, the MappingReader's checks, ExpectationCheck.
//
// Walk of a key request: the socket is readable -> the client's line -> parsed and checked
// (MappingReader::key, the scenario's key names and codes) -> TerminalActions::pressKeys ->
// TerminalKeyPress -> the reply. The program's next tick (Player::tick, or the window's
// Timer1Timer) takes the snapshot into its TerminalState and calls afterTick(). Walk of an
// expect: the arguments read as a scenario's expect mapping (MappingReader::expectation) ->
// an ExpectationCheck from the client's port positions -> after each later snapshot
// (afterTick) checked against the TerminalState -> the reply when it holds, the client's
// positions moved past the matched lines; or, past its within, an error "timeout" with the
// failure report. A client's later requests wait for it.
//
// Bounds: a line of at most 1 MiB (a longer one gets one error, then the client is closed);
// requests are read only while none is pending, so a client's unread requests wait in the
// system's buffers; at most 4 MiB of replies and events wait for a client that does not
// read, past that it is disconnected; at most 32 clients.
#ifndef CONTROLLINK_H
#define CONTROLLINK_H

#include "expectation.h"
#include "terminalactions.h"
#include "terminalstate.h"

#include <QByteArray>
#include <QCommandLineOption>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class LinkFolder;
class PortLinks;
class QCommandLineParser;
class QLocalServer;
class QTcpServer;
class QIODevice;

// The LINK of --control.
struct ControlSpec {
    enum Kind { Default, None, Unix, Tcp };
    Kind kind = Default;
    QString path;    // Unix
    QString address; // Tcp: 127.0.0.1 unless given
    quint16 port = 0;
    // Given on the command line, not the program's default.
    bool given = false;
};

// unix:PATH | tcp:PORT | tcp:ADDRESS:PORT | none. Null with *error set when the text is not one.
std::optional<ControlSpec> parseControlLink(const QString &text, QString *error);
// The option both programs take; defaultText says what it defaults to in --help.
QCommandLineOption controlOption(const QString &defaultText);
// The option's value after parsing: the LINK given (given set), or unset when it was not given.
// Null with *error set ("--control: ...") when the LINK is not one or the option is repeated.
std::optional<ControlSpec> readControlOption(const QCommandLineParser &parser,
                                             const QCommandLineOption &option,
                                             ControlSpec::Kind unset, QString *error);

// What the program behind the link is: its terminal and the parts that differ between the
// programs.
class ControlTarget
{
public:
    virtual ~ControlTarget() = default;
    virtual const TerminalState &state() const = 0;
    virtual TerminalActions &actions() = 0;
    // Milliseconds since the terminal started.
    virtual qint64 elapsed() const = 0;
    // The inputs were set (a window shows them).
    virtual void inputsChanged() {}
    // The window as a PNG; empty where there is no window.
    virtual QByteArray screenshot(int *width, int *height)
    {
        (void)width;
        (void)height;
        return {};
    }
    // Why quit is refused; empty: quit() may be called.
    virtual QString quitRefusal() const = 0;
    virtual void quit() = 0;
};

class ControlLink : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype MaxLine = 1024 * 1024;
    static constexpr qint64 MaxQueued = 4 * 1024 * 1024;
    static constexpr int MaxClients = 32;
    static constexpr int ProtocolVersion = 1;
    // Lines one lines request returns at most.
    static constexpr int MaxLinesPerReply = 1000;

    // program names the program in the greeting; portLinks are the ports' links as the
    // start lines describe them.
    ControlLink(ControlTarget &target, QString program, QStringList portLinks,
                QObject *parent = nullptr);
    ~ControlLink() override;

    // Starts listening; folder is the instance folder for the default socket (null: none).
    // False with *error set when the link cannot be opened.
    bool open(const ControlSpec &spec, LinkFolder *folder, QString *error);
    // As open(), the default socket in the links' instance folder; without one (no
    // XDG_RUNTIME_DIR, or the folder cannot be made) no control link, with a notice on stderr.
    bool open(const ControlSpec &spec, PortLinks &links, QString *error);
    // Where clients connect, as a LINK ("unix:/run/user/1000/tavrik-terminal/control");
    // empty for none.
    QString describe() const { return m_where; }
    // The line printed at start after the ports' lines: "Control: LINK"; empty for none.
    QString startLine() const;

    // After each snapshot: events to subscribers, pending expectations checked.
    void afterTick();

    int clientCount() const { return static_cast<int>(m_clients.size()); }

    // A client not on a socket, so that requests can be driven without one (the fuzzer):
    // it is greeted at once, what it is sent goes to output (a line each, without its line
    // end), and its bytes are handed over with received(). It stays until the link goes.
    struct Client;
    using Output = std::function<void(const QByteArray &line)>;
    Client &addClient(Output output);
    // Bytes from a client without a socket, as a socket would give them: each complete
    // request line is handled as it would be on a socket. Bytes after a line too long are
    // ignored, as a socket's would be once it is closed.
    void received(Client &client, const QByteArray &bytes);
    // Whether the client's requests are read now: not while one is pending (an expect not
    // decided yet), when a socket's bytes wait in the system's buffers.
    bool reading(const Client &client) const;

private:
    // Deletes a client's socket without a word to the link: its signals are cut first.
    struct SocketDeleter {
        void operator()(QIODevice *socket) const;
    };
    using Socket = std::unique_ptr<QIODevice, SocketDeleter>;

    void accept(Socket socket, std::function<void()> close, std::function<void()> abort);
    void greet(Client &client);
    void pump(Client &client);
    void handle(Client &client, const QByteArray &line);
    void write(Client &client, const QJsonObject &message);
    void reply(Client &client, const QJsonValue &id, const QJsonObject &ok);
    void fail(Client &client, const QJsonValue &id, const QString &code, const QString &message);
    void checkExpectation(Client &client);
    void drop(Client &client);
    void sweep();
    QJsonObject greeting() const;
    QJsonObject stateObject() const;
    QJsonObject linesObject(const QJsonObject &args, Client &client, QString *error) const;
    void emitEvents();
    void publish(const QString &kind, QJsonObject fields);

    ControlTarget &m_target;
    QString m_program;
    QStringList m_portLinks;
    QString m_where;
    QString m_socketPath;
    std::unique_ptr<QLocalServer> m_local;
    std::unique_ptr<QTcpServer> m_tcp;
    std::vector<std::unique_ptr<Client>> m_clients;
    bool m_sweepPending = false;

    // The last snapshot's view, for events.
    QString m_lines[DisplayLineCount];
    int32_t m_status = 0;
    int32_t m_row = -1;
    int32_t m_column = -1;
    bool m_shown = false;
    qint64 m_txEnd[PortCount] = {};
    qint64 m_rxEnd[PortCount] = {};
    bool m_seenFirst = false;
};

#endif // CONTROLLINK_H
