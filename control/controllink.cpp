/*
 * Connects the control server to the target: it greets clients, checks each request line and runs
 * its command, and after every tick sends events and decides the pending expects. A request passes
 * from handle() to its handler, which replies at once or leaves an expect on the client;
 * afterTick() then tests that expect against newer snapshots until it holds or times out. The
 * link's token is checked in handle(), before any command but auth is run.
 */
#include "controllink.h"

#include "codepage.h"
#include "controlcommands.h"
#include "controlevents.h"
#include "controlprotocol.h"
#include "mappingreader.h"
#include "portlinks.h"
#include "requestbounds.h"
#include "tavrik/em_dll.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace
{

// Both texts come from one GetEmulVersion call, so each call here fetches both and returns one.
// The buffers start zeroed, and their full sizes bound how far the texts are read.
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

// The port descriptions given here serve the greeting only while m_links is null; once it is set,
// the links describe themselves.
ControlLink::ControlLink(ControlTarget &target, QString program, QStringList portLinks,
                         QObject *parent)
    : QObject(parent), m_target(target), m_program(std::move(program)),
      m_portLinks(std::move(portLinks)), m_server(*this)
{
}

ControlLink::~ControlLink()
{
    // The program is ending (a client's quit, a signal, the window closed): an expect still
    // waited on gets its answer rather than a bare close.
    for (const std::unique_ptr<ControlClient> &client : m_server.clients()) {
        if (client->gone() || !client->pending)
            continue;
        // Works because the server is a member and outlives the destructor's body. The flush sends
        // the answer now, as no later turn of the event loop will.
        m_server.write(*client,
                       errorReply(client->pending->id, QStringLiteral("unavailable"),
                                  QStringLiteral("expect: %1 is quitting").arg(m_program)));
        m_server.flush(*client);
    }
}

// Empty when the link has no description. The token line names the token's file, not the token
// itself.
QStringList ControlLink::startLines() const
{
    const QString where = describe();
    if (where.isEmpty())
        return {};
    QStringList lines;
    // First, so that a reader that stops at the link's line has read it.
    if (m_server.token().exists())
        lines << QStringLiteral("Control token: ") + m_server.token().file();
    return lines << QStringLiteral("Control: ") + where;
}

// The positions start at each port's end, so a new client's first expect does not match lines sent
// before it connected.
void ControlLink::greet(ControlClient &client)
{
    for (int port = 0; port < PortCount; ++port)
        client.positions[port] = m_target.state().port(port).end();
    m_server.write(client, greeting());
}

QJsonObject ControlLink::greeting() const
{
    QJsonObject ports;
    for (int port = 0; port < PortCount; ++port)
        // As the links describe themselves now: a pseudo-terminal's path changes when its
        // line hangs up, and a line's conditions may have changed.
        ports[portKey(port)] = m_links                     ? m_links->describe(port)
                               : port < m_portLinks.size() ? m_portLinks[port]
                                                           : QString();
    QJsonArray commands;
    for (const ControlCommand &command : controlCommands())
        commands.append(QLatin1String(command.name));
    QJsonObject library;
    library[QStringLiteral("version")] = libraryText(false);
    library[QStringLiteral("info")] = libraryText(true);
    QJsonObject hello;
    hello[QStringLiteral("protocol")] = ControlProtocolVersion;
    hello[QStringLiteral("program")] = m_program;
    hello[QStringLiteral("version")] = QStringLiteral(TAVRIK_VERSION);
    hello[QStringLiteral("library")] = library;
    hello[QStringLiteral("ports")] = ports;
    hello[QStringLiteral("commands")] = commands;
    // Tells the client to send auth first; the greeting itself goes out before any token was
    // given.
    if (m_server.token().exists())
        hello[QStringLiteral("auth")] = QStringLiteral("token");
    return QJsonObject{{QStringLiteral("greeting"), hello}};
}

// Checks from the outside in: JSON, object, bounds, command name, token. The first failure is
// answered and ends the request, so a handler sees only a known command that the client may use.
// Replies carry a null id until the bounds are known to hold.
void ControlLink::handle(ControlClient &client, const QByteArray &line)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        m_server.write(client, errorReply(QJsonValue(), QStringLiteral("invalid_json"),
                                          QStringLiteral("not JSON: %1 at offset %2")
                                              .arg(parseError.errorString())
                                              .arg(parseError.offset)));
        return;
    }
    if (!document.isObject()) {
        m_server.write(client, errorReply(QJsonValue(), QStringLiteral("invalid_request"),
                                          QStringLiteral("a request is a JSON object, such as "
                                                         "{\"id\": 1, \"do\": \"state\"}")));
        return;
    }
    const QJsonObject request = document.object();
    if (const std::optional<QString> problem = requestOverBounds(request)) {
        // Not read: its id may be what is too large.
        m_server.write(client,
                       errorReply(QJsonValue(), QStringLiteral("request_too_large"), *problem));
        return;
    }
    // A missing id is undefined, which JSON cannot express, so it is turned into null for the
    // replies.
    const QJsonValue id = request.value(QStringLiteral("id")).isUndefined()
                              ? QJsonValue()
                              : request.value(QStringLiteral("id"));
    const QJsonValue doValue = request.value(QStringLiteral("do"));
    if (!doValue.isString()) {
        m_server.write(client,
                       errorReply(id, QStringLiteral("invalid_request"),
                                  doValue.isUndefined()
                                      ? QStringLiteral("no \"do\": name a command (commands: %1)")
                                            .arg(controlCommandList())
                                      : QStringLiteral("\"do\": expected a text, found %1")
                                            .arg(MappingReader::typeName(jsonToYaml(doValue)))));
        return;
    }
    const QString command = doValue.toString();
    const ControlCommand *found = findControlCommand(command);
    if (!found) {
        m_server.write(client,
                       errorReply(id, QStringLiteral("unknown_command"),
                                  QStringLiteral("unknown command %1 (commands: %2)")
                                      .arg(MappingReader::quoted(command), controlCommandList())));
        return;
    }
    // Comes after the lookup, so an unknown command gets its own error even before the token was
    // given, but no handler other than auth is reached. Without a token on the link this is
    // skipped.
    if (m_server.token().exists() && !client.authenticated && command != QLatin1String("auth")) {
        m_server.write(client, errorReply(id, QStringLiteral("unauthorized"),
                                          QStringLiteral("this link needs its token first: "
                                                         "{\"do\": \"auth\", \"token\": "
                                                         "...} with the text of the file the "
                                                         "program named at start")));
        return;
    }
    ControlRequest run(m_server, client, m_target, m_program, id, command, argumentsOf(request));
    // May be null; the line command then answers that there are no port links.
    run.links = m_links;
    found->run(run);
    // What it handed over, or waits for, shows in the next snapshot.
    m_target.wake();
}

// Decides from the text alone and changes nothing. A known command outside the list, such as key
// or expect, gives false. A line that does not parse gives an empty object, so it has no command
// and counts as handled.
bool ControlLink::handlesWhileHeld(const QByteArray &line) const
{
    static const QStringList readOnly{QStringLiteral("state"),     QStringLiteral("lines"),
                                      QStringLiteral("subscribe"), QStringLiteral("screenshot"),
                                      QStringLiteral("auth"),      QStringLiteral("quit")};
    const QJsonDocument document = QJsonDocument::fromJson(line);
    const QJsonValue command = document.object().value(QStringLiteral("do"));
    // What is not a request gets its error at once.
    return !command.isString() || readOnly.contains(command.toString()) ||
           !findControlCommand(command.toString());
}

// The order matters: events go out before the answer of an expect decided by the same snapshot,
// and the requests come last, so a client whose expect was just decided is Reading again when they
// are taken.
void ControlLink::afterTick()
{
    m_server.tick();
    m_checks.tick();
    emitEvents();
    // The pending expectations by turns, from the one after where the last tick began: the
    // display, lamps and cursor of each are checked at every tick (they are cheap, and a
    // state that shows for one tick must not be missed), its port lines while the checks'
    // budget lasts, so that a backlog of long lines cannot hold up the terminal.
    const auto &clients = m_server.clients();
    if (!clients.empty()) {
        // With m_nextCheck at 7 and three clients, first is 1 and the order is 1, 2, 0; the next
        // tick begins at 2. No client is always the last to get the budget.
        const std::size_t first = m_nextCheck++ % clients.size();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            ControlClient &client = *clients[(first + i) % clients.size()];
            if (client.life == ControlClient::Life::Waiting) {
                {
                    // Lives for this block only, so the budget covers the check and not the wake
                    // after it.
                    const WorkBudget::Spending spending(m_checks);
                    checkExpectation(client, m_checks.deadline());
                }
                // Each snapshot until it is decided, so that its within ends on time.
                if (client.life == ControlClient::Life::Waiting)
                    m_target.wake();
            }
        }
    }
    // The requests, with their own budget.
    m_server.turn();
}

// Called only for a Waiting client, whose pending is set. It either leaves the expect pending or
// sends exactly one reply and lets the client read again.
void ControlLink::checkExpectation(ControlClient &client, QDeadlineTimer work)
{
    constexpr auto Shared = ExpectationCheck::LinesPastWork::None;
    ControlClient::Pending &pending = *client.pending;
    const TerminalState &state = m_target.state();
    // A snapshot no newer than the request cannot show what earlier actions caused, so it does not
    // count.
    if (state.ticks() <= pending.tick)
        return;
    // Copied because decided() destroys the pending expect, and the reply is written after that.
    const QJsonValue id = pending.id;
    // Tested before the time limit, so an expectation that holds in the snapshot that ends its
    // time still succeeds. The positions move past the matched lines only then; a timeout leaves
    // them where they were.
    if (pending.check.evaluate(state, nullptr, work, Shared)) {
        client.positions = pending.check.positionsAfterMatch();
        client.decided();
        m_server.write(client, okReply(id, {{QStringLiteral("tick"), state.ticks()},
                                            {QStringLiteral("time"), m_target.elapsed()}}));
        return;
    }
    // With a start of 10000 and a within of 2000 it goes on waiting at 11999 and fails at 12000.
    // expect refers into the pending one, so the report has to be finished before decided() is
    // called.
    const Expectation &expect = pending.check.expectation();
    if (m_target.elapsed() - pending.start < expect.within.count())
        return;
    std::vector<PartOutcome> parts;
    // Evaluated once more, now collecting the outcome of each part, which only the failure report
    // needs.
    pending.check.evaluate(state, &parts, work, Shared);
    QString report = QStringLiteral("FAIL expect%1: did not hold within %2\n")
                         .arg(expect.name.isEmpty() ? QString() : QStringLiteral(" ") + expect.name,
                              durationText(expect.within));
    report += stateReport(parts, state);
    client.decided();
    m_server.write(client, errorReply(id, QStringLiteral("timeout"), report));
}

void ControlLink::emitEvents()
{
    // The union of all subscriptions, so the events are made once for all clients: with one at 1
    // (lamp) and one at 8 (port), wanted is 9. A client that has not given the token has no bits,
    // as subscribe is refused to it.
    int wanted = 0;
    for (const std::unique_ptr<ControlClient> &client : m_server.clients())
        if (!client->gone())
            wanted |= client->events;
    if (!wanted)
        return;
    // Each event is completed here with its kind, tick and time, then written to the clients whose
    // own bits include its kind, since wanted may hold kinds that others asked for.
    snapshotEvents(m_target.state(), wanted, [&](const char *kind, QJsonObject fields) {
        const int bit = eventBit(QLatin1String(kind));
        fields[QStringLiteral("event")] = QLatin1String(kind);
        fields[QStringLiteral("tick")] = m_target.state().ticks();
        fields[QStringLiteral("time")] = m_target.elapsed();
        for (const std::unique_ptr<ControlClient> &client : m_server.clients())
            if (client->events & bit)
                m_server.write(*client, fields);
    });
}
