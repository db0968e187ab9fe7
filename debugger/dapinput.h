// A debug adapter client's bytes as messages: cut by the protocol's framing (DapFraming), and
// handed over one at a time, each from an event of its own (never from inside the transport's
// handler) posted before the one before it is handled: a handler that runs an event loop (the
// application stopped inside a library call) gets the next message there, as it gets what
// arrives later. The transports (standard input,
// a socket) feed it what they read.
#ifndef DAPINPUT_H
#define DAPINPUT_H

#include "dapframing.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <deque>

class DapInput : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Bytes read; end: nothing comes after them.
    void add(const QByteArray &bytes, bool end);
    // Bytes read and not yet handed over as messages.
    qsizetype unhanded() const { return m_framing.buffered() + m_readyBytes; }

signals:
    void message(const QByteArray &body);
    // The stream ended or broke after the last message (why: empty at a clean end, between
    // messages); nothing more comes.
    void ended(const QString &why);

private:
    void deliverNext();

    DapFraming m_framing;
    std::deque<QByteArray> m_ready;
    qsizetype m_readyBytes = 0;
    bool m_end = false;
    bool m_ended = false;
    QString m_why;
};

#endif // DAPINPUT_H
