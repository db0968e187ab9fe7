// One client of the control link: its socket (or the function its messages go to), the
// bytes of its requests not read yet, where its life is, and what the commands keep for it
// (its positions in the ports' lines, the events it subscribed to, the expect it waits on).
#ifndef CONTROLCLIENT_H
#define CONTROLCLIENT_H

#include "expectation.h"

#include <QByteArray>
#include <QIODevice>
#include <QJsonValue>
#include <functional>
#include <memory>
#include <optional>

struct ControlClient {
    // Where a client's life is. Requests are read only while Reading; a request's reply may
    // cause a signal of the socket, which must not read the next request from inside the
    // one being handled (Handling).
    enum class Life {
        Reading,  // its requests are read as they come
        Handling, // one of its requests is being handled now
        Waiting,  // an expect is pending: its next requests wait until it is decided
        Closing,  // closed after what was sent to it: nothing more is read
        Gone,     // disconnected or dropped: nothing more is sent; removed soon
    };

    // Deletes a client's socket without a word to the link: its signals are cut first.
    struct SocketDeleter {
        void operator()(QIODevice *socket) const
        {
            socket->disconnect();
            delete socket;
        }
    };
    using Socket = std::unique_ptr<QIODevice, SocketDeleter>;
    // Where the messages of a client without a socket go, a line each without its line end.
    using Output = std::function<void(const QByteArray &line)>;

    // The expect request being waited on.
    struct Pending {
        QJsonValue id;
        ExpectationCheck check;
        qint64 start = 0; // the target's time when it came
        qint64 tick = 0;  // the snapshot it came after
    };

    Life life = Life::Reading;
    Socket socket; // null for a client without one, whose messages go to output
    Output output;
    std::function<void()> close;
    std::function<void()> abort;
    QByteArray in;
    PortPositions positions{};
    int events = 0; // the event kinds subscribed to, as bits
    // It gave the link's token (on a link that has one).
    bool authenticated = false;
    std::optional<Pending> pending;

    bool gone() const { return life == Life::Gone; }
    // Whether its requests are read now.
    bool reading() const { return life == Life::Reading || life == Life::Handling; }
    // Waits on an expect: the requests after it are read once it is decided.
    void wait(Pending expect)
    {
        pending = std::move(expect);
        if (life == Life::Handling)
            life = Life::Waiting;
    }
    // The expect waited on was decided.
    void decided()
    {
        pending.reset();
        if (life == Life::Waiting)
            life = Life::Reading;
    }
};

#endif // CONTROLCLIENT_H
