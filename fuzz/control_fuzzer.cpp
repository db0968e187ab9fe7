// Any bytes as what a client sends on the control link, through the request handling the
// sockets use (ControlLink with a client that has no socket) over the real library. Checks
// that nothing crashes; that every message sent is one JSON object; that after the greeting
// each complete, non-blank request line gets exactly one reply ({"id", "ok"} or
// {"id", "error"} with a known code), in order, carrying the request's id (null when it had
// none or could not be read); that an expect is always decided (it holds, or times out);
// and, through libFuzzer's limits, that time and memory stay bounded.
//
// The bytes are handed over in pieces of a size taken from the input's length, so that lines
// are split across reads; between pieces the terminal takes a snapshot (a tick), and while a
// request is pending (an expect, or requests the work between two ticks did not reach) the
// ticks go on until it is decided.
//
// It also reports the longest time any one request held the event loop (stderr, at each new
// longest past a millisecond, and at the end): the goal is under 50 ms for any request under
// the line limit, in a build without sanitizers; this build's are several times slower.
#include "controllink.h"
#include "requestbounds.h"
#include "tavrik/em_dll.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{

[[noreturn]] void fail(const char *what, const QByteArray &detail = {})
{
    std::fprintf(stderr, "PROMISE BROKEN: %s [%.300s]\n", what, detail.constData());
    std::abort();
}

class FuzzTarget : public ControlTarget
{
public:
    FuzzTarget()
    {
        m_actions.setSent(
            [this](int port, std::string_view text) { m_state.received(port, text, m_elapsed); });
    }
    const TerminalState &state() const override { return m_state; }
    TerminalActions &actions() override { return m_actions; }
    qint64 elapsed() const override { return m_elapsed; }
    QString quitRefusal() const override { return {}; }
    void quit() override {}

    // One snapshot, milliseconds after the last.
    void tick(qint64 milliseconds)
    {
        m_elapsed += milliseconds;
        m_state.take({}, m_elapsed);
    }

private:
    TerminalState m_state;
    TerminalActions m_actions;
    qint64 m_elapsed = 0;
};

// The id each reply must carry, in order: one per complete, non-blank line.
QList<QJsonValue> expectedIds(const QByteArray &stream)
{
    QList<QJsonValue> ids;
    qsizetype start = 0;
    for (qsizetype end; (end = stream.indexOf('\n', start)) >= 0; start = end + 1) {
        QByteArray line = stream.mid(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        // A request over the bounds is not read: its reply has no id.
        const QJsonValue id = document.isObject() && !requestOverBounds(document.object())
                                  ? document.object().value(QStringLiteral("id"))
                                  : QJsonValue();
        ids.append(id.isUndefined() ? QJsonValue() : id);
    }
    return ids;
}

const QStringList ErrorCodes = {
    QStringLiteral("invalid_json"),    QStringLiteral("invalid_request"),
    QStringLiteral("unknown_command"), QStringLiteral("invalid_argument"),
    QStringLiteral("timeout"),         QStringLiteral("unavailable"),
    QStringLiteral("line_too_long"),   QStringLiteral("request_too_large"),
    QStringLiteral("reply_too_large"), QStringLiteral("unauthorized"),
};

// The longest time one request took, over all inputs.
std::chrono::nanoseconds longest{0};

void reportLongest()
{
    std::fprintf(stderr,
                 "control_fuzzer: the longest time one request held the event loop: %.3f ms\n",
                 std::chrono::duration<double, std::milli>(longest).count());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    std::atexit(reportLongest);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Longer than a request line may be: never reached by the fuzzer's inputs.
    if (size > static_cast<std::size_t>(ControlLink::MaxLine))
        return 0;
    const QByteArray stream(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    InitEmulator(0);
    FuzzTarget target;
    target.tick(0);
    QList<QByteArray> sent;
    {
        ControlLink link(target, QStringLiteral("control_fuzzer"),
                         {QString(), QString(), QString()});
        ControlLink::Client &client =
            link.addClient([&](const QByteArray &line) { sent.append(line); });
        const qsizetype piece = 1 + static_cast<qsizetype>(size % 97);
        for (qsizetype at = 0; at < stream.size(); at += piece) {
            link.received(client, stream.mid(at, piece));
            target.tick(10);
            link.afterTick();
            // A pending expect is decided within its time (at most a day): its reply comes
            // and the client's lines are read again. Requests the work between two ticks
            // did not reach are handled after the next ones.
            for (int ticks = 0; link.hasWork(client); ++ticks) {
                if (ticks > 30 + stream.size())
                    fail("a request pending for ever", stream.mid(at, 300));
                target.tick(link.reading(client) ? 1 : 3600 * 1000);
                link.afterTick();
            }
        }
        if (link.longestRequest() > longest) {
            if (link.longestRequest() > std::chrono::milliseconds(1))
                std::fprintf(
                    stderr,
                    "control_fuzzer: a new longest request: %.3f ms (an input of %zu "
                    "bytes)\n",
                    std::chrono::duration<double, std::milli>(link.longestRequest()).count(), size);
            longest = link.longestRequest();
        }
    }
    QCoreApplication::sendPostedEvents();

    if (sent.isEmpty() ||
        !QJsonDocument::fromJson(sent.front()).object().contains(QStringLiteral("greeting")))
        fail("no greeting first");
    QList<QJsonValue> ids;
    for (qsizetype i = 1; i < sent.size(); ++i) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(sent[i], &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            fail("a message that is not one JSON object", sent[i]);
        const QJsonObject message = document.object();
        if (message.contains(QStringLiteral("event")))
            continue;
        if (!message.contains(QStringLiteral("id")))
            fail("a reply without an id", sent[i]);
        const bool ok = message.contains(QStringLiteral("ok"));
        const QJsonValue problem = message.value(QStringLiteral("error"));
        if (ok == problem.isObject() || message.size() != 2)
            fail("a reply that is not ok or error", sent[i]);
        if (!ok) {
            const QJsonObject e = problem.toObject();
            if (!ErrorCodes.contains(e.value(QStringLiteral("code")).toString()) ||
                e.value(QStringLiteral("message")).toString().isEmpty())
                fail("an error without a known code and a message", sent[i]);
        }
        ids.append(message.value(QStringLiteral("id")));
    }
    const QList<QJsonValue> expected = expectedIds(stream);
    if (ids.size() != expected.size())
        fail("not one reply per request line", QByteArray::number(ids.size()) + " replies, " +
                                                   QByteArray::number(expected.size()) + " lines");
    for (qsizetype i = 0; i < ids.size(); ++i)
        if (ids[i] != expected[i])
            fail("a reply with another id than its request's",
                 QJsonDocument(QJsonObject{{QStringLiteral("got"), ids[i]},
                                           {QStringLiteral("expected"), expected[i]}})
                     .toJson(QJsonDocument::Compact));
    return 0;
}
