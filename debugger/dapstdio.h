// A debug adapter's client on the program's standard input and output, as an editor starts
// one: the bytes read on a thread of its own (a blocked read never holds up the program, and
// a signal still ends it), cut into messages here; the messages written on another thread.
// Bounded both ways: at most MaxUnread bytes read ahead of the program (the reader waits
// past that), at most MaxQueued bytes waiting for a client that does not read (past that the
// client is dropped: closed()).
#ifndef DAPSTDIO_H
#define DAPSTDIO_H

#include "dapinput.h"

#include <QJsonObject>
#include <QObject>
#include <memory>

class DapStdio : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype MaxUnread = 1024 * 1024;
    static constexpr qsizetype MaxQueued = 16 * 1024 * 1024;

    explicit DapStdio(QObject *parent = nullptr);
    ~DapStdio() override;

    // Starts reading standard input (once the receivers are connected).
    void start();
    void send(const QJsonObject &message);
    // What was sent is written before this returns (at most the given milliseconds).
    void flush(int milliseconds);

signals:
    void message(const QByteArray &body);
    // The stream ended or broke (why: empty at a clean end); nothing more comes.
    void closed(const QString &why);

private:
    struct Shared;
    void bytesRead(const QByteArray &bytes, bool end);
    void close(const QString &why);

    std::shared_ptr<Shared> m_shared;
    DapInput m_input;
    // Nothing more is read (the input ended or broke, or the output failed); what is sent
    // still goes out unless the output failed.
    bool m_closed = false;
};

#endif // DAPSTDIO_H
