/*
 * Carries out a control client's requests. A handler reads the arguments into locals, answers
 * invalid_argument if one is wrong, and only then acts and replies, so a request with bad
 * arguments changes nothing. An expect gets no reply here: it leaves the client waiting, and
 * ControlLink answers after a later snapshot. Handlers leave state on the client for later
 * requests: reset moves the line positions that the next expect starts from, and auth sets the
 * flag ControlLink checks before it runs other commands. The Commands table ties names to
 * handlers, and both the lookup and the lists of names are made from it.
 */
#include "controlcommands.h"

#include "controlevents.h"
#include "controlprotocol.h"
#include "controlserver.h"
#include "controltarget.h"
#include "expectation.h"
#include "linerequest.h"
#include "requestbounds.h"

#include <QJsonArray>
#include <QMetaObject>
#include <algorithm>
#include <vector>

namespace
{

// The parts one expectation may have: a display has four lines, there are seven lamps and
// three ports.
constexpr int MaxExpectationParts = 32;

// The number of lines one lines request returns at most, and the characters of their texts
// (at least one line): a reply stays well under the largest one sent.
constexpr int MaxLinesPerReply = 1000;
constexpr qint64 MaxLineCharactersPerReply = 256 * 1024;

// Describes the snapshot the target holds now, without waiting for a new one: a key or input
// handed over just before may not show until a later snapshot.
QJsonObject stateObject(ControlTarget &target)
{
    const TerminalState &state = target.state();
    QJsonArray display;
    for (int i = 0; i < DisplayLineCount; ++i)
        display.append(state.line(i));
    QJsonObject lamps;
    for (int i = 0; i < LampCount; ++i)
        lamps[QLatin1String(Lamps[i].name)] = state.lampOn(i);
    // The inputs are a bit mask inside and numbers from 1 outside: a mask of 5 (bits 0 and 2)
    // becomes [1, 3].
    QJsonArray inputs;
    for (int i = 0; i < 4; ++i)
        if (target.actions().inputs() & (1 << i))
            inputs.append(i + 1);
    // online repeats lamp 0, as the online event does, so the online lamp has to stay first in the
    // lamp table.
    return {{QStringLiteral("display"), display},
            {QStringLiteral("cursor"), QJsonObject{{QStringLiteral("row"), state.row()},
                                                   {QStringLiteral("column"), state.column()},
                                                   {QStringLiteral("shown"), state.cursorShown()}}},
            {QStringLiteral("lamps"), lamps},
            {QStringLiteral("inputs"), inputs},
            {QStringLiteral("online"), state.lampOn(0)},
            {QStringLiteral("tick"), state.ticks()},
            {QStringLiteral("time"), target.elapsed()}};
}

// Answers one page of a port's history. The caller gets back next and next_rx, the first line of
// each direction not returned yet, and passes them as since and since_rx to go on from there. On
// bad arguments *error is set and the object is empty; on success *error is left as it was, which
// is how the lines handler tells the two apart.
QJsonObject linesObject(const ControlTarget &target, const QJsonObject &args, QString *error)
{
    MappingReader reader{QString()};
    const YAML::Node node = jsonToYaml(args);
    // Stays -1 when port is missing; the error check below returns before it could be used as an
    // index.
    int port = -1;
    qint64 since[2] = {0, 0};
    QString direction = QStringLiteral("tx");
    reader.entries(
        node, "lines", {"port", "since", "since_rx", "direction"},
        [&](const QString &key, const YAML::Node &value, const YAML::Mark &keyAt) {
            if (key == QLatin1String("port")) {
                if (const auto name = reader.text(value, keyAt, key))
                    port = reader.portNumber(*name, value, keyAt).value_or(-1);
            } else if (key == QLatin1String("direction")) {
                if (const auto d = reader.text(value, keyAt, key)) {
                    direction = *d;
                    if (direction != QLatin1String("tx") && direction != QLatin1String("rx") &&
                        direction != QLatin1String("both"))
                        reader.errorAt(keyAt, QStringLiteral("direction: expected tx, rx or "
                                                             "both, found %1")
                                                  .arg(MappingReader::quoted(*d)));
                }
            } else {
                // One branch serves both keys: since goes to slot 0 for the transmitted lines,
                // since_rx to slot 1 for the received ones, as the two directions are numbered
                // separately.
                const auto n = reader.integer(value, keyAt, key, 0, 2000000000);
                since[key == QLatin1String("since") ? 0 : 1] = n.value_or(0);
            }
        });
    if (!args.contains(QStringLiteral("port")))
        reader.errorAt(YAML::Mark(), QStringLiteral("lines: missing port"));
    // Has to come before the histories are looked up: until here port may be -1 and direction an
    // unknown word.
    if (!reader.errors.isEmpty()) {
        *error = problemList(reader.errors);
        return {};
    }
    const TerminalState &state = target.state();
    struct Source {
        const PortHistory *history;
        const char *name;
        qint64 from;
    };
    // One source for each direction asked for. The transmitted one goes in first, which the merge
    // relies on when ticks are equal.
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
    // A start older than the history moves up to its first line, and the gap is counted: with
    // since 200 and a first line of 500, dropped grows by 300 and reading starts at 500. A start
    // past the end stays as it is, so it yields no lines and comes back unchanged as next.
    for (Source &s : sources) {
        dropped += std::max<qint64>(0, s.history->first() - s.from);
        next.push_back(std::max(s.from, s.history->first()));
    }
    qint64 characters = 0;
    while (lines.size() < MaxLinesPerReply) {
        // Each round picks the source whose next line is the oldest and appends that line; -1
        // means that no source has a line left.
        int best = -1;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (next[i] >= sources[i].history->end())
                continue;
            const PortHistory::Line &line = sources[i].history->entry(next[i]);
            if (best < 0)
                best = static_cast<int>(i);
            else {
                const PortHistory::Line &other = sources[best].history->entry(next[best]);
                // At equal ticks the line replaces the best one only if it is transmitted and the
                // best is received. With both at tick 5 the transmitted line is taken first, and
                // the received one waits for a later round.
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
        // Counted before the line is added, so the limit holds for the page with it. After 200000
        // characters a line of 100000 makes 300000, over 262144: the page ends and next still
        // points at that line. A first line over the limit is sent alone, otherwise the caller
        // would get an empty page and ask for the same line forever.
        characters += line.text.size();
        if (characters > MaxLineCharactersPerReply && !lines.isEmpty())
            break;
        lines.append(QJsonObject{{QStringLiteral("n"), next[best]},
                                 {QStringLiteral("text"), line.text},
                                 {QStringLiteral("direction"), QLatin1String(sources[best].name)},
                                 {QStringLiteral("tick"), line.tick},
                                 {QStringLiteral("time"), line.time}});
        ++next[best];
    }
    result[QStringLiteral("lines")] = lines;
    // Only the directions asked for get their entry: a request for rx has next_rx and no next.
    for (std::size_t i = 0; i < sources.size(); ++i)
        result[QLatin1String(sources[i].name) == "tx" ? QStringLiteral("next")
                                                      : QStringLiteral("next_rx")] = next[i];
    // The sum over both directions, so with both it does not tell which one lost lines.
    result[QStringLiteral("dropped")] = dropped;
    return result;
}

// The token of a TCP link, before any other command; a wrong one closes the connection.
void auth(ControlRequest &request)
{
    QByteArray given;
    if (!request.read({"token"}, {"token"},
                      [&](const QString &key, const YAML::Node &value, const YAML::Mark &keyAt) {
                          given =
                              request.reader.text(value, keyAt, key).value_or(QString()).toUtf8();
                      }))
        return request.invalid();
    // Without a token on the link any text is accepted. A wrong one closes the connection even for
    // a client that gave the right one earlier.
    const ControlToken &token = request.server.token();
    if (token.exists() && !token.matches(given)) {
        // The error is written before the close: a closing client still gets what was sent to it,
        // so it learns why.
        request.fail(QStringLiteral("unauthorized"), QStringLiteral("wrong token; closing"));
        request.server.close(request.client);
        return;
    }
    request.client.authenticated = true;
    request.reply();
}

void state(ControlRequest &request)
{
    if (!request.readNone())
        return request.invalid();
    request.reply(stateObject(request.target));
}

// key and type: the codes of a key's name or code, or of a text's characters.
void press(ControlRequest &request)
{
    // One handler serves two commands: the command's name picks the argument read and the way its
    // value turns into codes, and the rest is the same for both.
    const bool isKey = request.command == QLatin1String("key");
    QByteArray codes;
    if (!request.read({isKey ? "key" : "text"}, {isKey ? "key" : "text"},
                      [&](const QString &key, const YAML::Node &value, const YAML::Mark &keyAt) {
                          const auto got = isKey ? request.reader.key(value, keyAt, key)
                                                 : request.reader.typed(value, keyAt, key);
                          codes = got.value_or(QByteArray());
                      }))
        return request.invalid();
    // Reached only when the reader found no error, so an empty codes from a failed value is not
    // pressed. The action goes to the target first and is reported to it afterwards.
    request.target.actions().pressKeys(codes);
    request.target.clientActed({isKey ? ClientAction::Key : ClientAction::Type, codes, 0});
    request.reply();
}

void inputs(ControlRequest &request)
{
    int mask = 0;
    if (!request.read({"inputs"}, {"inputs"},
                      [&](const QString &key, const YAML::Node &value, const YAML::Mark &keyAt) {
                          mask = request.reader.inputs(value, keyAt, key).value_or(0);
                      }))
        return request.invalid();
    request.target.actions().setInputs(mask);
    request.target.inputsChanged();
    // The last field of a ClientAction depends on its kind: the mask here, the port for a send, 0
    // for keys, typed text and a reset.
    request.target.clientActed({ClientAction::Inputs, {}, mask});
    request.reply();
}

void send(ControlRequest &request)
{
    int port = 0;
    QByteArray text;
    // The reader checks the whole mapping itself and fills port and text, so the request's own
    // read() is not used here.
    if (!request.reader.send(request.node, YAML::Mark(), port, text))
        return request.invalid();
    request.target.actions().send(port, text);
    request.target.clientActed({ClientAction::Send, text, port});
    request.reply();
}

// A bare number for within is seconds, as the Python client's within is; files write the
// unit ("2s", "250ms"). The number becomes that text, or an error for one out of range.
YAML::Node expectNode(ControlRequest &request)
{
    const QJsonValue within = request.args.value(QLatin1String("within"));
    if (!within.isDouble())
        return request.node;
    // The range is checked on the number, before it becomes text. Errors go to the request's
    // reader, and the node is then returned unchanged, so the caller has to look at the errors
    // before it uses the node.
    const double seconds = within.toDouble();
    if (seconds < 0 || seconds * 1000 > MappingReader::MaxMilliseconds) {
        request.reader.errorAt(YAML::Mark(),
                               QStringLiteral("within: %1 seconds is %2")
                                   .arg(seconds)
                                   .arg(seconds < 0 ? QStringLiteral("negative")
                                                    : QStringLiteral("longer than a day")));
        return request.node;
    }
    QJsonObject args = request.args;
    // Written with six fixed decimals, so 2.5 becomes "2.500000s" and a tiny number does not turn
    // into exponent form.
    args[QLatin1String("within")] = QString::number(seconds, 'f', 6) + QLatin1Char('s');
    return jsonToYaml(args);
}

// The parts an expectation's arguments name, counted before any is read (a pattern is
// compiled as it is read): each display matcher, lamp and port, and the cursor.
int partsOf(const QJsonObject &args)
{
    // A list of display matchers counts by its elements, a single one as 1, none as 0. Two
    // matchers, two lamps, one port and the cursor make 2 + 2 + 1 + 1 = 6. A lamp or port that is
    // not an object counts as 0 here and is left to the reader.
    const QJsonValue display = args.value(QStringLiteral("display"));
    int parts = display.isArray()       ? static_cast<int>(display.toArray().size())
                : display.isUndefined() ? 0
                                        : 1;
    for (const char *key : {"lamp", "port"})
        parts += static_cast<int>(args.value(QLatin1String(key)).toObject().size());
    return parts + (args.contains(QStringLiteral("cursor")) ? 1 : 0);
}

// Sends a reply only for a request it refuses. Otherwise the client goes to Waiting, and
// ControlLink::checkExpectation answers with the id kept here once the expectation holds or its
// time is over.
void expect(ControlRequest &request)
{
    if (const int parts = partsOf(request.args); parts > MaxExpectationParts)
        return request.fail(QStringLiteral("invalid_argument"),
                            QStringLiteral("expect: %1 parts, more than the %2 an expectation "
                                           "may have (display matchers, lamps, ports and the "
                                           "cursor)")
                                .arg(parts)
                                .arg(MaxExpectationParts));
    Expectation expect;
    // An out-of-range within is reported here, so the errors are checked once before the node is
    // read and again after it.
    const YAML::Node node = expectNode(request);
    if (!request.reader.errors.isEmpty())
        return request.invalid();
    request.reader.expectation(node, YAML::Mark(), expect);
    if (!request.reader.errors.isEmpty())
        return request.invalid();
    // Decided against the snapshots after this one, as a scenario's expect after an action.
    ControlClient &client = request.client;
    // The time and tick of this moment are kept: within is measured from the first, and snapshots
    // up to the second do not count. The check starts from the client's line positions, which move
    // on only when an expectation holds.
    client.wait(ControlClient::Pending{request.id, ExpectationCheck(expect, client.positions),
                                       request.target.elapsed(), request.target.state().ticks()});
}

void lines(ControlRequest &request)
{
    QString error;
    // The error text alone decides: an empty list of lines without an error is a normal answer.
    const QJsonObject lines = linesObject(request.target, request.args, &error);
    if (!error.isEmpty())
        return request.fail(QStringLiteral("invalid_argument"), error);
    request.reply(lines);
}

void subscribe(ControlRequest &request)
{
    MappingReader &reader = request.reader;
    // A request without events subscribes to all kinds. A list replaces the earlier subscription
    // rather than adding to it, so an empty list ends it.
    int events = AllEvents;
    if (!request.read(
            {"events"}, {},
            [&](const QString &key, const YAML::Node &value, const YAML::Mark &keyAt) {
                if (!reader.expectType(value, keyAt, key, YAML::NodeType::Sequence,
                                       "a list of event kinds, such as [lamp, display]"))
                    return;
                // Starts from nothing once a list is there: [lamp, cursor] gives 1 | 4 = 5, and a
                // kind named twice sets the same bit again.
                events = 0;
                for (const YAML::Node &kind : value) {
                    // An entry that is no plain value gets an empty name, which matches no kind;
                    // the error then names its type instead of its text.
                    const QString name = kind.IsScalar() ? MappingReader::scalar(kind) : QString();
                    if (const int bit = eventBit(name)) {
                        events |= bit;
                    } else {
                        reader.errorAt(keyAt,
                                       QStringLiteral("unknown event kind %1 (kinds: %2)")
                                           .arg(kind.IsScalar() ? MappingReader::quoted(name)
                                                                : MappingReader::typeName(kind),
                                                MappingReader::nameList(EventKinds)));
                    }
                }
            }))
        return request.invalid();
    // Stored only after the whole list was read without errors, so a bad name leaves the old
    // subscription in place.
    request.client.events = events;
    QJsonArray kinds;
    for (int i = 0; i < EventKindCount; ++i)
        if (events & (1 << i))
            kinds.append(QLatin1String(EventKinds[i]));
    request.reply({{QStringLiteral("events"), kinds}});
}

// The positions must be taken before the restart is asked for: taken after it, they could already
// lie behind lines the start-up sent, and an expect for those would miss them.
void reset(ControlRequest &request)
{
    if (!request.readNone())
        return request.invalid();
    // Lines from before the restart are not matched by this client's expectations; those of
    // a start-up played at once during the restart are.
    for (int port = 0; port < PortCount; ++port)
        request.client.positions[port] = request.target.state().port(port).end();
    request.target.actions().reset();
    request.target.inputsChanged();
    request.target.clientActed({ClientAction::Reset, {}, 0});
    request.reply();
}

void screenshot(ControlRequest &request)
{
    if (!request.readNone())
        return request.invalid();
    int width = 0;
    int height = 0;
    // An empty picture is the sign that there is no window. The bytes go as Base64, since JSON has
    // no binary type; its characters are all ASCII, so the Latin-1 conversion loses nothing.
    const QByteArray png = request.target.screenshot(&width, &height);
    if (png.isEmpty())
        return request.fail(QStringLiteral("unavailable"),
                            QStringLiteral("screenshot: %1 has no window").arg(request.program));
    request.reply({{QStringLiteral("png"), QString::fromLatin1(png.toBase64())},
                   {QStringLiteral("width"), width},
                   {QStringLiteral("height"), height}});
}

// Answers first and quits later: the reply is flushed to the client, and the quit itself is
// queued, so it runs from the event loop after this handler and its caller have returned.
void quit(ControlRequest &request)
{
    if (!request.readNone())
        return request.invalid();
    if (const QString refusal = request.target.quitRefusal(); !refusal.isEmpty())
        return request.fail(QStringLiteral("unavailable"), QStringLiteral("quit: %1").arg(refusal));
    request.reply();
    request.server.flush(request.client);
    // The queued call refers to the target and not to the request, which is a local of
    // ControlLink::handle and gone by then. With the server as its context, the call is dropped if
    // the server is destroyed first.
    ControlTarget &target = request.target;
    QMetaObject::invokeMethod(
        &request.server, [&target] { target.quit(); }, Qt::QueuedConnection);
}

// A port's line: its link, conditions and counts.
QJsonObject lineState(const PortLinks &links, int port)
{
    const PortLinks::LineState line = links.line(port);
    const auto counts = [](const LineDirection::Counts &c, std::size_t held) {
        return QJsonObject{{QStringLiteral("bytes"), qint64(c.bytes)},
                           {QStringLiteral("delivered"), qint64(c.delivered)},
                           {QStringLiteral("lost"), qint64(c.lost)},
                           {QStringLiteral("damaged"), qint64(c.damaged)},
                           {QStringLiteral("cut"), qint64(c.cut)},
                           {QStringLiteral("held"), qint64(held)}};
    };
    // An empty description means the port has no link; its conditions and seed are then empty
    // texts while the counts are still given. The seed goes as a text, which keeps every digit for
    // clients that read JSON numbers as doubles.
    const QString link = links.describe(port);
    return {{QStringLiteral("link"), link},
            {QStringLiteral("connected"), links.clientConnected(port)},
            {QStringLiteral("conditions"),
             link.isEmpty() ? QString()
                            : lineConditionsText(line.conditions, line.conditions.random())},
            {QStringLiteral("seed"),
             link.isEmpty() ? QString() : QString::number(line.conditions.seed.value_or(0))},
            {QStringLiteral("rx"), counts(line.rx, line.rxHeld)},
            {QStringLiteral("tx"), counts(line.tx, line.txHeld)},
            {QStringLiteral("hangups"), qint64(line.hangups)}};
}

// A bare number for a duration is seconds, as for an expect's within; files write the unit.
YAML::Node lineNode(const ControlRequest &request)
{
    QJsonObject args = request.args;
    for (const QString &action : {QStringLiteral("set"), QStringLiteral("change")}) {
        if (!args.value(action).isObject())
            continue;
        // toObject() returns a copy, so the changed conditions have to be stored back under the
        // action below.
        QJsonObject conditions = args.value(action).toObject();
        for (auto it = conditions.begin(); it != conditions.end(); ++it) {
            // Only the part after the last dot counts, so a key such as rx.delay is a duration
            // like plain delay: 0.25 becomes "0.250000s". Other numbers stay numbers.
            const QString name = it.key().section(u'.', -1);
            const bool duration = name == QLatin1String("delay") ||
                                  name == QLatin1String("jitter") || name == QLatin1String("gap") ||
                                  name == QLatin1String("hangup-at");
            if (duration && it.value().isDouble())
                it.value() = QString::number(it.value().toDouble(), 'f', 6) + QLatin1Char('s');
        }
        args[action] = conditions;
    }
    return jsonToYaml(args);
}

void line(ControlRequest &request)
{
    if (!request.links)
        return request.fail(QStringLiteral("unavailable"),
                            QStringLiteral("line: %1 has no port links").arg(request.program));
    const std::optional<LineRequest> change =
        readLineRequest(request.reader, lineNode(request), YAML::Mark(), true);
    if (!change)
        return request.invalid();
    // The reply is built after the change was applied, so it shows the new conditions. A negative
    // port in the request stands for every port, and the reply then lists them all.
    if (const QString error =
            applyLineRequest(*request.links, *change, QStringLiteral("control request"));
        !error.isEmpty())
        return request.fail(QStringLiteral("unavailable"), QStringLiteral("line: ") + error);
    QJsonObject ports;
    for (int port = 0; port < LinkPortCount; ++port)
        if (change->port < 0 || change->port == port)
            ports[portKey(port)] = lineState(*request.links, port);
    request.reply({{QStringLiteral("ports"), ports}});
}

// A command added here is found, greeted and named in errors without further changes.
// ControlLink::handlesWhileHeld has its own list of names, though, and a command missing there
// waits while requests are held.
const ControlCommand Commands[] = {
    {"auth", auth},     {"state", state},           {"key", press},
    {"type", press},    {"inputs", inputs},         {"send", send},
    {"expect", expect}, {"lines", lines},           {"subscribe", subscribe},
    {"reset", reset},   {"screenshot", screenshot}, {"quit", quit},
    {"line", line},
};

} // namespace

// node is made from this->args, as the parameter has been moved from by then. This needs args
// declared before node in the class, since members are initialized in the order of their
// declaration.
ControlRequest::ControlRequest(ControlServer &server, ControlClient &client, ControlTarget &target,
                               const QString &program, QJsonValue id, QString command,
                               QJsonObject args)
    : server(server), client(client), target(target), program(program), id(std::move(id)),
      command(std::move(command)), args(std::move(args)), node(jsonToYaml(this->args))
{
}

// With no known names the reader has nothing to accept, so a single argument makes the request
// invalid.
bool ControlRequest::readNone()
{
    return read({}, {}, [](const QString &, const YAML::Node &, const YAML::Mark &) {});
}

void ControlRequest::reply(const QJsonObject &ok)
{
    server.write(client, okReply(id, ok));
}

void ControlRequest::fail(const QString &code, const QString &message)
{
    server.write(client, errorReply(id, code, message));
}

// Sends all the problems the reader collected in one reply, so call it only after a read failed.
void ControlRequest::invalid()
{
    fail(QStringLiteral("invalid_argument"), problemList(reader.errors));
}

std::span<const ControlCommand> controlCommands()
{
    return Commands;
}

// The match is exact, with upper and lower case distinct. The pointer leads into the static table
// and stays valid as long as the program runs.
const ControlCommand *findControlCommand(const QString &name)
{
    for (const ControlCommand &command : Commands)
        if (name == QLatin1String(command.name))
            return &command;
    return nullptr;
}

QString controlCommandList()
{
    QStringList names;
    for (const ControlCommand &command : Commands)
        names << QLatin1String(command.name);
    return names.join(QStringLiteral(", "));
}
