/*
 * Builds the JSON Schema (draft-07) of the control link's messages as one JSON object. Small
 * helpers make the schema fragments, and the table of commands pairs each name with functions that
 * build its arguments and its reply. controlSchema() walks the program's own command table, looks
 * each name up here, and files the results under definitions, which the request, reply and message
 * schemas then refer to. Argument shapes shared with scenario files come from ScenarioSchema and
 * are adjusted where a request differs from a file. The functions keep no state between calls.
 */
#include "controlschema.h"

#include "controlcommands.h"
#include "controlevents.h"
#include "controlprotocol.h"
#include "displayrules.h"
#include "mappingreader.h"
#include "ports.h"
#include "scenarioschema.h"

#include <QJsonArray>
#include <QString>

namespace
{

using namespace ScenarioSchema;

QJsonObject ofType(const char *type)
{
    return {{QStringLiteral("type"), QLatin1String(type)}};
}

// A whole number from 0 up with no upper limit, for counters that grow as long as the program
// runs.
QJsonObject count()
{
    return {{QStringLiteral("type"), QStringLiteral("integer")}, {QStringLiteral("minimum"), 0}};
}

// Both ends are allowed: between(0, 3) takes 0, 1, 2 and 3.
QJsonObject between(int low, int high)
{
    return {{QStringLiteral("type"), QStringLiteral("integer")},
            {QStringLiteral("minimum"), low},
            {QStringLiteral("maximum"), high}};
}

// An enum compares strings exactly, so a name in another case does not match.
QJsonObject oneOfNames(const QStringList &names)
{
    return {{QStringLiteral("enum"), QJsonArray::fromStringList(names)}};
}

QStringList eventKinds()
{
    QStringList kinds;
    for (const char *kind : EventKinds)
        kinds << QLatin1String(kind);
    return kinds;
}

// Read from the Lamps table, so the state reply and the lamp event accept the same names and
// follow that table when it changes.
QStringList lampNames()
{
    QStringList names;
    for (const Lamp &lamp : Lamps)
        names << QLatin1String(lamp.name);
    return names;
}

QStringList portNames()
{
    QStringList names;
    for (int port = 0; port < LinkPortCount; ++port)
        names << portKey(port);
    return names;
}

// An object of exactly these properties, all required unless named in optional.
QJsonObject object(const QJsonObject &properties, const QStringList &optional = {})
{
    // The required list is derived from the properties, so a new property is required at once
    // unless its name is also put in optional. A name in optional that is no property has no
    // effect, so a misspelt one leaves its property required.
    QJsonArray required;
    for (auto it = properties.begin(); it != properties.end(); ++it)
        if (!optional.contains(it.key()))
            required.append(it.key());
    QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")},
                       {QStringLiteral("properties"), properties},
                       {QStringLiteral("additionalProperties"), false}};
    // The key is left out when nothing is required. request() relies on a missing key reading as
    // an empty array when it appends to the list.
    if (!required.isEmpty())
        schema[QStringLiteral("required")] = required;
    return schema;
}

// Matches {} alone, the ok of a command that has nothing to report. The limit is on the number of
// properties, so no names need listing.
QJsonObject emptyObject()
{
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("maxProperties"), 0}};
}

QJsonObject moment()
{
    return {
        {QStringLiteral("tick"), described(count(), QStringLiteral("Snapshots since the start."))},
        {QStringLiteral("time"),
         described(count(), QStringLiteral("Milliseconds since the start."))}};
}

// Adds tick and time to a set of properties, not to a finished schema: it has to run before
// object(), which makes the list of required names from what it is given. A property already
// called tick or time would be replaced.
QJsonObject withMoment(QJsonObject properties)
{
    const QJsonObject when = moment();
    for (auto it = when.begin(); it != when.end(); ++it)
        properties[it.key()] = it.value();
    return properties;
}

// Closed with object() for the state reply; events() takes just the properties out again, because
// an event adds more fields beside them and a closed object would refuse those.
QJsonObject cursorState()
{
    return object({{QStringLiteral("row"), ofType("integer")},
                   {QStringLiteral("column"), ofType("integer")},
                   {QStringLiteral("shown"), ofType("boolean")}});
}

QJsonObject stateReply()
{
    // One required boolean for each lamp, so a state reply that leaves a lamp out fails, as does
    // one that names an unknown lamp.
    QJsonObject lamps;
    for (const QString &name : lampNames())
        lamps[name] = ofType("boolean");
    QJsonObject display = ofType("array");
    display[QStringLiteral("items")] = ofType("string");
    // Equal lower and upper limits fix the length: a blank display line has to be sent as an empty
    // string and cannot be left out.
    display[QStringLiteral("minItems")] = DisplayLineCount;
    display[QStringLiteral("maxItems")] = DisplayLineCount;
    QJsonObject inputs = ofType("array");
    inputs[QStringLiteral("items")] = between(1, MappingReader::InputCount);
    // An input is on or off, so naming one twice says nothing more: [1, 3] passes and [1, 1] does
    // not.
    inputs[QStringLiteral("uniqueItems")] = true;
    return object(withMoment(
        {{QStringLiteral("display"),
          described(display, QStringLiteral("The four lines as shown, without the blinking "
                                            "cursor mark and trailing blanks."))},
         {QStringLiteral("cursor"), cursorState()},
         {QStringLiteral("lamps"), object(lamps)},
         {QStringLiteral("inputs"),
          described(inputs, QStringLiteral("The inputs that are on, such as `[1, 3]`."))},
         {QStringLiteral("online"), ofType("boolean")}}));
}

QJsonObject linesReply()
{
    // Each line carries its own moment beside its number, so tick and time stand in the entries
    // and not in the reply around them.
    QJsonObject line = object(withMoment(
        {{QStringLiteral("n"), count()},
         {QStringLiteral("text"), ofType("string")},
         {QStringLiteral("direction"), oneOfNames({QStringLiteral("tx"), QStringLiteral("rx")})}}));
    QJsonObject lines = ofType("array");
    lines[QStringLiteral("items")] = line;
    // The same limit as the 1000 lines the command's description promises; a client goes on from
    // next or next_rx for the rest. Those two are optional in the reply, and the schema does not
    // tie their presence to the direction asked for.
    lines[QStringLiteral("maxItems")] = 1000;
    return object(
        {{QStringLiteral("lines"), lines},
         {QStringLiteral("next"),
          described(count(), QStringLiteral("Where to go on from in the transmitted "
                                            "lines (`since`)."))},
         {QStringLiteral("next_rx"),
          described(count(), QStringLiteral("Where to go on from in the received "
                                            "lines (`since_rx`)."))},
         {QStringLiteral("dropped"),
          described(count(), QStringLiteral("Lines asked for that are no longer kept."))}},
        {QStringLiteral("next"), QStringLiteral("next_rx")});
}

QJsonObject kindsList()
{
    QJsonObject list = ofType("array");
    list[QStringLiteral("items")] = oneOfNames(eventKinds());
    return list;
}

QJsonObject screenshotReply()
{
    QJsonObject png = ofType("string");
    // Checks the base64 alphabet with at most two padding signs after it, not that the length is a
    // multiple of four.
    png[QStringLiteral("pattern")] = QStringLiteral("^[A-Za-z0-9+/]*={0,2}") + TextEnd;
    return object(
        {{QStringLiteral("png"), described(png, QStringLiteral("The window as a PNG, base64."))},
         {QStringLiteral("width"), count()},
         {QStringLiteral("height"), count()}});
}

// A command's request arguments (without id and do) and its reply's ok.
struct CommandSchema {
    // The key of the table: schemaOf() compares it with the name in the program's command table,
    // and request() uses it as the required value of do, so it must be spelled the same in both
    // tables.
    const char *name;
    const char *description;
    // Functions rather than ready objects, so the table holds plain pointers and a schema is built
    // when controlSchema() asks for it.
    QJsonObject (*arguments)();
    QJsonObject (*reply)();
};

// Still a closed object: request() adds id and do to its properties, and an argument sent with
// such a command is refused.
QJsonObject noArguments()
{
    return object({});
}

QJsonObject authArguments()
{
    return object({{QStringLiteral("token"),
                    described(ofType("string"), QStringLiteral("The text of the link's token "
                                                               "file, without its line end."))}});
}

QJsonObject keyArguments()
{
    return object({{QStringLiteral("key"),
                    described(key(), QStringLiteral("A key's name (`Enter`, `F1`..., any case) "
                                                    "or a code 1-255."))}});
}

QJsonObject typeArguments()
{
    return object({{QStringLiteral("text"),
                    described(typedText(), QStringLiteral("Characters of code page 1250, each a "
                                                          "character the terminal takes."))}});
}

QJsonObject inputsArguments()
{
    return object({{QStringLiteral("inputs"),
                    described(ScenarioSchema::inputs(),
                              QStringLiteral("The inputs that are on (1-4), `[]` for none."))}});
}

QJsonObject linesArguments()
{
    // The upper limit stays below 2147483647, the largest 32-bit int, so it fits the int
    // parameters of between().
    const QJsonObject from = between(0, 2000000000);
    return object(
        {{QStringLiteral("port"), port()},
         {QStringLiteral("direction"),
          described(
              oneOfNames({QStringLiteral("tx"), QStringLiteral("rx"), QStringLiteral("both")}),
              QStringLiteral("`tx` (default, what the terminal transmitted), "
                             "`rx` (what it received) or `both`."))},
         {QStringLiteral("since"),
          described(from, QStringLiteral("The first transmitted line wanted "
                                         "(default 0)."))},
         {QStringLiteral("since_rx"),
          described(from, QStringLiteral("The first received line wanted (default "
                                         "0)."))}},
        {QStringLiteral("direction"), QStringLiteral("since"), QStringLiteral("since_rx")});
}

// Leaving events out and sending [] are both valid and mean different things, so the property is
// optional and the list has no minimum length.
QJsonObject subscribeArguments()
{
    return object({{QStringLiteral("events"),
                    described(kindsList(), QStringLiteral("The event kinds wanted (all if left "
                                                          "out; `[]` for none)."))}},
                  {QStringLiteral("events")});
}

// A scenario's expect mapping, but within may also be a bare number of seconds, as the
// Python client gives it.
QJsonObject expectArguments()
{
    // Starts from the scenario's schema so that parts added to expect there are accepted here too.
    // Only within is replaced, as a whole, its description included.
    QJsonObject schema = expectation();
    QJsonObject properties = schema[QStringLiteral("properties")].toObject();
    QJsonObject within = properties[QStringLiteral("within")].toObject();
    QJsonObject seconds = ofType("number");
    seconds[QStringLiteral("minimum")] = 0;
    // Brings the limit from milliseconds to the unit of a bare number: a limit of 90000 would
    // become 90.
    seconds[QStringLiteral("maximum")] = MappingReader::MaxMilliseconds / 1000;
    const QString description = QStringLiteral(
        "How long the expectation may take to hold (default 1s): a duration as in a file, or a "
        "number of seconds.");
    properties[QStringLiteral("within")] = described(
        QJsonObject{{QStringLiteral("anyOf"), QJsonArray{duration(), seconds}}}, description);
    // toObject() returned a copy, so the changed properties have to be put back; without this the
    // schema would keep the file's within.
    schema[QStringLiteral("properties")] = properties;
    return schema;
}

QJsonObject expectReply()
{
    return object(moment());
}

QJsonObject subscribeReply()
{
    return object({{QStringLiteral("events"), kindsList()}});
}

// A line request: a line step's mapping, where the port and the action may be left out to
// list every port's line; a duration may be a bare number of seconds.
QJsonObject lineArguments()
{
    QJsonObject schema = ScenarioSchema::line();
    // These three limits suit a step in a file. A request may name neither port nor action, and
    // request() adds id and do, which would count towards a limit on the number of properties.
    schema.remove(QStringLiteral("required"));
    schema.remove(QStringLiteral("minProperties"));
    schema.remove(QStringLiteral("maxProperties"));
    const QStringList actions{QStringLiteral("set"), QStringLiteral("change"),
                              QStringLiteral("clear"), QStringLiteral("hangup")};
    QJsonArray oneAction;
    QJsonObject needsPort;
    // Draft-07 has no direct way to say at most one of these names, so each pair of actions is
    // forbidden by itself. Four actions give six pairs: set with change, clear and hangup, then
    // change with clear and hangup, then clear with hangup. A request with no action passes them
    // all. A new action needs only its name in the list above.
    for (qsizetype i = 0; i < actions.size(); ++i) {
        needsPort[actions[i]] = QJsonArray{QStringLiteral("port")};
        for (qsizetype j = i + 1; j < actions.size(); ++j)
            oneAction.append(QJsonObject{
                {QStringLiteral("not"),
                 QJsonObject{{QStringLiteral("required"), QJsonArray{actions[i], actions[j]}}}}});
    }
    schema[QStringLiteral("allOf")] = oneAction;
    // Each action, when present, demands port as well; port without an action meets this rule too.
    schema[QStringLiteral("dependencies")] = needsPort;
    return schema;
}

QJsonObject lineReply()
{
    // The same counters serve both directions, so rx and tx have one shape and each must carry all
    // six.
    QJsonObject counts;
    for (const char *name : {"bytes", "delivered", "lost", "damaged", "cut", "held"})
        counts[QLatin1String(name)] = count();
    const QJsonObject direction = object(counts);
    const QJsonObject port = object(
        {{QStringLiteral("link"),
          described(ofType("string"), QStringLiteral("The port's link as printed, with its line "
                                                     "conditions; empty for none."))},
         {QStringLiteral("connected"), ofType("boolean")},
         {QStringLiteral("conditions"),
          described(ofType("string"), QStringLiteral("The conditions as a LINK writes them "
                                                     "(`baud=1200,delay=50ms`), empty for "
                                                     "none."))},
         {QStringLiteral("seed"),
          described(ofType("string"), QStringLiteral("The seed of the random faults, in "
                                                     "digits."))},
         {QStringLiteral("rx"), described(direction, QStringLiteral("Host to terminal."))},
         {QStringLiteral("tx"), described(direction, QStringLiteral("Terminal to host."))},
         {QStringLiteral("hangups"), count()}});
    // The port names are given as properties and again as optional, so a reply may hold one port,
    // several or none, but no unknown name. A port that is there must be complete. The seed is a
    // string because many JSON readers hold numbers as doubles, exact for whole numbers only up to
    // 2^53.
    QJsonObject ports;
    for (const QString &name : portNames())
        ports[name] = port;
    return object({{QStringLiteral("ports"), object(ports, portNames())}});
}

// Entries are found by name, so their order is free. An entry whose name is not in the program's
// command table is never looked up and leaves no trace in the schema.
const CommandSchema Commands[] = {
    {"auth",
     "The link's token, before any other command on a TCP link (a wrong one closes the "
     "connection).",
     authArguments, emptyObject},
    {"state", "The terminal as the last snapshot shows it.", noArguments, stateReply},
    {"key", "Presses a key, as a scenario's key step.", keyArguments, emptyObject},
    {"type", "Types characters, as a scenario's type step.", typeArguments, emptyObject},
    {"inputs", "Sets the inputs, as a scenario's inputs step.", inputsArguments, emptyObject},
    {"send", "Hands a text to the terminal as received on a port, as a scenario's send step.",
     ScenarioSchema::send, emptyObject},
    {"expect",
     "Waits until the expectation holds, as a scenario's expect step: the reply when every part "
     "holds, error timeout otherwise.",
     expectArguments, expectReply},
    {"lines", "The lines of a port, up to 1000 at a time.", linesArguments, linesReply},
    {"subscribe", "Chooses the events this client gets.", subscribeArguments, subscribeReply},
    {"reset", "All inputs off and the terminal restarted, as at a scenario's start.", noArguments,
     emptyObject},
    {"screenshot", "The window as drawn (the window program only).", noArguments, screenshotReply},
    {"quit", "Ends the program, where it quits on request.", noArguments, emptyObject},
    {"line",
     "Sets, changes or clears a port's line conditions, or hangs its line up, as a scenario's "
     "line step; with no port and no action, lists every port's line with its counts.",
     lineArguments, lineReply},
};

// Null when the name has no entry, which controlSchema() has to test before use. The pointer is
// into the constant table and stays valid for the whole run.
const CommandSchema *schemaOf(const char *name)
{
    for (const CommandSchema &command : Commands)
        if (qstrcmp(command.name, name) == 0)
            return &command;
    return nullptr;
}

// The definition must be filed under exactly this name, or the reference leads nowhere. The dot in
// a name such as key.request needs no escaping in a JSON pointer.
QJsonObject reference(const QString &definition)
{
    return {{QStringLiteral("$ref"), QStringLiteral("#/definitions/") + definition}};
}

// A request: its arguments with id and do.
QJsonObject request(const CommandSchema &command)
{
    // The arguments come as a closed object, so id and do must be added to its properties or every
    // request would be refused. A property of a command's own called id or do would be overwritten
    // here.
    QJsonObject schema = command.arguments();
    QJsonObject properties = schema[QStringLiteral("properties")].toObject();
    // An empty schema accepts any value. id is not added to the required list below, so a request
    // without one is valid, whereas do is always required.
    properties[QStringLiteral("id")] =
        described(QJsonObject(), QStringLiteral("Any JSON value; the reply carries the same."));
    properties[QStringLiteral("do")] =
        QJsonObject{{QStringLiteral("const"), QLatin1String(command.name)}};
    schema[QStringLiteral("properties")] = properties;
    QJsonArray required = schema[QStringLiteral("required")].toArray();
    required.append(QStringLiteral("do"));
    schema[QStringLiteral("required")] = required;
    return described(schema, QLatin1String(command.description));
}

// Here id is required, unlike in a request, and the closed object keeps ok and error from standing
// in the same reply.
QJsonObject reply(const CommandSchema &command)
{
    return object({{QStringLiteral("id"), QJsonObject()}, {QStringLiteral("ok"), command.reply()}});
}

// Describes the object that the function of the same name with three arguments, in
// controlprotocol.h, builds. The codes are a closed list: a new code sent by the program fails
// validation until it is added here.
QJsonObject errorReply()
{
    const QStringList codes{
        QStringLiteral("invalid_json"),      QStringLiteral("invalid_request"),
        QStringLiteral("unknown_command"),   QStringLiteral("invalid_argument"),
        QStringLiteral("timeout"),           QStringLiteral("unavailable"),
        QStringLiteral("line_too_long"),     QStringLiteral("too_many_clients"),
        QStringLiteral("request_too_large"), QStringLiteral("reply_too_large"),
        QStringLiteral("unauthorized"),
    };
    return described(
        object(
            {{QStringLiteral("id"),
              described(QJsonObject(), QStringLiteral("The request's id; null when it had none "
                                                      "or could not be read."))},
             {QStringLiteral("error"), object({{QStringLiteral("code"), oneOfNames(codes)},
                                               {QStringLiteral("message"), ofType("string")}})}}),
        QStringLiteral("A request that failed, or a line that was no request."));
}

QJsonObject greeting(const QStringList &commands)
{
    QJsonObject commandList = ofType("array");
    commandList[QStringLiteral("items")] = oneOfNames(commands);
    // All ports are required here, unlike in the reply to line: a port without a link is sent as
    // an empty string. auth is the one optional part of the greeting, and when present it can only
    // be the text token.
    QJsonObject ports;
    for (const QString &name : portNames())
        ports[name] = ofType("string");
    return described(
        object({{QStringLiteral("greeting"),
                 object({{QStringLiteral("protocol"),
                          QJsonObject{{QStringLiteral("const"), ControlProtocolVersion}}},
                         {QStringLiteral("program"),
                          oneOfNames({QStringLiteral("emulator"), QStringLiteral("emulator-run")})},
                         {QStringLiteral("version"), ofType("string")},
                         {QStringLiteral("library"),
                          object({{QStringLiteral("version"), ofType("string")},
                                  {QStringLiteral("info"), ofType("string")}})},
                         {QStringLiteral("ports"),
                          described(object(ports),
                                    QStringLiteral("Each port's link as the program describes "
                                                   "it now (as printed, with the line's "
                                                   "conditions); empty for none."))},
                         {QStringLiteral("commands"), commandList},
                         {QStringLiteral("auth"),
                          described(QJsonObject{{QStringLiteral("const"), QStringLiteral("token")}},
                                    QStringLiteral("The link asks for its token first (a TCP "
                                                   "link)."))}},
                        {QStringLiteral("auth")})}}),
        QStringLiteral("The first line a client gets."));
}

// The fixed value of event tells the kinds apart. Every field is required, as object() is called
// without optional names.
QJsonObject event(const char *kind, QJsonObject fields)
{
    fields = withMoment(fields);
    fields[QStringLiteral("event")] = QJsonObject{{QStringLiteral("const"), QLatin1String(kind)}};
    return object(fields);
}

QJsonObject events()
{
    const QJsonObject direction = oneOfNames({QStringLiteral("rx"), QStringLiteral("tx")});
    QJsonObject fields[] = {
        // In the order of EventKinds.
        {{QStringLiteral("name"), oneOfNames(lampNames())},
         {QStringLiteral("on"), ofType("boolean")}},
        {{QStringLiteral("line"), between(0, DisplayLineCount - 1)},
         {QStringLiteral("text"), ofType("string")}},
        cursorState()[QStringLiteral("properties")].toObject(),
        {{QStringLiteral("port"), oneOfNames(portNames())},
         {QStringLiteral("text"), ofType("string")},
         {QStringLiteral("direction"), direction}},
        {{QStringLiteral("online"), ofType("boolean")}},
    };
    // This catches a kind added without its fields, or the reverse, but not a wrong order: two
    // entries swapped would still compile and give each kind the other's fields.
    static_assert(std::size(fields) == EventKindCount, "fields for each event kind");
    QJsonArray kinds;
    for (int i = 0; i < EventKindCount; ++i)
        kinds.append(event(EventKinds[i], fields[i]));
    // Exactly one may match, which holds as long as the kinds have different names, since each
    // schema demands its own.
    return described(QJsonObject{{QStringLiteral("oneOf"), kinds}},
                     QStringLiteral("A change a client subscribed to."));
}

} // namespace

QJsonObject controlSchema()
{
    QJsonObject definitions;
    QJsonArray requests;
    QJsonArray replies;
    QStringList commands;
    // The program's table decides which commands appear and in what order; the names gathered on
    // the way are what the greeting may list.
    for (const ControlCommand &command : controlCommands()) {
        const QString name = QLatin1String(command.name);
        commands << name;
        // A command of the table that has no schema here is refused by the schema, so that
        // the protocol tests, whose every request is validated, fail until it has one.
        const CommandSchema *schema = schemaOf(command.name);
        // The empty schema accepts everything, so its negation accepts nothing. Among the
        // alternatives below it never matches, and the command's references still resolve.
        const QJsonObject nothing{{QStringLiteral("not"), QJsonObject()}};
        definitions[name + QStringLiteral(".request")] = schema ? request(*schema) : nothing;
        definitions[name + QStringLiteral(".reply")] = schema ? reply(*schema) : nothing;
        requests.append(reference(name + QStringLiteral(".request")));
        replies.append(reference(name + QStringLiteral(".reply")));
    }
    definitions[QStringLiteral("error")] = errorReply();
    // Has to come after the loop, which fills commands; before it the greeting would allow no
    // command names at all.
    definitions[QStringLiteral("greeting")] = greeting(commands);
    definitions[QStringLiteral("event")] = events();
    // oneOf fits requests because each demands a different value of do, so a valid line matches a
    // single command.
    definitions[QStringLiteral("request")] = described(
        QJsonObject{{QStringLiteral("oneOf"), requests}},
        QStringLiteral("A line a client sends: {\"id\": ANY, \"do\": COMMAND, ...arguments}."));
    replies.append(reference(QStringLiteral("error")));
    // anyOf, because replies carry no command name and several have the same shape: {"id": 1,
    // "ok": {}} matches those of key, type and reset alike, and oneOf would refuse it. To check a
    // reply against its own command, use that command's .reply definition.
    definitions[QStringLiteral("reply")] =
        described(QJsonObject{{QStringLiteral("anyOf"), replies}},
                  QStringLiteral("The answer to a request: ok with the command's reply, or an "
                                 "error."));
    definitions[QStringLiteral("message")] = described(
        QJsonObject{{QStringLiteral("anyOf"), QJsonArray{reference(QStringLiteral("greeting")),
                                                         reference(QStringLiteral("reply")),
                                                         reference(QStringLiteral("event"))}}},
        QStringLiteral("A line the program sends: the greeting, a reply or an event."));
    // The root accepts a line of either direction. A check of one direction has to start from the
    // request or the message definition instead.
    return {{QStringLiteral("$schema"), QStringLiteral("http://json-schema.org/draft-07/schema#")},
            {QStringLiteral("title"), QStringLiteral("Tavrik control link")},
            {QStringLiteral("description"),
             QStringLiteral("The messages of the control link of emulator and emulator-run "
                            "--serve, one JSON object per line (docs/control.md): a client's "
                            "requests, and the program's greeting, replies and events. "
                            "definitions/<command>.request and .reply are each command's.")},
            {QStringLiteral("definitions"), definitions},
            {QStringLiteral("anyOf"), QJsonArray{reference(QStringLiteral("request")),
                                                 reference(QStringLiteral("message"))}}};
}
