// Any bytes as what an editor sends a debug adapter, through the adapter's framing and session
// over the real library and its debugging extension, with a small Lua application running
// (its lines can stop, so requests also come while it is stopped, inside a library call).
// Checks that nothing crashes; that every message sent is a JSON object with a seq that goes
// up by one and a type "response" or "event"; that each message handed to the session before
// it ended gets exactly one response (but the client's own responses, which get none), in
// order, with the message's seq (0 for one that had none), and a failure a message; that the
// session always ends (the input's end closes it, stopped or not); and, through libFuzzer's
// limits, that time and memory stay bounded.
#include "dapinput.h"
#include "dapsession.h"
#include "daptarget.h"
#include "librarydebugger.h"
#include "tavrik/em_debug.h"
#include "tavrik/em_dll.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace
{

[[noreturn]] void fail(const char *what, const QByteArray &detail = {})
{
    std::fprintf(stderr, "PROMISE BROKEN: %s [%.300s]\n", what, detail.constData());
    std::abort();
}

// The application the inputs debug: lines in event functions, a timer, a coroutine, a table.
const char Application[] = R"(-- line 1
local count = 0
local t = {1, 2, {x = 3}, name = "n"}
local co = coroutine.wrap(function() while true do count = count + coroutine.yield() end end)
co()
function on_key(code)
  count = count + 1
  co(code)
  terminal.after(5, function() t[1] = count end)
  if code == 27 then error("escape") end
  terminal.display.write(0, 0, "k " .. count)
end
function on_input(n, on)
  print("input", n, on)
end
)";

// Launches accept anything; the run is a few ticks with a key and an input between them.
class FuzzTarget final : public DapTarget
{
public:
    bool launches() const override { return true; }
    bool stepsBack() const override { return false; }
    std::optional<QString> launch(const QJsonObject &arguments) override
    {
        if (arguments.value(QStringLiteral("refuse")).toBool())
            return QStringLiteral("refused");
        return std::nullopt;
    }
    void start() override
    {
        m_started = true;
        InitEmulator(0);
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start();
    }
    void terminate() override { m_timer.stop(); }
    void hold(bool held) override { m_held = held; }

private:
    void tick()
    {
        if (m_held)
            return;
        if (++m_ticks > 40) {
            m_timer.stop();
            return;
        }
        char line[EMUL_LINE_SIZE];
        GetTerminalData(line, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr);
        if (m_ticks % 7 == 0)
            TerminalKeyPress(m_ticks % 14 == 0 ? "\x1b" : "a");
        if (m_ticks % 11 == 0)
            SetPinState(m_ticks & 1);
    }

    QTimer m_timer;
    bool m_started = false;
    bool m_held = false;
    int m_ticks = 0;
};

QString applicationPath;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    applicationPath = QDir::temp().filePath(
        QStringLiteral("dap_fuzzer_%1.lua").arg(QCoreApplication::applicationPid()));
    QFile file(applicationPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(Application) < 0)
        fail("cannot write the application");
    file.close();
    std::atexit([] { QFile::remove(applicationPath); });
    qputenv("EMUL_APP", QFile::encodeName(applicationPath));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 1024 * 1024)
        return 0;
    const QByteArray stream(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const EmulDebugger *api = LibraryDebugger::fromLibrary(&EmulGetDebugger);
    if (api == nullptr)
        fail("the library has no debugging extension");
    QList<QJsonObject> sent;
    QList<qint64> answerable; // the seqs of the messages handed over that need a response
    {
        LibraryDebugger library(*api);
        FuzzTarget target;
        DapSession session(target, &library, [&sent](const QJsonObject &m) {
            if (qEnvironmentVariableIsSet("DAP_FUZZ_VERBOSE"))
                std::fprintf(stderr, "-> %.200s\n",
                             QJsonDocument(m).toJson(QJsonDocument::Compact).constData());
            sent.append(m);
        });
        // Each breakpoint line of the application, so that inputs need not find them.
        library.setBreakpoints(applicationPath, {{7, {}, {}, {}}, {14, {}, {}, {}}});
        // The input as a transport hands it over (DapInput, in pieces of a size the input
        // gives): one message at a time, each from an event of its own, so that a stopped
        // application takes them in its event loop. The input's end closes the session.
        DapInput input;
        QObject::connect(&input, &DapInput::message, &session, [&](const QByteArray &body) {
            if (session.finished())
                return;
            const QJsonDocument document = QJsonDocument::fromJson(body);
            if (!document.isObject() ||
                document.object().value(QStringLiteral("type")) != QLatin1String("response"))
                answerable.append(document.object().value(QStringLiteral("seq")).toInteger(0));
            if (qEnvironmentVariableIsSet("DAP_FUZZ_VERBOSE"))
                std::fprintf(stderr, "<- %.200s\n", body.constData());
            session.received(body);
        });
        QObject::connect(&input, &DapInput::ended, &session,
                         [&](const QString &why) { session.closed(why); });
        const qsizetype piece = 1 + static_cast<qsizetype>(size % 61);
        for (qsizetype at = 0; at < stream.size(); at += piece)
            input.add(stream.mid(at, piece), at + piece >= stream.size());
        if (stream.isEmpty())
            input.add({}, true);
        QEventLoop loop;
        QObject::connect(&session, &DapSession::sessionFinished, &loop, &QEventLoop::quit);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { fail("the session never ended"); });
        guard.start(60000);
        if (!session.finished())
            loop.exec();
        // Whatever the session left stopped or running, the terminal is switched off.
        library.attach(nullptr);
    }
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    qint64 seq = 0;
    qsizetype next = 0;
    for (const QJsonObject &message : sent) {
        const QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
        if (message.value(QStringLiteral("seq")).toInteger(-1) != ++seq)
            fail("a seq that does not go up by one", text);
        const QString type = message.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("event"))
            continue;
        if (type != QLatin1String("response"))
            fail("a message that is neither a response nor an event", text);
        const qint64 request = message.value(QStringLiteral("request_seq")).toInteger(-1);
        if (next == answerable.size() || answerable[next] != request)
            fail("a response out of order, or to nothing", text);
        ++next;
        if (!message.value(QStringLiteral("success")).isBool())
            fail("a response without success", text);
        if (!message.value(QStringLiteral("success")).toBool() &&
            message.value(QStringLiteral("message")).toString().isEmpty())
            fail("a failure without a message", text);
    }
    if (next != answerable.size())
        fail("a message without a response", QByteArray::number(answerable[next]));
    return 0;
}
