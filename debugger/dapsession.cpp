/*
 * Serves one debug client: received() parses a message, handle() picks the handler, and the
 * handler asks the library or the target and answers with respond() or fail(). The client sends
 * initialize first; launch or attach and configurationDone may then come in either order, and
 * startIfReady() begins the run when both are in. The library reports a stop by calling stopped(),
 * which tells the client and then waits in an event loop of its own. Requests served inside that
 * loop read the paused state, until resume() ends the loop with the action the library is to take.
 * Going back replays the run from its start to an earlier place, with m_back holding which of the
 * two replays is under way.
 */
#include "dapsession.h"

#include "daptarget.h"
#include "displayrules.h"
#include "ports.h"
#include "terminalstate.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <climits>

namespace
{

// The one thread a client sees.
constexpr int ThreadId = 1;
// References of the adapter's own (the Terminal scope and its parts), above the library's.
constexpr qint64 TerminalReference = 1'000'000'000;
// Port 0 has the reference 1'000'000'001, port 1 the next one. The PortCount numbers from here on
// belong to the ports, so a new reference of the adapter's own must lie above them.
constexpr qint64 PortLinesReference = TerminalReference + 1; // + port
// Port lines the Terminal scope shows per port and direction.
constexpr qint64 RecentLines = 10;

// The client and the library may spell one file differently (links, "..", relative paths), and the
// breakpoint ids must be found from either spelling. canonicalFilePath() is empty for a file that
// does not exist; the absolute path stands in then.
QString key(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

QJsonObject sourceOf(const QString &path)
{
    return QJsonObject{{QStringLiteral("name"), QFileInfo(path).fileName()},
                       {QStringLiteral("path"), path}};
}

// A reference of 0 tells the client that the value has no children to ask for.
QJsonObject variable(const QString &name, const QString &value, qint64 reference = 0)
{
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("value"), value},
                       {QStringLiteral("variablesReference"), reference}};
}

} // namespace

// The library may be null. The session then still answers initialize and disconnect, and handle()
// refuses the other commands.
DapSession::DapSession(DapTarget &target, LibraryDebugger *library, Send send, QObject *parent)
    : QObject(parent), m_target(target), m_library(library), m_send(std::move(send))
{
}

DapSession::~DapSession()
{
    // Takes back the attach(this) of launch() or attach(), so that the library does not report to
    // a session that is gone.
    if (m_library != nullptr)
        m_library->attach(nullptr);
}

// ---- Messages ------------------------------------------------------------------------------

void DapSession::received(const QByteArray &body)
{
    // Once the session has ended, late messages are dropped without an answer.
    if (m_finished)
        return;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // A parse error gives a null document, while a body such as [1] parses but is an array. Both
    // end here, with different texts.
    if (!document.isObject()) {
        const QString why = document.isNull()
                                ? QStringLiteral("a message that is not JSON (%1 at byte %2)")
                                      .arg(error.errorString())
                                      .arg(error.offset)
                                : QStringLiteral("a message that is not a JSON object");
        // There is no request to answer, so a made-up one with seq 0 and an empty command gives
        // fail() its request_seq and command.
        fail(QJsonObject{{QStringLiteral("seq"), 0}, {QStringLiteral("command"), QString()}}, why);
        return;
    }
    const QJsonObject message = document.object();
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("response"))
        return; // the answer to a request of ours; we send none that needs one
    // Events and messages without a type are refused here as well. What passes has a string as its
    // command, which handle() relies on.
    if (type != QLatin1String("request") || !message.value(QStringLiteral("command")).isString()) {
        fail(message, QStringLiteral("a message that is not a request (type \"request\" and a "
                                     "command)"));
        return;
    }
    handle(message);
}

// The checks run in a fixed order: initialized, known command, library present. An unknown command
// is therefore called unknown even when there is no library.
void DapSession::handle(const QJsonObject &request)
{
    // Built once, at the first request, and shared by all sessions. It holds member pointers only,
    // so it carries no state of a session. A new request needs an entry here and a handler of the
    // same signature.
    static const QHash<QString, Handler> handlers{
        {QStringLiteral("initialize"), &DapSession::initialize},
        {QStringLiteral("launch"), &DapSession::launch},
        {QStringLiteral("attach"), &DapSession::attach},
        {QStringLiteral("configurationDone"), &DapSession::configurationDone},
        {QStringLiteral("setBreakpoints"), &DapSession::setBreakpoints},
        {QStringLiteral("setExceptionBreakpoints"), &DapSession::setExceptionBreakpoints},
        {QStringLiteral("threads"), &DapSession::threads},
        {QStringLiteral("stackTrace"), &DapSession::stackTrace},
        {QStringLiteral("scopes"), &DapSession::scopes},
        {QStringLiteral("variables"), &DapSession::variables},
        {QStringLiteral("evaluate"), &DapSession::evaluate},
        {QStringLiteral("exceptionInfo"), &DapSession::exceptionInfo},
        {QStringLiteral("continue"), &DapSession::continueRequest},
        {QStringLiteral("next"), &DapSession::next},
        {QStringLiteral("stepIn"), &DapSession::stepIn},
        {QStringLiteral("stepOut"), &DapSession::stepOut},
        {QStringLiteral("pause"), &DapSession::pause},
        {QStringLiteral("stepBack"), &DapSession::stepBack},
        {QStringLiteral("reverseContinue"), &DapSession::reverseContinue},
        {QStringLiteral("disconnect"), &DapSession::disconnect},
        {QStringLiteral("terminate"), &DapSession::terminate},
    };
    const QString command = request.value(QStringLiteral("command")).toString();
    if (!m_initialized && command != QLatin1String("initialize")) {
        fail(request, QStringLiteral("the session is not initialized: initialize comes first"));
        return;
    }
    const auto found = handlers.constFind(command);
    if (found == handlers.constEnd()) {
        // The name comes from the client and may be of any length; the reply repeats at most 100
        // characters of it.
        fail(request, QStringLiteral("unknown command: %1").arg(command.left(100)));
        return;
    }
    // This check lets the handlers use m_library without a null test of their own. The two
    // exceptions hold to that: initialize() does not touch the library, and disconnect() tests the
    // pointer itself.
    if (m_library == nullptr && command != QLatin1String("initialize") &&
        command != QLatin1String("disconnect")) {
        fail(request, QStringLiteral("the emulator library has no debugging extension"));
        return;
    }
    (this->*found.value())(request);
}

// Takes the whole request because the client matches an answer to its question by request_seq and
// command. The number from m_seq is shared with fail() and sendEvent(), so responses and events
// form one rising sequence in the order they are sent.
void DapSession::respond(const QJsonObject &request, const QJsonObject &body)
{
    QJsonObject response{
        {QStringLiteral("seq"), ++m_seq},
        {QStringLiteral("type"), QStringLiteral("response")},
        {QStringLiteral("request_seq"), request.value(QStringLiteral("seq")).toInteger(0)},
        {QStringLiteral("success"), true},
        {QStringLiteral("command"), request.value(QStringLiteral("command")).toString()}};
    if (!body.isEmpty())
        response.insert(QStringLiteral("body"), body);
    m_send(response);
}

// The text goes out twice: as the short message and as the format of the structured error, since a
// client may read either. A failed request changes nothing in the session by itself; handlers
// return right after calling this.
void DapSession::fail(const QJsonObject &request, const QString &message)
{
    m_send(QJsonObject{
        {QStringLiteral("seq"), ++m_seq},
        {QStringLiteral("type"), QStringLiteral("response")},
        {QStringLiteral("request_seq"), request.value(QStringLiteral("seq")).toInteger(0)},
        {QStringLiteral("success"), false},
        {QStringLiteral("command"), request.value(QStringLiteral("command")).toString()},
        {QStringLiteral("message"), message},
        {QStringLiteral("body"), QJsonObject{{QStringLiteral("error"),
                                              QJsonObject{{QStringLiteral("id"), 1},
                                                          {QStringLiteral("format"), message},
                                                          {QStringLiteral("showUser"), false}}}}}});
}

void DapSession::sendEvent(const QString &name, const QJsonObject &body)
{
    QJsonObject event{{QStringLiteral("seq"), ++m_seq},
                      {QStringLiteral("type"), QStringLiteral("event")},
                      {QStringLiteral("event"), name}};
    if (!body.isEmpty())
        event.insert(QStringLiteral("body"), body);
    m_send(event);
}

// Text that comes before initialize or after the end is dropped, not kept for later. sendEvent()
// has no such check, so its other callers must know that a client is listening.
void DapSession::output(const QString &category, const QString &text)
{
    if (m_finished || !m_initialized)
        return;
    sendEvent(QStringLiteral("output"), QJsonObject{{QStringLiteral("category"), category},
                                                    {QStringLiteral("output"), text}});
}

// ---- The session's life --------------------------------------------------------------------

void DapSession::initialize(const QJsonObject &request)
{
    if (m_initialized) {
        fail(request, QStringLiteral("the session is initialized already"));
        return;
    }
    // From here on handle() lets other commands through and output() lets text through.
    m_initialized = true;
    // The filter names are what the client sends back; setExceptionBreakpoints() compares against
    // the same two strings, so a change here needs one there.
    const QJsonArray filters{
        QJsonObject{{QStringLiteral("filter"), QStringLiteral("errors")},
                    {QStringLiteral("label"), QStringLiteral("Application errors")},
                    {QStringLiteral("description"),
                     QStringLiteral("Stop where an error that ends the application is raised")},
                    {QStringLiteral("default"), false}},
        QJsonObject{{QStringLiteral("filter"), QStringLiteral("expectations")},
                    {QStringLiteral("label"), QStringLiteral("Failed expectations")},
                    {QStringLiteral("description"),
                     QStringLiteral("Stop at the step of a scenario whose expectation failed, "
                                    "before the report")},
                    {QStringLiteral("default"), false}}};
    // Whether stepping back is offered depends on the target at this moment. goBack() asks the
    // target again at each request, so this answer does not bind it.
    respond(request, QJsonObject{{QStringLiteral("supportsConfigurationDoneRequest"), true},
                                 {QStringLiteral("supportsConditionalBreakpoints"), true},
                                 {QStringLiteral("supportsHitConditionalBreakpoints"), true},
                                 {QStringLiteral("supportsLogPoints"), true},
                                 {QStringLiteral("supportsEvaluateForHovers"), true},
                                 {QStringLiteral("supportsStepBack"), m_target.stepsBack()},
                                 {QStringLiteral("supportsTerminateRequest"), true},
                                 {QStringLiteral("supportsExceptionInfoRequest"), true},
                                 {QStringLiteral("supportsDelayedStackTraceLoading"), true},
                                 {QStringLiteral("exceptionBreakpointFilters"), filters}});
    // Must follow the response: the event invites the client to send its breakpoints and then
    // configurationDone.
    sendEvent(QStringLiteral("initialized"));
}

// Only for a target that starts its program itself; attach() serves the other kind. Since each
// refuses the other's target, one session can succeed with just one of the two.
void DapSession::launch(const QJsonObject &request)
{
    if (!m_target.launches()) {
        fail(request, QStringLiteral("this terminal is running already: attach to it"));
        return;
    }
    if (m_launched) {
        fail(request, QStringLiteral("launched already"));
        return;
    }
    const QJsonObject arguments = request.value(QStringLiteral("arguments")).toObject();
    // A value is the reason for a refusal, no value means accepted. On refusal m_launched stays
    // false, so the client may try again with other arguments.
    if (const std::optional<QString> refused = m_target.launch(arguments)) {
        fail(request, *refused);
        return;
    }
    // Run without debugging: nothing stops.
    const bool debug = !arguments.value(QStringLiteral("noDebug")).toBool(false);
    // With noDebug set, stopOnEntry has no effect, even if the client sends both.
    m_stopOnEntry = debug && arguments.value(QStringLiteral("stopOnEntry")).toBool(false);
    m_launched = true;
    // Attached before startIfReady(), so that the library already knows the session when the first
    // line runs. With noDebug it is left unattached.
    if (debug)
        m_library->attach(this);
    respond(request);
    // Comes after the response, so the client has its answer before anything the start brings
    // about.
    startIfReady();
}

// Goes through the target's launch() too, which may refuse the arguments. Unlike launch(), it
// reads neither noDebug nor stopOnEntry: the library is attached in every accepted case.
void DapSession::attach(const QJsonObject &request)
{
    if (m_target.launches()) {
        fail(request, QStringLiteral("emulator-run --dap launches a scenario: use launch"));
        return;
    }
    if (m_launched) {
        fail(request, QStringLiteral("attached already"));
        return;
    }
    const QJsonObject arguments = request.value(QStringLiteral("arguments")).toObject();
    if (const std::optional<QString> refused = m_target.launch(arguments)) {
        fail(request, *refused);
        return;
    }
    m_launched = true;
    m_library->attach(this);
    respond(request);
    startIfReady();
}

void DapSession::configurationDone(const QJsonObject &request)
{
    m_configured = true;
    respond(request);
    startIfReady();
}

// Called from launch(), attach() and configurationDone(); whichever comes last starts the run. If
// configurationDone comes first, its call returns because m_launched is false, and the later
// launch gets through. m_started keeps a repeated configurationDone from starting the run twice.
void DapSession::startIfReady()
{
    if (!m_launched || !m_configured || m_started)
        return;
    m_started = true;
    // The stop has to be asked for before start(), or the first line could pass unseen.
    // m_entryPending makes stopped() report that stop as "entry".
    if (m_stopOnEntry) {
        m_entryPending = true;
        m_library->stopAtNextLine();
    }
    m_target.start();
}

// Reports the end of the run once; further calls do nothing. The session itself stays open until
// disconnect() or closed(), because m_finished is not set here.
void DapSession::runEnded(int exitCode)
{
    if (m_runEnded || m_finished)
        return;
    // The run ended while a step back was still looking for its place. The client was answered
    // long before, so a line on the console is the way left to tell it why no stop came.
    if (m_back != Back::None) {
        m_back = Back::None;
        output(QStringLiteral("console"),
               QStringLiteral("The replay ended before it reached the moment asked for.\n"));
    }
    m_runEnded = true;
    sendEvent(QStringLiteral("exited"), QJsonObject{{QStringLiteral("exitCode"), exitCode}});
    sendEvent(QStringLiteral("terminated"));
}

void DapSession::disconnect(const QJsonObject &request)
{
    const QJsonObject arguments = request.value(QStringLiteral("arguments")).toObject();
    // Without terminateDebuggee the target decides: a program this session launched ends, a
    // terminal that was only attached to goes on.
    const bool end =
        arguments.value(QStringLiteral("terminateDebuggee")).toBool(m_target.launches());
    // The answer goes out first, while the session is still open; endSession() below tells the
    // owner that it is over.
    respond(request);
    // resume() only asks the pause loop to end. stopped() returns after this handler has, and by
    // then m_finished is set, so the library is told to continue.
    if (paused())
        resume(EMUL_DEBUG_CONTINUE);
    if (m_library != nullptr)
        m_library->attach(nullptr);
    if (end)
        m_target.terminate();
    else
        m_target.detached();
    endSession();
}

// The session is not ended here, so runEnded() can still send "exited" and "terminated" once the
// program has stopped. A paused application is let go first, since it is held inside a library
// call.
void DapSession::terminate(const QJsonObject &request)
{
    respond(request);
    if (paused())
        resume(EMUL_DEBUG_CONTINUE);
    m_target.terminate();
}

// The way out when no disconnect request has ended the session. After a disconnect m_finished is
// set and this does nothing. It takes the same steps, with the target's kind deciding between
// ending and detaching.
void DapSession::closed(const QString &why)
{
    if (m_finished)
        return;
    // Must come before endSession(), after which output() drops its text. An empty reason gives no
    // message.
    if (!why.isEmpty() && m_initialized)
        output(QStringLiteral("stderr"), QStringLiteral("Debug adapter: %1; closing.\n").arg(why));
    if (paused())
        resume(EMUL_DEBUG_CONTINUE);
    if (m_library != nullptr)
        m_library->attach(nullptr);
    if (m_target.launches())
        m_target.terminate();
    else
        m_target.detached();
    endSession();
}

void DapSession::endSession()
{
    if (m_finished)
        return;
    // Set before the signal, so that a receiver which calls closed() in turn finds the session
    // finished and does not go round again.
    m_finished = true;
    emit sessionFinished();
}

// ---- Breakpoints ---------------------------------------------------------------------------

void DapSession::setBreakpoints(const QJsonObject &request)
{
    // The request carries the full list for one file and replaces what was set there before; an
    // empty list clears the file.
    const QJsonObject arguments = request.value(QStringLiteral("arguments")).toObject();
    const QString path = arguments.value(QStringLiteral("source"))
                             .toObject()
                             .value(QStringLiteral("path"))
                             .toString();
    if (path.isEmpty()) {
        fail(request, QStringLiteral("setBreakpoints needs source.path"));
        return;
    }
    QList<LibraryDebugger::Breakpoint> asked;
    const QJsonArray given = arguments.value(QStringLiteral("breakpoints")).toArray();
    for (const QJsonValue &value : given) {
        const QJsonObject point = value.toObject();
        // Missing fields become 0 or an empty string and go to the library as they are. Entries
        // are not skipped, so the positions in both lists stay the same.
        asked.append({point.value(QStringLiteral("line")).toInt(0),
                      point.value(QStringLiteral("condition")).toString(),
                      point.value(QStringLiteral("hitCondition")).toString(),
                      point.value(QStringLiteral("logMessage")).toString()});
    }
    const QJsonObject reply = m_library->setBreakpoints(path, asked);
    // On an error the ids of the file's earlier breakpoints are kept.
    if (reply.contains(QStringLiteral("error"))) {
        fail(request, reply.value(QStringLiteral("error")).toString());
        return;
    }
    // The position in this list is the library's index of the breakpoint within the file, and
    // breakpointId() turns it back into an id. The list must therefore follow the order of the
    // library's reply.
    std::vector<int> &ids = m_breakpointIds[key(path)];
    ids.clear();
    QJsonArray placed;
    for (const QJsonValue &value : reply.value(QStringLiteral("breakpoints")).toArray()) {
        const QJsonObject point = value.toObject();
        // Each request gives new ids, even for unchanged lines. With the next id at 7, a reply of
        // two breakpoints gets 7 and 8; the same request again gets 9 and 10.
        ids.push_back(m_nextBreakpointId++);
        QJsonObject breakpoint{
            {QStringLiteral("id"), ids.back()},
            {QStringLiteral("verified"), point.value(QStringLiteral("verified"))},
            {QStringLiteral("source"), sourceOf(path)}};
        if (point.contains(QStringLiteral("line")))
            breakpoint.insert(QStringLiteral("line"), point.value(QStringLiteral("line")));
        if (point.contains(QStringLiteral("message")))
            breakpoint.insert(QStringLiteral("message"), point.value(QStringLiteral("message")));
        placed.append(breakpoint);
    }
    respond(request, QJsonObject{{QStringLiteral("breakpoints"), placed}});
}

// Turns the library's file and index into the client's id, with 0 for none. For a file with the
// ids 7 and 8, index 1 gives 8, while 2 and -1 give 0. The ids handed out must never be 0 for this
// to work.
int DapSession::breakpointId(const QString &file, int index) const
{
    const auto found = m_breakpointIds.constFind(key(file));
    if (found == m_breakpointIds.constEnd() || index < 0 ||
        static_cast<std::size_t>(index) >= found->size())
        return 0;
    return (*found)[static_cast<std::size_t>(index)];
}

void DapSession::setExceptionBreakpoints(const QJsonObject &request)
{
    const QJsonArray filters = request.value(QStringLiteral("arguments"))
                                   .toObject()
                                   .value(QStringLiteral("filters"))
                                   .toArray();
    // The list replaces the earlier choice, so a filter that is missing from it is switched off,
    // and an empty list switches both off.
    m_errorsFilter = filters.contains(QStringLiteral("errors"));
    m_expectationsFilter = filters.contains(QStringLiteral("expectations"));
    m_library->breakOnErrors(m_errorsFilter);
    m_target.stopOnFailedExpectations(m_expectationsFilter);
    QJsonArray placed;
    // One entry per filter asked for, in the same order, as the client matches them by position.
    // An unknown filter is answered as not verified and does not fail the request.
    for (const QJsonValue &filter : filters) {
        const bool known =
            filter == QStringLiteral("errors") || filter == QStringLiteral("expectations");
        QJsonObject breakpoint{{QStringLiteral("verified"), known}};
        if (!known)
            breakpoint.insert(QStringLiteral("message"),
                              QStringLiteral("no such filter: %1").arg(filter.toString()));
        placed.append(breakpoint);
    }
    respond(request, QJsonObject{{QStringLiteral("breakpoints"), placed}});
}

// ---- The paused state ----------------------------------------------------------------------

int DapSession::stopped(const QJsonObject &stop)
{
    // The library calls this when it stops, and the application stays stopped until this returns.
    // The return value says how to go on. A finished session has nobody to resume it, so it must
    // not wait here.
    if (m_finished)
        return EMUL_DEBUG_CONTINUE;
    // While going back, reaching a goal may be only the halfway point. If replayReached() has
    // asked for another replay, the client hears nothing and the run goes on. Stops for other
    // reasons are reported as usual.
    if (m_back != Back::None && stop.value(QStringLiteral("reason")) == QLatin1String("goal") &&
        !replayReached(stop))
        return EMUL_DEBUG_CONTINUE;
    // Kept beyond this event: goBack() reads position and depth from it, exceptionInfo() the error
    // text.
    m_stop = stop;
    const QString reason = stop.value(QStringLiteral("reason")).toString();
    m_stopDescription = stop.value(QStringLiteral("description")).toString();
    // The order matters. expectationFailed() stops by way of a plain pause, so the expectation
    // must win over the library's own reason, and an awaited entry stop wins over whatever reason
    // the library gives for it.
    if (m_expectation) {
        m_stopReason = QStringLiteral("exception");
        m_stopDescription = QStringLiteral("failed expectation: ") + m_expectation->description;
    } else if (m_entryPending) {
        m_stopReason = QStringLiteral("entry");
    } else if (reason == QLatin1String("error")) {
        m_stopReason = QStringLiteral("exception");
    } else if (reason == QLatin1String("goal")) {
        // A goal is the adapter's own means of going back. The client sees what it asked for: a
        // breakpoint after reverseContinue, a step after stepBack.
        m_stopReason = m_backToBreakpoint ? QStringLiteral("breakpoint") : QStringLiteral("step");
    } else {
        m_stopReason = reason;
    }
    // Cleared at the first reported stop of whatever kind, so a later one is not called an entry.
    m_entryPending = false;
    QJsonObject body{{QStringLiteral("reason"), m_stopReason},
                     {QStringLiteral("description"), m_stopDescription},
                     {QStringLiteral("threadId"), ThreadId},
                     {QStringLiteral("allThreadsStopped"), true}};
    if (reason == QLatin1String("error"))
        body.insert(QStringLiteral("text"), stop.value(QStringLiteral("text")));
    else if (m_expectation)
        body.insert(QStringLiteral("text"), m_expectation->description);
    QJsonArray hits;
    for (const QJsonValue &hit : stop.value(QStringLiteral("breakpoints")).toArray()) {
        // A missing index becomes -1, for which breakpointId() gives 0. Breakpoints the client has
        // no id for are left out.
        const int id = breakpointId(hit[QStringLiteral("file")].toString(),
                                    hit[QStringLiteral("index")].toInt(-1));
        if (id != 0)
            hits.append(id);
    }
    if (!hits.isEmpty())
        body.insert(QStringLiteral("hitBreakpointIds"), hits);
    sendEvent(QStringLiteral("stopped"), body);

    // Held for just as long as the loop below runs; the matching hold(false) follows it.
    m_target.hold(true);
    QEventLoop loop;
    m_pauseLoop = &loop;
    // Set before the loop, so that a loop ended by something other than resume() lets the
    // application go on. It also overwrites an action left by a continue request that came while
    // nothing was paused.
    m_resumeAction = EMUL_DEBUG_CONTINUE;
    // Ends with resume(), or with the program's own end (QCoreApplication::exit ends every
    // loop: the application then goes on and the program ends after the call). A window
    // repaints and closes meanwhile; the operator's keys and clicks wait until it goes on.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The loop lives on this function's stack, so the pointer must not outlast it; resume() tests
    // it before use.
    m_pauseLoop = nullptr;
    // Kept until now because stackTrace(), scopes(), evaluate() and exceptionInfo() consult it
    // during the pause.
    m_expectation.reset();
    m_target.hold(false);
    // If the session ended during the pause, a step asked for earlier has no client left to stop
    // for.
    return m_finished ? EMUL_DEBUG_CONTINUE : m_resumeAction;
}

// Only stores the action and asks the loop to quit. The application goes on later, when the
// current handler has returned and stopped() leaves its loop, so code after a call to this still
// runs in the paused state.
void DapSession::resume(int action)
{
    m_resumeAction = action;
    if (m_pauseLoop)
        m_pauseLoop->quit();
}

// Handles the library's reports that do not stop the application: text, and breakpoints whose
// state has changed. Other kinds are ignored.
void DapSession::libraryEvent(const QJsonObject &event)
{
    if (m_finished)
        return;
    const QString kind = event.value(QStringLiteral("event")).toString();
    if (kind == QLatin1String("output")) {
        QJsonObject body{{QStringLiteral("category"), event.value(QStringLiteral("category"))},
                         {QStringLiteral("output"), event.value(QStringLiteral("output"))}};
        // File and line are passed on only when given, so that the client can link the text to its
        // source.
        if (event.contains(QStringLiteral("file")))
            body.insert(QStringLiteral("source"),
                        sourceOf(event.value(QStringLiteral("file")).toString()));
        if (event.contains(QStringLiteral("line")))
            body.insert(QStringLiteral("line"), event.value(QStringLiteral("line")));
        sendEvent(QStringLiteral("output"), body);
    } else if (kind == QLatin1String("breakpoints")) {
        const QString file = event.value(QStringLiteral("file")).toString();
        const QJsonArray points = event.value(QStringLiteral("breakpoints")).toArray();
        for (int i = 0; i < points.size(); ++i) {
            // The event lists the file's breakpoints in the library's order, so the loop index is
            // the one setBreakpoints() stored the ids under.
            const int id = breakpointId(file, i);
            if (id == 0)
                continue;
            const QJsonObject point = points[i].toObject();
            QJsonObject breakpoint{{QStringLiteral("id"), id},
                                   {QStringLiteral("verified"), point[QStringLiteral("verified")]},
                                   {QStringLiteral("source"), sourceOf(file)}};
            if (point.contains(QStringLiteral("line")))
                breakpoint.insert(QStringLiteral("line"), point[QStringLiteral("line")]);
            if (point.contains(QStringLiteral("message")))
                breakpoint.insert(QStringLiteral("message"), point[QStringLiteral("message")]);
            // The id lets the client update the breakpoint it already shows instead of adding a
            // new one.
            sendEvent(QStringLiteral("breakpoint"),
                      QJsonObject{{QStringLiteral("reason"), QStringLiteral("changed")},
                                  {QStringLiteral("breakpoint"), breakpoint}});
        }
    }
}

void DapSession::expectationFailed(const QString &file, int line, const QString &description)
{
    // A replay runs the steps of the scenario again; a failure met there must not stop it on its
    // way to the goal. During a pause a second stop is not begun.
    if (!m_expectationsFilter || m_library == nullptr || m_finished || paused() ||
        m_target.replaying())
        return;
    // Set before pause(), because stopped() runs inside that call and takes the reason, the text
    // and the frame from it.
    m_expectation = Expectation{file, line, description};
    // Stops between library calls: stopped() runs before pause() returns.
    m_library->pause();
    // stopped() clears this after a real pause. It is cleared here too for the case that pause()
    // returned without one; otherwise the next stop would be reported as a failed expectation.
    m_expectation.reset();
}

// Answered while the application runs too. The id must equal the threadId of the "stopped" event,
// since the client asks for the stack of that thread.
void DapSession::threads(const QJsonObject &request)
{
    respond(request,
            QJsonObject{{QStringLiteral("threads"),
                         QJsonArray{QJsonObject{
                             {QStringLiteral("id"), ThreadId},
                             {QStringLiteral("name"), QStringLiteral("terminal application")}}}}});
}

void DapSession::stackTrace(const QJsonObject &request)
{
    if (!paused()) {
        fail(request, QStringLiteral("the application is running"));
        return;
    }
    const QJsonObject arguments = request.value(QStringLiteral("arguments")).toObject();
    // A negative start counts as 0. Levels of 0 or missing mean all frames, which the library is
    // asked for with -1.
    const int start = std::max(0, arguments.value(QStringLiteral("startFrame")).toInt(0));
    const int levels = arguments.value(QStringLiteral("levels")).toInt(0);
    QJsonArray frames;
    int total = 0;
    // A failed expectation belongs to the scenario, not to the application's code, so the stack is
    // one frame that points at the scenario's file and line. A request that starts beyond it gets
    // an empty list with a total of 1.
    if (m_expectation) {
        total = 1;
        if (start == 0)
            frames.append(QJsonObject{
                {QStringLiteral("id"), 1},
                {QStringLiteral("name"), QStringLiteral("expect: ") + m_expectation->description},
                {QStringLiteral("source"), sourceOf(m_expectation->file)},
                {QStringLiteral("line"), m_expectation->line},
                {QStringLiteral("column"), 1}});
    } else {
        const QJsonObject stack = m_library->stack(start, levels > 0 ? levels : -1);
        if (stack.contains(QStringLiteral("error"))) {
            fail(request, stack.value(QStringLiteral("error")).toString());
            return;
        }
        total = stack.value(QStringLiteral("total")).toInt();
        // A frame's id is its index plus one, whatever part of the stack was asked for: with start
        // 20 the first frame gets 21. scopes() and evaluate() subtract the one again.
        int id = start;
        for (const QJsonValue &value : stack.value(QStringLiteral("frames")).toArray()) {
            const QJsonObject frame = value.toObject();
            QJsonObject out{{QStringLiteral("id"), ++id},
                            {QStringLiteral("name"), frame.value(QStringLiteral("name"))},
                            {QStringLiteral("line"), frame.value(QStringLiteral("line"))},
                            {QStringLiteral("column"), 1}};
            // A frame without a file has no source to open, so the client is asked to show it less
            // prominently.
            if (frame.value(QStringLiteral("file")).isString())
                out.insert(QStringLiteral("source"),
                           sourceOf(frame.value(QStringLiteral("file")).toString()));
            else
                out.insert(QStringLiteral("presentationHint"), QStringLiteral("subtle"));
            frames.append(out);
        }
        if (total == 0) {
            // Stopped between events: no frame of the application's.
            total = 1;
            if (start == 0)
                frames.append(QJsonObject{
                    {QStringLiteral("id"), 1},
                    {QStringLiteral("name"), QStringLiteral("waiting for the next event")},
                    {QStringLiteral("line"), 0},
                    {QStringLiteral("column"), 0},
                    {QStringLiteral("presentationHint"), QStringLiteral("label")}});
        }
    }
    respond(request, QJsonObject{{QStringLiteral("stackFrames"), frames},
                                 {QStringLiteral("totalFrames"), total}});
}

void DapSession::scopes(const QJsonObject &request)
{
    if (!paused()) {
        fail(request, QStringLiteral("the application is running"));
        return;
    }
    // Ids start at 1, so id 3 is the library's frame 2. A missing id gives 0 and thus frame -1,
    // the value also used at a failed expectation, where no frame of the application is meant.
    const int frame = request.value(QStringLiteral("arguments"))
                          .toObject()
                          .value(QStringLiteral("frameId"))
                          .toInt(0);
    QJsonArray scopes;
    // The same two conditions guard terminalVariables(). If they differed, the client could be
    // offered a scope that it cannot open.
    if (m_expectation && m_target.terminalState() != nullptr)
        scopes.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("Terminal")},
                                  {QStringLiteral("variablesReference"), TerminalReference},
                                  {QStringLiteral("expensive"), false}});
    const QJsonObject reply = m_library->scopes(m_expectation ? -1 : frame - 1);
    for (const QJsonValue &value : reply.value(QStringLiteral("scopes")).toArray()) {
        const QJsonObject scope = value.toObject();
        // The library's references are passed on unchanged. variables() tells them from the
        // adapter's own by size alone, so they have to stay below TerminalReference.
        QJsonObject out{
            {QStringLiteral("name"), scope.value(QStringLiteral("name"))},
            {QStringLiteral("variablesReference"), scope.value(QStringLiteral("reference"))},
            {QStringLiteral("expensive"), false}};
        if (scope.value(QStringLiteral("name")) == QLatin1String("Locals"))
            out.insert(QStringLiteral("presentationHint"), QStringLiteral("locals"));
        scopes.append(out);
    }
    respond(request, QJsonObject{{QStringLiteral("scopes"), scopes}});
}

void DapSession::variables(const QJsonObject &request)
{
    if (!paused()) {
        fail(request, QStringLiteral("the application is running"));
        return;
    }
    const QJsonObject arguments = request.value(QStringLiteral("arguments")).toObject();
    const qint64 reference = arguments.value(QStringLiteral("variablesReference")).toInteger(0);
    // References from TerminalReference up are answered here without asking the library. An empty
    // object means that there is no such reference; a port without lines still has its "variables"
    // entry and so counts as found.
    if (reference >= TerminalReference) {
        const QJsonObject reply = terminalVariables(reference);
        if (reply.isEmpty())
            fail(request, QStringLiteral("no such variables reference: %1").arg(reference));
        else
            respond(request, reply);
        return;
    }
    const QString filter = arguments.value(QStringLiteral("filter")).toString();
    // An unknown or missing filter asks for both kinds of children.
    const int kind = filter == QLatin1String("indexed") ? EMUL_DEBUG_INDEXED
                     : filter == QLatin1String("named") ? EMUL_DEBUG_NAMED
                                                        : EMUL_DEBUG_ALL;
    const QJsonObject reply =
        m_library->variables(reference, kind, arguments.value(QStringLiteral("start")).toInt(0),
                             arguments.value(QStringLiteral("count")).toInt(0));
    if (reply.contains(QStringLiteral("error"))) {
        fail(request, reply.value(QStringLiteral("error")).toString());
        return;
    }
    QJsonArray variables;
    for (const QJsonValue &value : reply.value(QStringLiteral("variables")).toArray()) {
        const QJsonObject v = value.toObject();
        QJsonObject out = variable(v.value(QStringLiteral("name")).toString(),
                                   v.value(QStringLiteral("value")).toString(),
                                   v.value(QStringLiteral("reference")).toInteger(0));
        out.insert(QStringLiteral("type"), v.value(QStringLiteral("type")));
        // The number of indexed children lets the client fetch a long list in parts, with the
        // filter, start and count read above.
        if (v.contains(QStringLiteral("indexed")))
            out.insert(QStringLiteral("indexedVariables"), v.value(QStringLiteral("indexed")));
        variables.append(out);
    }
    respond(request, QJsonObject{{QStringLiteral("variables"), variables}});
}

// Builds the Terminal scope and, one level down, the recent lines of a port. Values are made anew
// at each call, so nothing has to be kept or released between pauses.
QJsonObject DapSession::terminalVariables(qint64 reference) const
{
    const TerminalState *state = m_target.terminalState();
    if (state == nullptr || !m_expectation)
        return {};
    QJsonArray variables;
    if (reference == TerminalReference) {
        for (int i = 0; i < DisplayLineCount; ++i)
            variables.append(variable(QStringLiteral("line %1").arg(i),
                                      QStringLiteral("\"%1\"").arg(state->line(i))));
        variables.append(
            variable(QStringLiteral("cursor"),
                     QStringLiteral("row %1, column %2%3")
                         .arg(state->row())
                         .arg(state->column())
                         .arg(state->cursorShown() ? QString() : QStringLiteral(" (hidden)"))));
        for (int lamp = 0; lamp < LampCount; ++lamp)
            variables.append(
                variable(QString::fromLatin1(Lamps[lamp].name),
                         state->lampOn(lamp) ? QStringLiteral("on") : QStringLiteral("off")));
        QStringList inputs;
        // Input 1 is the lowest bit: a value of 5 (binary 0101) gives "1, 3".
        for (int i = 0; i < 4; ++i)
            if (m_target.inputs() & (1 << i))
                inputs << QString::number(i + 1);
        variables.append(variable(QStringLiteral("inputs on"),
                                  inputs.isEmpty() ? QStringLiteral("none")
                                                   : inputs.join(QStringLiteral(", "))));
        // Each port is one row with a reference of its own; its lines are fetched only when the
        // client opens it.
        for (int port = 0; port < PortCount; ++port)
            variables.append(variable(QStringLiteral("%1 lines").arg(portKey(port)),
                                      QStringLiteral("the last %1").arg(RecentLines),
                                      PortLinesReference + port));
    } else if (reference >= PortLinesReference && reference < PortLinesReference + PortCount) {
        // Undoes the sum made for the port's row: 1'000'000'003 gives port 2. The range check
        // above keeps the result below PortCount.
        const int port = static_cast<int>(reference - PortLinesReference);
        const QStringList sent = state->port(port).last(RecentLines);
        // The numbers count from 1 within the part shown, not from the start of the run. If a port
        // has sent 12 lines, "sent 1" is the third of them.
        for (int i = 0; i < sent.size(); ++i)
            variables.append(variable(QStringLiteral("sent %1").arg(i + 1),
                                      QStringLiteral("\"%1\"").arg(sent[i])));
        const QStringList got = state->receivedLines(port).last(RecentLines);
        for (int i = 0; i < got.size(); ++i)
            variables.append(variable(QStringLiteral("received %1").arg(i + 1),
                                      QStringLiteral("\"%1\"").arg(got[i])));
    } else {
        return {};
    }
    return QJsonObject{{QStringLiteral("variables"), variables}};
}

void DapSession::evaluate(const QJsonObject &request)
{
    if (!paused()) {
        fail(request, QStringLiteral("the application is running: pause it to evaluate"));
        return;
    }
    const QJsonObject arguments = request.value(QStringLiteral("arguments")).toObject();
    const QString expression = arguments.value(QStringLiteral("expression")).toString();
    if (expression.trimmed().isEmpty()) {
        fail(request, QStringLiteral("evaluate needs an expression"));
        return;
    }
    // Without a frameId the topmost frame is used: the default 1 becomes frame 0, and an id of 3
    // becomes frame 2. At a failed expectation the one frame shown is the scenario's, so the
    // expression is evaluated with no frame (-1).
    const int frame = m_expectation ? -1 : arguments.value(QStringLiteral("frameId")).toInt(1) - 1;
    const QJsonObject reply = m_library->evaluate(frame, expression);
    if (reply.contains(QStringLiteral("error"))) {
        fail(request, reply.value(QStringLiteral("error")).toString());
        return;
    }
    // A reference other than 0 makes the result expandable through variables(), like any other
    // value.
    respond(request, QJsonObject{{QStringLiteral("result"), reply.value(QStringLiteral("result"))},
                                 {QStringLiteral("type"), reply.value(QStringLiteral("type"))},
                                 {QStringLiteral("variablesReference"),
                                  reply.value(QStringLiteral("reference")).toInteger(0)}});
}

void DapSession::exceptionInfo(const QJsonObject &request)
{
    // m_stopReason keeps its value after the application goes on, so the pause has to be checked
    // as well. Both library errors and failed expectations are stored as "exception";
    // m_expectation tells them apart below.
    if (!paused() || m_stopReason != QLatin1String("exception")) {
        fail(request, QStringLiteral("not stopped at an exception"));
        return;
    }
    respond(request,
            QJsonObject{{QStringLiteral("exceptionId"),
                         m_expectation ? QStringLiteral("expectation") : QStringLiteral("error")},
                        {QStringLiteral("description"),
                         m_expectation ? m_expectation->description
                                       : m_stop.value(QStringLiteral("text")).toString()},
                        {QStringLiteral("breakMode"), QStringLiteral("always")}});
}

// ---- Going on ------------------------------------------------------------------------------

void DapSession::continueRequest(const QJsonObject &request)
{
    // Unlike the step requests, this one is accepted while the application runs: resume() then
    // finds no loop to end.
    respond(request, QJsonObject{{QStringLiteral("allThreadsContinued"), true}});
    resume(EMUL_DEBUG_CONTINUE);
}

// This and the two step requests after it differ only in the action they hand to resume(). They
// are answered at once; that the step is done shows in the next "stopped" event.
void DapSession::next(const QJsonObject &request)
{
    if (!paused()) {
        fail(request, QStringLiteral("the application is running"));
        return;
    }
    respond(request);
    resume(EMUL_DEBUG_STEP_OVER);
}

void DapSession::stepIn(const QJsonObject &request)
{
    if (!paused()) {
        fail(request, QStringLiteral("the application is running"));
        return;
    }
    respond(request);
    resume(EMUL_DEBUG_STEP_IN);
}

void DapSession::stepOut(const QJsonObject &request)
{
    if (!paused()) {
        fail(request, QStringLiteral("the application is running"));
        return;
    }
    respond(request);
    resume(EMUL_DEBUG_STEP_OUT);
}

void DapSession::pause(const QJsonObject &request)
{
    // The answer must go first: the library's pause() may run stopped() before it returns, and the
    // answer would then wait until the application went on. A request made during a pause, or
    // before the run has started, is answered and has no other effect.
    respond(request);
    if (!paused() && m_started)
        m_library->pause();
}

void DapSession::stepBack(const QJsonObject &request)
{
    goBack(request, false);
}

void DapSession::reverseContinue(const QJsonObject &request)
{
    goBack(request, true);
}

void DapSession::goBack(const QJsonObject &request, bool toBreakpoint)
{
    // The client may send this even though supportsStepBack was false, so the target is asked here
    // and gives the reason.
    if (!m_target.stepsBack()) {
        fail(request, m_target.whyNoStepBack());
        return;
    }
    if (!paused()) {
        fail(request, QStringLiteral("the application is running: pause it first"));
        return;
    }
    // The position is a pair, the call and the line. A stop without one gives the replay no place
    // to aim at.
    const QJsonArray position = m_stop.value(QStringLiteral("position")).toArray();
    if (position.size() != 2) {
        fail(request, QStringLiteral("this stop has no position to go back from"));
        return;
    }
    // The depth goes with the first replay: a stop at depth 2 passes 2, a stop between calls has
    // depth 0 and passes INT_MAX, which sets no limit.
    const int depth = m_stop.value(QStringLiteral("depth")).toInt(0);
    // Answered before the replays begin; a failure after this point can only be told as output, as
    // runEnded() does.
    respond(request);
    m_back = Back::FindGoal;
    m_backToBreakpoint = toBreakpoint;
    // Between calls any line before is the one before.
    replayTo(position[0].toInteger(), position[1].toInteger(), depth > 0 ? depth : INT_MAX);
}

void DapSession::replayTo(qint64 call, qint64 line, int depth)
{
    // The goal is set before the restart is asked for, so that the new run has it from its first
    // line.
    m_library->replay(call, line, depth);
    // The run starts again once the library call that is stopped now has returned.
    m_target.replayFromStart();
    // From goBack() this ends the pause. From replayReached() there is no pause yet, and stopped()
    // itself returns the action to continue.
    resume(EMUL_DEBUG_CONTINUE);
}

// Called at each goal during a step back. True means that the place asked for is reached and
// stopped() is to report it; false means that another replay has been started.
bool DapSession::replayReached(const QJsonObject &stop)
{
    // The second replay has arrived. m_back is reset, so a later stop is treated as an ordinary
    // one again.
    if (m_back == Back::ToGoal) {
        m_back = Back::None;
        m_target.replayEnded();
        return true;
    }
    // The first replay is back where the user stood, and this stop carries the place before it, of
    // the kind asked for.
    const QJsonValue before = stop.value(m_backToBreakpoint ? QStringLiteral("previousBreakpoint")
                                                            : QStringLiteral("previousLine"));
    if (!before.isArray()) {
        // No goal is left to run to, so this stop, the place the step back began from, is reported
        // as the result.
        if (!m_backToBreakpoint) {
            // The first line of the run: nowhere further back.
            m_back = Back::None;
            m_target.replayEnded();
            return true;
        }
        // No breakpoint before: back to the run's first line.
        m_back = Back::ToGoal;
        replayTo(0, 1, -1);
        return false;
    }
    m_back = Back::ToGoal;
    // The depth is -1 this time: at the second goal nothing that lies before it is read any more.
    replayTo(before[0].toInteger(), before[1].toInteger(), -1);
    return false;
}
