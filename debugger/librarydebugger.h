// The library's debugging extension (tavrik/em_debug.h) for the adapter: its texts read as
// JSON, the host's two callbacks handed to a C++ object, texts and paths as the library takes
// them (UTF-8, file names in the system's encoding).
#ifndef LIBRARYDEBUGGER_H
#define LIBRARYDEBUGGER_H

#include "tavrik/em_debug.h"

#include <QJsonObject>
#include <QList>
#include <QString>

class LibraryDebugger
{
public:
    // What the library calls while it runs the application.
    class Host
    {
    public:
        virtual ~Host() = default;
        // The application stopped (em_debug.h's stop text); returns EMUL_DEBUG_CONTINUE ...
        // EMUL_DEBUG_STEP_OUT once it is to go on.
        virtual int stopped(const QJsonObject &stop) = 0;
        virtual void libraryEvent(const QJsonObject &event) = 0;
    };

    struct Breakpoint {
        int line = 0;
        QString condition;
        QString hitCondition;
        QString logMessage;
    };

    // The library's debugger of the version this program was built with: the function the
    // program found by EMUL_GET_DEBUGGER_NAME, or null.
    static const EmulDebugger *fromLibrary(EmulGetDebuggerFunction getDebugger);
    // The same, looked up by name in the library the program runs on; null when it has none.
    static const EmulDebugger *find();

    explicit LibraryDebugger(const EmulDebugger &api) : m_api(api) {}
    ~LibraryDebugger() { attach(nullptr); }
    LibraryDebugger(const LibraryDebugger &) = delete;
    LibraryDebugger &operator=(const LibraryDebugger &) = delete;

    // Attaches the host (null detaches: the library drops breakpoints and filters).
    void attach(Host *host);
    bool attached() const { return m_host != nullptr; }

    QJsonObject setBreakpoints(const QString &file, const QList<Breakpoint> &breakpoints);
    void breakOnErrors(bool on) { m_api.breakOnErrors(on ? 1 : 0); }
    void pause() { m_api.pause(); }
    void stopAtNextLine() { m_api.stopAtNextLine(); }
    QJsonObject stack(int start, int count) { return read(m_api.stack(start, count)); }
    QJsonObject scopes(int frame) { return read(m_api.scopes(frame)); }
    QJsonObject variables(qint64 reference, int filter, int start, int count)
    {
        return read(m_api.variables(reference, filter, start, count));
    }
    QJsonObject evaluate(int frame, const QString &expression);
    void replay(qint64 call, qint64 line, int depth) { m_api.replay(call, line, depth); }

    // A text of the library's as JSON; {"error": ...} when it is not an object.
    static QJsonObject read(const char *text);

private:
    static int32_t stoppedThunk(void *context, const char *stop);
    static void eventThunk(void *context, const char *event);

    const EmulDebugger &m_api;
    Host *m_host = nullptr;
    EmulDebugHost m_hostFunctions{};
};

#endif // LIBRARYDEBUGGER_H
