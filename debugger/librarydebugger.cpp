/*
 * Bridges the library's C function table and the C++ host. Requests go out through m_api with
 * texts converted to C strings, and the answers come back through read() as JSON objects.
 * Callbacks take the other way: the library calls a static thunk with this object as context, and
 * the thunk passes the parsed text to the attached host.
 */
#include "librarydebugger.h"

#include <QFile>
#include <QJsonDocument>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// The version is checked on the returned table as well as asked for, since a table of another
// version could be laid out differently.
const EmulDebugger *LibraryDebugger::fromLibrary(EmulGetDebuggerFunction getDebugger)
{
    if (getDebugger == nullptr)
        return nullptr;
    const EmulDebugger *api = getDebugger(EMUL_DEBUGGER_VERSION);
    if (api == nullptr || api->version != EMUL_DEBUGGER_VERSION)
        return nullptr;
    return api;
}

const EmulDebugger *LibraryDebugger::find()
{
#if defined(_WIN32)
    const HMODULE library = GetModuleHandleW(L"emul.dll");
    void *function =
        library == nullptr
            ? nullptr
            : reinterpret_cast<void *>(GetProcAddress(library, EMUL_GET_DEBUGGER_NAME));
#else
    // The library is loaded with the program, so its symbols are in the global scope.
    void *function = dlsym(RTLD_DEFAULT, EMUL_GET_DEBUGGER_NAME);
#endif
    return fromLibrary(reinterpret_cast<EmulGetDebuggerFunction>(function));
}

void LibraryDebugger::attach(Host *host)
{
    // Set before the library is called, so a callback during a detach already finds no host.
    m_host = host;
    if (host == nullptr) {
        m_api.attach(nullptr);
        return;
    }
    m_hostFunctions = {this, &LibraryDebugger::stoppedThunk, &LibraryDebugger::eventThunk};
    m_api.attach(&m_hostFunctions);
}

QJsonObject LibraryDebugger::setBreakpoints(const QString &file,
                                            const QList<Breakpoint> &breakpoints)
{
    // The texts live until the call returns.
    std::vector<QByteArray> texts;
    // Three texts per breakpoint is the most there can be, so the vector does not reallocate while
    // points holds pointers into its texts.
    texts.reserve(static_cast<std::size_t>(breakpoints.size()) * 3);
    std::vector<EmulDebugBreakpoint> points;
    const auto text = [&texts](const QString &value) -> const char * {
        if (value.isEmpty())
            return nullptr;
        texts.push_back(value.toUtf8());
        return texts.back().constData();
    };
    for (const Breakpoint &point : breakpoints)
        points.push_back(
            {point.line, text(point.condition), text(point.hitCondition), text(point.logMessage)});
    const QByteArray name = QFile::encodeName(file);
    return read(
        m_api.setBreakpoints(name.constData(), points.data(), static_cast<int32_t>(points.size())));
}

QJsonObject LibraryDebugger::evaluate(int frame, const QString &expression)
{
    // The temporary UTF-8 text lives to the end of the full expression, so through the call.
    return read(m_api.evaluate(frame, expression.toUtf8().constData()));
}

// Callers check for the "error" key instead of a null result. An array is valid JSON but gives an
// error too.
QJsonObject LibraryDebugger::read(const char *text)
{
    if (text == nullptr)
        return QJsonObject{{QStringLiteral("error"), QStringLiteral("no answer")}};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    if (!document.isObject())
        return QJsonObject{
            {QStringLiteral("error"),
             QStringLiteral("the library's answer is not JSON: %1").arg(error.errorString())}};
    return document.object();
}

// The library call stays blocked until the host returns the action. Without a host the application
// simply goes on.
int32_t LibraryDebugger::stoppedThunk(void *context, const char *stop)
{
    auto *self = static_cast<LibraryDebugger *>(context);
    if (self->m_host == nullptr)
        return EMUL_DEBUG_CONTINUE;
    return self->m_host->stopped(read(stop));
}

void LibraryDebugger::eventThunk(void *context, const char *event)
{
    auto *self = static_cast<LibraryDebugger *>(context);
    if (self->m_host != nullptr)
        self->m_host->libraryEvent(read(event));
}
