/*
 * Moves messages between the program's thread and two detached threads that block on standard
 * input and output. Bytes read are posted to the program's thread as queued calls, fed to m_input
 * and come out as message(); send() encodes a message into a queue that the writer thread empties.
 * Both directions meet in Shared, where one mutex guards the fields and one condition variable
 * wakes the reader, the writer and flush(). Connect the receivers first, then call start() once.
 */
#include "dapstdio.h"

#include <QMetaObject>
#include <QPointer>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace
{

constexpr std::size_t ReadChunk = 64 * 1024;

// One read of standard input: bytes, 0 at its end, -1 on an error.
long long readInput(char *buffer, std::size_t size)
{
#if defined(_WIN32)
    return _read(0, buffer, static_cast<unsigned>(size));
#else
    for (;;) {
        const ssize_t got = ::read(0, buffer, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
#endif
}

// Writes the whole buffer or reports failure. A pipe may take only a part: if the first call takes
// 65536 of 100000 bytes, the loop goes on with the other 34464.
bool writeOutput(const char *data, std::size_t size)
{
    while (size > 0) {
#if defined(_WIN32)
        const int wrote = _write(1, data, static_cast<unsigned>(size));
#else
        const ssize_t wrote = ::write(1, data, size);
        if (wrote < 0 && errno == EINTR)
            continue;
#endif
        // Zero counts as a failure too, or the loop could spin with size unchanged.
        if (wrote <= 0)
            return false;
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

} // namespace

// What the two threads share with the program's thread; it outlives the DapStdio (a thread
// blocked in read() at the program's end is left to the system).
struct DapStdio::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    QPointer<DapStdio> owner; // null once the DapStdio is gone
    qsizetype unread = 0;     // bytes read and handed over, not taken yet
    std::deque<QByteArray> queue;
    qsizetype queued = 0;
    bool writing = false;
    bool writeFailed = false;
    bool stopping = false;
};

DapStdio::DapStdio(QObject *parent) : QObject(parent), m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
    connect(&m_input, &DapInput::message, this, &DapStdio::message);
    connect(&m_input, &DapInput::ended, this, &DapStdio::close);
#if defined(_WIN32)
    // Text mode would translate line ends, and the byte counts in the message headers would no
    // longer match.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
#endif
}

// Waits for neither thread. Owner is cleared under the mutex, so a thread holding it sees either a
// live object to post to or none.
DapStdio::~DapStdio()
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->owner = nullptr;
    m_shared->stopping = true;
    m_shared->changed.notify_all();
}

void DapStdio::start()
{
    std::thread([shared = m_shared] {
        std::vector<char> buffer(ReadChunk);
        for (;;) {
            const long long got = readInput(buffer.data(), buffer.size());
            std::unique_lock lock(shared->mutex);
            // Read no further ahead of the program than MaxUnread.
            shared->changed.wait(lock,
                                 [&] { return shared->stopping || shared->unread < MaxUnread; });
            if (shared->stopping || !shared->owner)
                return;
            const bool end = got <= 0;
            const QByteArray bytes =
                end ? QByteArray() : QByteArray(buffer.data(), static_cast<qsizetype>(got));
            shared->unread += bytes.size();
            DapStdio *owner = shared->owner;
            QMetaObject::invokeMethod(
                owner, [owner, bytes, end] { owner->bytesRead(bytes, end); }, Qt::QueuedConnection);
            if (end)
                return;
        }
    }).detach();
    std::thread([shared = m_shared] {
        for (;;) {
            std::unique_lock lock(shared->mutex);
            shared->changed.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
            // Stopping alone does not end the writer: what is still queued is written first.
            if (shared->queue.empty())
                return;
            const QByteArray bytes = shared->queue.front();
            shared->writing = true;
            lock.unlock();
            const bool ok = writeOutput(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            lock.lock();
            // Taken off only after the write, so flush() does not find the queue empty while bytes
            // are still going out.
            shared->queue.pop_front();
            shared->queued -= bytes.size();
            shared->writing = false;
            shared->changed.notify_all();
            if (!ok) {
                shared->writeFailed = true;
                shared->queue.clear();
                shared->queued = 0;
                if (DapStdio *owner = shared->owner)
                    QMetaObject::invokeMethod(
                        owner, [owner] { owner->close(QStringLiteral("the client is gone")); },
                        Qt::QueuedConnection);
                return;
            }
        }
    }).detach();
}

void DapStdio::bytesRead(const QByteArray &bytes, bool end)
{
    {
        std::lock_guard lock(m_shared->mutex);
        // Counted off even after closing, or a reader waiting at MaxUnread would not wake.
        m_shared->unread -= bytes.size();
        m_shared->changed.notify_all();
    }
    if (!m_closed)
        m_input.add(bytes, end);
}

void DapStdio::send(const QJsonObject &message)
{
    const QByteArray bytes = DapFraming::encode(message);
    bool tooMuch = false;
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->writeFailed)
            return;
        // The limit itself is allowed: with 16777000 bytes queued, a message of 216 still fits
        // (16777216), one of 217 is dropped and closes the session.
        if (m_shared->queued + bytes.size() > MaxQueued) {
            tooMuch = true;
        } else {
            m_shared->queue.push_back(bytes);
            m_shared->queued += bytes.size();
            m_shared->changed.notify_all();
        }
    }
    // Done outside the lock: receivers of closed() may call send() or flush(), which take the same
    // mutex.
    if (tooMuch)
        close(QStringLiteral("the client reads nothing: %1 bytes wait for it").arg(MaxQueued));
}

void DapStdio::flush(int milliseconds)
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        return m_shared->writeFailed || (m_shared->queue.empty() && !m_shared->writing);
    });
}

// Reached from several causes, but m_closed lets only the first reason out. The writer thread
// comes here through a queued call, so the flag needs no lock.
void DapStdio::close(const QString &why)
{
    if (m_closed)
        return;
    m_closed = true;
    emit closed(why);
}
