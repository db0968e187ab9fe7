#include "controllink.h"

#include "codepage.h"
#include "displayrules.h"
#include "tavrik/em_dll.h"
#include "linkfolder.h"
#include "mappingreader.h"
#include "options.h"
#include "portlinks.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#ifdef Q_OS_UNIX
#include <sys/un.h>
#endif

namespace
{

const char *const Commands[] = {"state",  "key",    "type",  "inputs",     "send", "expect",
                                "lines",  "subscribe", "reset", "screenshot", "quit"};
const char *const EventKinds[] = {"lamp", "display", "cursor", "port", "online"};
constexpr int EventKindCount = 5;

// Bytes a socket reads ahead of the requests being handled.
constexpr qint64 SocketReadAhead = 64 * 1024;

int eventBit(const QString &kind)
{
    for (int i = 0; i < EventKindCount; ++i)
        if (kind == QLatin1String(EventKinds[i]))
            return 1 << i;
    return 0;
}

QString libraryText(bool info)
{
    char version[EMUL_VERSION_SIZE] = {};
    char information[EMUL_INFO_SIZE] = {};
    GetEmulVersion(version, information);
    return info ? decodeCp1250(boundedText(information, sizeof information))
                : decodeCp1250(boundedText(version, sizeof version));
}

// The arguments of a request: everything but id and do.
QJsonObject argumentsOf(const QJsonObject &request)
{
    QJsonObject args = request;
    args.remove(QStringLiteral("id"));
    args.remove(QStringLiteral("do"));
    return args;
}

} // namespace

std::optional<ControlSpec> parseControlLink(const QString &text, QString *error)
{
    ControlSpec spec;
    if (text == QLatin1String("none")) {
        spec.kind = ControlSpec::None;
        return spec;
    }
    if (text.startsWith(QLatin1String("unix:"))) {
        spec.kind = ControlSpec::Unix;
        spec.path = text.mid(5);
        if (spec.path.isEmpty()) {
            if (error)
                *error = QStringLiteral("unix: needs a path");
            return std::nullopt;
        }
        return spec;
    }
    if (text.startsWith(QLatin1String("tcp:")) && !text.contains(u',')) {
        QString why;
        const std::optional<LinkSpec> link = parseLink(text, &why);
        if (link && link->kind == LinkKind::Tcp) {
            spec.kind = ControlSpec::Tcp;
            spec.address = link->address;
            spec.port = link->tcpPort;
            return spec;
        }
        if (error)
            *error = why;
        return std::nullopt;
    }
    if (error)
        *error = QStringLiteral("expected unix:PATH, tcp:PORT, tcp:ADDRESS:PORT or none, found "
                                "\"%1\"")
                     .arg(text);
    return std::nullopt;
}

QCommandLineOption controlOption(const QString &defaultText)
{
    return QCommandLineOption(
        QStringLiteral("control"),
        QStringLiteral("The control link for test programs: unix:PATH, tcp:PORT, "
                       "tcp:ADDRESS:PORT (127.0.0.1 unless given) or none. Default: %1.")
            .arg(defaultText),
        QStringLiteral("LINK"));
}

std::optional<ControlSpec> readControlOption(const QCommandLineParser &parser,
                                             const QCommandLineOption &option,
                                             ControlSpec::Kind unset, QString *error)
{
    const QStringList values = parser.values(option);
    if (values.isEmpty()) {
        ControlSpec spec;
        spec.kind = unset;
        return spec;
    }
    QString why = QStringLiteral("given more than once");
    std::optional<ControlSpec> spec =
        values.size() == 1 ? parseControlLink(values.constFirst(), &why) : std::nullopt;
    if (!spec) {
        if (error)
            *error = QStringLiteral("--control: ") + why;
        return std::nullopt;
    }
    spec->given = true;
    return spec;
}

void ControlLink::SocketDeleter::operator()(QIODevice *socket) const
{
    socket->disconnect();
    delete socket;
}

struct ControlLink::Client {
    Socket socket; // null for a client without one, whose messages go to output
    Output output;
    std::function<void()> close;
    std::function<void()> abort;
    QByteArray in;
    PortPositions positions{};
    int events = 0;
    bool dead = false;
    bool closing = false;
    bool handling = false;
    // The expect request being waited on.
    struct Pending {
        QJsonValue id;
        ExpectationCheck check;
        qint64 start = 0;
        qint64 tick = 0;
    };
    std::optional<Pending> pending;
};

ControlLink::ControlLink(ControlTarget &target, QString program, QStringList portLinks,
                         QObject *parent)
    : QObject(parent), m_target(target), m_program(std::move(program)),
      m_portLinks(std::move(portLinks))
{
}

ControlLink::~ControlLink()
{
    m_clients.clear();
    if (m_local) {
        // Removes the socket file.
        m_local->close();
    }
}

bool ControlLink::open(const ControlSpec &spec, LinkFolder *folder, QString *error)
{
    ControlSpec use = spec;
    if (use.kind == ControlSpec::Default) {
        if (!folder || folder->folder().isEmpty())
            return true;
        use.kind = ControlSpec::Unix;
        use.path = QDir(folder->folder()).filePath(QStringLiteral("control"));
        // Left by an instance that died; the folder is this instance's now.
        QLocalServer::removeServer(use.path);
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
        if (const qsizetype length = QFile::encodeName(use.path).size();
            length > MaxSocketPath) {
            if (error)
                *error = QStringLiteral("%1: the path has %2 bytes, a socket's at most %3")
                             .arg(what)
                             .arg(length)
                             .arg(MaxSocketPath);
            return false;
        }
#endif
        const QFileInfo info(use.path);
        if (info.exists() || info.isSymLink()) {
            // Only a socket nobody listens on is replaced; any other file stays.
            QLocalSocket probe;
            probe.connectToServer(use.path);
            const bool live = probe.waitForConnected(200);
            if (live || info.isSymLink() || info.isFile() || info.isDir()) {
                if (error)
                    *error = QStringLiteral("%1: %2")
                                 .arg(what, live ? QStringLiteral("another program listens "
                                                                      "there")
                                                     : QStringLiteral("the path exists"));
                return false;
            }
            QLocalServer::removeServer(use.path);
        }
        m_local = std::make_unique<QLocalServer>();
        m_local->setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_local->listen(use.path)) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(what, m_local->errorString());
            m_local.reset();
            return false;
        }
        m_socketPath = m_local->fullServerName();
        // Read and write for the owner alone: connecting needs the write permission.
        QFile::setPermissions(m_socketPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        m_where = QStringLiteral("unix:") + m_socketPath;
        connect(m_local.get(), &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *s = m_local->nextPendingConnection()) {
                s->setParent(nullptr);
                s->setReadBufferSize(SocketReadAhead);
                accept(Socket(s), [s] { s->disconnectFromServer(); }, [s] { s->abort(); });
            }
        });
        return true;
    }
    case ControlSpec::Tcp: {
        m_tcp = std::make_unique<QTcpServer>();
        if (!m_tcp->listen(QHostAddress(use.address), use.port)) {
            if (error)
                *error = QStringLiteral("--control tcp:%1:%2: %3")
                             .arg(use.address)
                             .arg(use.port)
                             .arg(m_tcp->errorString());
            m_tcp.reset();
            return false;
        }
        LinkSpec shown;
        shown.kind = LinkKind::Tcp;
        shown.address = use.address;
        shown.tcpPort = m_tcp->serverPort();
        m_where = linkText(shown);
        connect(m_tcp.get(), &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_tcp->nextPendingConnection()) {
                s->setParent(nullptr);
                s->setReadBufferSize(SocketReadAhead);
                accept(Socket(s), [s] { s->disconnectFromHost(); }, [s] { s->abort(); });
            }
        });
        return true;
    }
    }
    return true;
}

bool ControlLink::open(const ControlSpec &spec, PortLinks &links, QString *error)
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
    return open(spec, folder, error);
}

QString ControlLink::startLine() const
{
    return m_where.isEmpty() ? QString() : QStringLiteral("Control: ") + m_where;
}

void ControlLink::accept(Socket socket, std::function<void()> close, std::function<void()> abort)
{
    auto client = std::make_unique<Client>();
    client->socket = std::move(socket);
    client->close = std::move(close);
    client->abort = std::move(abort);
    Client &c = *client;
    QIODevice *device = c.socket.get();
    m_clients.push_back(std::move(client));
    auto gone = [this, &c] {
        c.dead = true;
        sweep();
    };
    if (auto *local = qobject_cast<QLocalSocket *>(device))
        connect(local, &QLocalSocket::disconnected, this, gone);
    else if (auto *tcp = qobject_cast<QTcpSocket *>(device))
        connect(tcp, &QTcpSocket::disconnected, this, gone);
    if (static_cast<int>(m_clients.size()) > MaxClients) {
        fail(c, QJsonValue(), QStringLiteral("too_many_clients"),
             QStringLiteral("more than %1 clients; try again later").arg(MaxClients));
        c.closing = true;
        c.close();
        return;
    }
    connect(device, &QIODevice::readyRead, this, [this, &c] { pump(c); });
    greet(c);
}

void ControlLink::greet(Client &client)
{
    for (int port = 0; port < PortCount; ++port)
        client.positions[port] = m_target.state().port(port).end();
    write(client, greeting());
}

ControlLink::Client &ControlLink::addClient(Output output)
{
    auto client = std::make_unique<Client>();
    client->output = std::move(output);
    client->close = [] {};
    client->abort = [] {};
    Client &c = *client;
    m_clients.push_back(std::move(client));
    greet(c);
    return c;
}

void ControlLink::received(Client &client, const QByteArray &bytes)
{
    if (client.closing || client.dead)
        return;
    client.in.append(bytes);
    pump(client);
}

bool ControlLink::reading(const Client &client) const
{
    return !client.pending && !client.closing && !client.dead;
}

QJsonObject ControlLink::greeting() const
{
    QJsonObject ports;
    for (int port = 0; port < PortCount; ++port)
        ports[portKey(port)] = port < m_portLinks.size() ? m_portLinks[port] : QString();
    QJsonArray commands;
    for (const char *command : Commands)
        commands.append(QLatin1String(command));
    QJsonObject library;
    library[QStringLiteral("version")] = libraryText(false);
    library[QStringLiteral("info")] = libraryText(true);
    QJsonObject hello;
    hello[QStringLiteral("protocol")] = ProtocolVersion;
    hello[QStringLiteral("program")] = m_program;
    hello[QStringLiteral("version")] = QStringLiteral(TAVRIK_VERSION);
    hello[QStringLiteral("library")] = library;
    hello[QStringLiteral("ports")] = ports;
    hello[QStringLiteral("commands")] = commands;
    return QJsonObject{{QStringLiteral("greeting"), hello}};
}

void ControlLink::write(Client &client, const QJsonObject &message)
{
    if (client.dead)
        return;
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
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

void ControlLink::drop(Client &client)
{
    if (client.dead)
        return;
    client.dead = true;
    client.abort();
    sweep();
}

void ControlLink::sweep()
{
    if (m_sweepPending)
        return;
    m_sweepPending = true;
    // Later: the client may be in the middle of its own signal.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_sweepPending = false;
            std::erase_if(m_clients, [](const std::unique_ptr<Client> &c) { return c->dead; });
        },
        Qt::QueuedConnection);
}

void ControlLink::reply(Client &client, const QJsonValue &id, const QJsonObject &ok)
{
    write(client, QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("ok"), ok}});
}

void ControlLink::fail(Client &client, const QJsonValue &id, const QString &code,
                       const QString &message)
{
    write(client,
          QJsonObject{{QStringLiteral("id"), id},
                      {QStringLiteral("error"),
                       QJsonObject{{QStringLiteral("code"), code},
                                   {QStringLiteral("message"), message}}}});
}

void ControlLink::pump(Client &client)
{
    // Not again from inside a request (a reply that flushes can signal).
    if (client.handling)
        return;
    client.handling = true;
    while (!client.dead && !client.closing && !client.pending) {
        const qsizetype end = client.in.indexOf('\n');
        if (end >= 0 && end <= MaxLine) {
            QByteArray line = client.in.left(end);
            client.in.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            if (!line.trimmed().isEmpty())
                handle(client, line);
            continue;
        }
        if (end > MaxLine || client.in.size() > MaxLine) {
            fail(client, QJsonValue(), QStringLiteral("line_too_long"),
                 QStringLiteral("a request line is longer than %1 bytes; closing").arg(MaxLine));
            client.closing = true;
            client.in.clear();
            client.close();
            break;
        }
        if (!client.socket)
            break;
        const QByteArray more = client.socket->read(MaxLine + 1 - client.in.size());
        if (more.isEmpty())
            break;
        client.in.append(more);
    }
    client.handling = false;
}

void ControlLink::handle(Client &client, const QByteArray &line)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        fail(client, QJsonValue(), QStringLiteral("invalid_json"),
             QStringLiteral("not JSON: %1 at offset %2")
                 .arg(parseError.errorString())
                 .arg(parseError.offset));
        return;
    }
    if (!document.isObject()) {
        fail(client, QJsonValue(), QStringLiteral("invalid_request"),
             QStringLiteral("a request is a JSON object, such as {\"id\": 1, \"do\": \"state\"}"));
        return;
    }
    const QJsonObject request = document.object();
    const QJsonValue id = request.value(QStringLiteral("id")).isUndefined()
                              ? QJsonValue()
                              : request.value(QStringLiteral("id"));
    const QJsonValue doValue = request.value(QStringLiteral("do"));
    if (!doValue.isString()) {
        fail(client, id, QStringLiteral("invalid_request"),
             doValue.isUndefined()
                 ? QStringLiteral("no \"do\": name a command (commands: %1)")
                       .arg(MappingReader::nameList(Commands))
                 : QStringLiteral("\"do\": expected a text, found %1")
                       .arg(MappingReader::typeName(jsonToYaml(doValue))));
        return;
    }
    const QString command = doValue.toString();
    if (std::none_of(std::begin(Commands), std::end(Commands),
                     [&](const char *c) { return command == QLatin1String(c); })) {
        fail(client, id, QStringLiteral("unknown_command"),
             QStringLiteral("unknown command %1 (commands: %2)")
                 .arg(MappingReader::quoted(command), MappingReader::nameList(Commands)));
        return;
    }

    const QJsonObject args = argumentsOf(request);
    const YAML::Node node = jsonToYaml(args);
    const YAML::Mark at;
    MappingReader reader{QString()};
    const QByteArray what = QStringLiteral("the %1 request").arg(command).toUtf8();
    auto invalid = [&] {
        fail(client, id, QStringLiteral("invalid_argument"),
             reader.errors.join(QStringLiteral("; ")));
    };
    // Reads the arguments: known ones, each given once; f(name, value) for each.
    auto read = [&](std::initializer_list<const char *> known,
                    std::initializer_list<const char *> required, auto &&f) {
        reader.entries(node, what.constData(), known,
                       [&](const QString &key, const YAML::Node &value, const YAML::Mark &keyAt) {
                           f(key, value, keyAt);
                       });
        for (const char *name : required)
            if (!args.contains(QLatin1String(name)))
                reader.errorAt(at, QStringLiteral("%1: missing %2").arg(command,
                                                                        QLatin1String(name)));
        return reader.errors.isEmpty();
    };
    auto nothing = [](const QString &, const YAML::Node &, const YAML::Mark &) {};

    if (command == QLatin1String("state")) {
        if (!read({}, {}, nothing))
            return invalid();
        reply(client, id, stateObject());
    } else if (command == QLatin1String("key") || command == QLatin1String("type")) {
        const bool isKey = command == QLatin1String("key");
        QByteArray codes;
        if (!read({isKey ? "key" : "text"}, {isKey ? "key" : "text"},
                  [&](const QString &key, const YAML::Node &value, const YAML::Mark &keyAt) {
                      const auto got = isKey ? reader.key(value, keyAt, key)
                                             : reader.typed(value, keyAt, key);
                      codes = got.value_or(QByteArray());
                  }))
            return invalid();
        m_target.actions().pressKeys(codes);
        reply(client, id, {});
    } else if (command == QLatin1String("inputs")) {
        int mask = 0;
        if (!read({"inputs"}, {"inputs"},
                  [&](const QString &key, const YAML::Node &value, const YAML::Mark &keyAt) {
                      mask = reader.inputs(value, keyAt, key).value_or(0);
                  }))
            return invalid();
        m_target.actions().setInputs(mask);
        m_target.inputsChanged();
        reply(client, id, {});
    } else if (command == QLatin1String("send")) {
        int port = 0;
        QByteArray text;
        if (!reader.send(node, at, port, text))
            return invalid();
        m_target.actions().send(port, text);
        reply(client, id, {});
    } else if (command == QLatin1String("expect")) {
        Expectation expect;
        reader.expectation(node, at, expect);
        if (!reader.errors.isEmpty())
            return invalid();
        // Decided against the snapshots after this one, as a scenario's expect after an action.
        client.pending = Client::Pending{id, ExpectationCheck(expect, client.positions),
                                         m_target.elapsed(), m_target.state().ticks()};
    } else if (command == QLatin1String("lines")) {
        QString error;
        const QJsonObject lines = linesObject(args, client, &error);
        if (!error.isEmpty())
            return fail(client, id, QStringLiteral("invalid_argument"), error);
        reply(client, id, lines);
    } else if (command == QLatin1String("subscribe")) {
        int events = (1 << EventKindCount) - 1;
        if (!read({"events"}, {},
                  [&](const QString &key, const YAML::Node &value, const YAML::Mark &keyAt) {
                      if (!reader.expectType(value, keyAt, key, YAML::NodeType::Sequence,
                                             "a list of event kinds, such as [lamp, display]"))
                          return;
                      events = 0;
                      for (const YAML::Node &kind : value) {
                          const QString name = kind.IsScalar() ? MappingReader::scalar(kind)
                                                               : QString();
                          if (const int bit = eventBit(name)) {
                              events |= bit;
                          } else {
                              reader.errorAt(keyAt, QStringLiteral("unknown event kind %1 "
                                                                   "(kinds: %2)")
                                                        .arg(kind.IsScalar()
                                                                 ? MappingReader::quoted(name)
                                                                 : MappingReader::typeName(kind),
                                                             MappingReader::nameList(EventKinds)));
                          }
                      }
                  }))
            return invalid();
        client.events = events;
        QJsonArray kinds;
        for (int i = 0; i < EventKindCount; ++i)
            if (events & (1 << i))
                kinds.append(QLatin1String(EventKinds[i]));
        reply(client, id, {{QStringLiteral("events"), kinds}});
    } else if (command == QLatin1String("reset")) {
        if (!read({}, {}, nothing))
            return invalid();
        m_target.actions().reset();
        m_target.inputsChanged();
        // Lines from before the restart are not matched by this client's expectations.
        for (int port = 0; port < PortCount; ++port)
            client.positions[port] = m_target.state().port(port).end();
        reply(client, id, {});
    } else if (command == QLatin1String("screenshot")) {
        if (!read({}, {}, nothing))
            return invalid();
        int width = 0;
        int height = 0;
        const QByteArray png = m_target.screenshot(&width, &height);
        if (png.isEmpty())
            return fail(client, id, QStringLiteral("unavailable"),
                        QStringLiteral("screenshot: %1 has no window").arg(m_program));
        reply(client, id,
              {{QStringLiteral("png"), QString::fromLatin1(png.toBase64())},
               {QStringLiteral("width"), width},
               {QStringLiteral("height"), height}});
    } else if (command == QLatin1String("quit")) {
        if (!read({}, {}, nothing))
            return invalid();
        if (const QString refusal = m_target.quitRefusal(); !refusal.isEmpty())
            return fail(client, id, QStringLiteral("unavailable"),
                        QStringLiteral("quit: %1").arg(refusal));
        reply(client, id, {});
        if (auto *local = qobject_cast<QLocalSocket *>(client.socket.get()))
            local->flush();
        else if (auto *tcp = qobject_cast<QTcpSocket *>(client.socket.get()))
            tcp->flush();
        QMetaObject::invokeMethod(this, [this] { m_target.quit(); }, Qt::QueuedConnection);
    }
}

QJsonObject ControlLink::stateObject() const
{
    const TerminalState &state = m_target.state();
    QJsonArray display;
    for (int i = 0; i < DisplayLineCount; ++i)
        display.append(state.line(i));
    QJsonObject lamps;
    for (int i = 0; i < LampCount; ++i)
        lamps[QLatin1String(Lamps[i].name)] = state.lampOn(i);
    QJsonArray inputs;
    for (int i = 0; i < 4; ++i)
        if (m_target.actions().inputs() & (1 << i))
            inputs.append(i + 1);
    return {{QStringLiteral("display"), display},
            {QStringLiteral("cursor"),
             QJsonObject{{QStringLiteral("row"), state.row()},
                         {QStringLiteral("column"), state.column()},
                         {QStringLiteral("shown"), state.cursorShown()}}},
            {QStringLiteral("lamps"), lamps},
            {QStringLiteral("inputs"), inputs},
            {QStringLiteral("online"), state.lampOn(0)},
            {QStringLiteral("tick"), state.ticks()},
            {QStringLiteral("time"), m_target.elapsed()}};
}

QJsonObject ControlLink::linesObject(const QJsonObject &args, Client &, QString *error) const
{
    MappingReader reader{QString()};
    const YAML::Node node = jsonToYaml(args);
    int port = -1;
    qint64 since[2] = {0, 0};
    QString direction = QStringLiteral("tx");
    reader.entries(node, "lines", {"port", "since", "since_rx", "direction"},
                   [&](const QString &key, const YAML::Node &value, const YAML::Mark &keyAt) {
                       if (key == QLatin1String("port")) {
                           if (const auto name = reader.text(value, keyAt, key))
                               port = reader.portNumber(*name, value, keyAt).value_or(-1);
                       } else if (key == QLatin1String("direction")) {
                           if (const auto d = reader.text(value, keyAt, key)) {
                               direction = *d;
                               if (direction != QLatin1String("tx") &&
                                   direction != QLatin1String("rx") &&
                                   direction != QLatin1String("both"))
                                   reader.errorAt(keyAt,
                                                  QStringLiteral("direction: expected tx, rx or "
                                                                 "both, found %1")
                                                      .arg(MappingReader::quoted(*d)));
                           }
                       } else {
                           const auto n = reader.integer(value, keyAt, key, 0, 2000000000);
                           since[key == QLatin1String("since") ? 0 : 1] = n.value_or(0);
                       }
                   });
    if (!args.contains(QStringLiteral("port")))
        reader.errorAt(YAML::Mark(), QStringLiteral("lines: missing port"));
    if (!reader.errors.isEmpty()) {
        *error = reader.errors.join(QStringLiteral("; "));
        return {};
    }
    const TerminalState &state = m_target.state();
    struct Source {
        const PortHistory *history;
        const char *name;
        qint64 from;
    };
    std::vector<Source> sources;
    if (direction != QLatin1String("rx"))
        sources.push_back({&state.port(port), "tx", since[0]});
    if (direction != QLatin1String("tx"))
        sources.push_back({&state.receivedLines(port), "rx", since[1]});
    QJsonObject result;
    QJsonArray lines;
    qint64 dropped = 0;
    // Merged by tick. A received line carries the tick of the last snapshot before it, so
    // within a tick the transmitted lines (of that snapshot) come first.
    std::vector<qint64> next;
    for (Source &s : sources) {
        dropped += std::max<qint64>(0, s.history->first() - s.from);
        next.push_back(std::max(s.from, s.history->first()));
    }
    while (lines.size() < MaxLinesPerReply) {
        int best = -1;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (next[i] >= sources[i].history->end())
                continue;
            const PortHistory::Line &line = sources[i].history->entry(next[i]);
            if (best < 0)
                best = static_cast<int>(i);
            else {
                const PortHistory::Line &other = sources[best].history->entry(next[best]);
                const bool earlier =
                    line.tick < other.tick ||
                    (line.tick == other.tick && QLatin1String(sources[i].name) == "tx" &&
                     QLatin1String(sources[best].name) == "rx");
                if (earlier)
                    best = static_cast<int>(i);
            }
        }
        if (best < 0)
            break;
        const PortHistory::Line &line = sources[best].history->entry(next[best]);
        lines.append(QJsonObject{{QStringLiteral("n"), next[best]},
                                 {QStringLiteral("text"), line.text},
                                 {QStringLiteral("direction"), QLatin1String(sources[best].name)},
                                 {QStringLiteral("tick"), line.tick},
                                 {QStringLiteral("time"), line.time}});
        ++next[best];
    }
    result[QStringLiteral("lines")] = lines;
    for (std::size_t i = 0; i < sources.size(); ++i)
        result[QLatin1String(sources[i].name) == "tx" ? QStringLiteral("next")
                                                      : QStringLiteral("next_rx")] = next[i];
    result[QStringLiteral("dropped")] = dropped;
    return result;
}

void ControlLink::afterTick()
{
    emitEvents();
    for (const std::unique_ptr<Client> &client : m_clients)
        if (client->pending && !client->dead)
            checkExpectation(*client);
}

void ControlLink::checkExpectation(Client &client)
{
    Client::Pending &pending = *client.pending;
    const TerminalState &state = m_target.state();
    if (state.ticks() <= pending.tick)
        return;
    const QJsonValue id = pending.id;
    if (pending.check.evaluate(state)) {
        client.positions = pending.check.positionsAfterMatch();
        client.pending.reset();
        reply(client, id,
              {{QStringLiteral("tick"), state.ticks()},
               {QStringLiteral("time"), m_target.elapsed()}});
        pump(client);
        return;
    }
    const Expectation &expect = pending.check.expectation();
    if (m_target.elapsed() - pending.start < expect.within.count())
        return;
    std::vector<PartOutcome> parts;
    pending.check.evaluate(state, &parts);
    QString report = QStringLiteral("FAIL expect%1: did not hold within %2\n")
                         .arg(expect.name.isEmpty() ? QString() : QStringLiteral(" ") + expect.name,
                              durationText(expect.within));
    report += stateReport(parts, state);
    client.pending.reset();
    fail(client, id, QStringLiteral("timeout"), report);
    pump(client);
}

void ControlLink::publish(const QString &kind, QJsonObject fields)
{
    const int bit = eventBit(kind);
    bool wanted = false;
    for (const std::unique_ptr<Client> &client : m_clients)
        wanted = wanted || (client->events & bit && !client->dead);
    if (!wanted)
        return;
    fields[QStringLiteral("event")] = kind;
    fields[QStringLiteral("tick")] = m_target.state().ticks();
    fields[QStringLiteral("time")] = m_target.elapsed();
    for (const std::unique_ptr<Client> &client : m_clients)
        if (client->events & bit)
            write(*client, fields);
}

void ControlLink::emitEvents()
{
    const TerminalState &state = m_target.state();
    // A restart of the state (a new scenario) starts the view again.
    if (state.ticks() == 1 || !m_seenFirst) {
        m_seenFirst = true;
        for (int port = 0; port < PortCount; ++port)
            m_txEnd[port] = m_rxEnd[port] = 0;
    }
    for (int port = 0; port < PortCount; ++port) {
        const PortHistory &rx = state.receivedLines(port);
        for (qint64 n = std::max(m_rxEnd[port], rx.first()); n < rx.end(); ++n)
            publish(QStringLiteral("port"), {{QStringLiteral("port"), portKey(port)},
                                           {QStringLiteral("text"), rx.at(n)},
                                           {QStringLiteral("direction"), QStringLiteral("rx")}});
        m_rxEnd[port] = rx.end();
    }
    for (int i = 0; i < DisplayLineCount; ++i) {
        if (state.line(i) == m_lines[i])
            continue;
        m_lines[i] = state.line(i);
        publish(QStringLiteral("display"),
              {{QStringLiteral("line"), i}, {QStringLiteral("text"), m_lines[i]}});
    }
    if (state.row() != m_row || state.column() != m_column ||
        state.cursorShown() != m_shown) {
        m_row = state.row();
        m_column = state.column();
        m_shown = state.cursorShown();
        publish(QStringLiteral("cursor"), {{QStringLiteral("row"), m_row},
                                         {QStringLiteral("column"), m_column},
                                         {QStringLiteral("shown"), m_shown}});
    }
    const int32_t changed = (state.status() ^ m_status) & LampBits;
    for (int i = 0; i < LampCount; ++i)
        if (changed & Lamps[i].bit)
            publish(QStringLiteral("lamp"), {{QStringLiteral("name"), QLatin1String(Lamps[i].name)},
                                           {QStringLiteral("on"), state.lampOn(i)}});
    if (changed & OnlineBit)
        publish(QStringLiteral("online"), {{QStringLiteral("online"), state.lampOn(0)}});
    m_status = state.status();
    for (int port = 0; port < PortCount; ++port) {
        const PortHistory &tx = state.port(port);
        for (qint64 n = std::max(m_txEnd[port], tx.first()); n < tx.end(); ++n)
            publish(QStringLiteral("port"), {{QStringLiteral("port"), portKey(port)},
                                           {QStringLiteral("text"), tx.at(n)},
                                           {QStringLiteral("direction"), QStringLiteral("tx")}});
        m_txEnd[port] = tx.end();
    }
}
