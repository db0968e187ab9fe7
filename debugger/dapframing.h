// The Debug Adapter Protocol's framing: each message is a header ("Content-Length: N", other
// header fields allowed and ignored, each line ended by CR LF, a blank line after them) and a
// body of N bytes of JSON. A reader that cuts a stream of bytes into message bodies, bounded
// before it trusts anything: the header's size, the body's declared length, the bytes it holds.
#ifndef DAPFRAMING_H
#define DAPFRAMING_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

class DapFraming
{
public:
    // The largest header section (the lines before the blank one, with their line ends).
    static constexpr qsizetype MaxHeader = 4096;
    // The largest body a message may declare.
    static constexpr qsizetype MaxBody = 8 * 1024 * 1024;

    // Takes bytes as they arrive.
    void add(const QByteArray &bytes);
    // The next complete body, if one is there; nothing once the stream is broken.
    std::optional<QByteArray> next();
    // Bytes taken and not yet given out as a body.
    qsizetype buffered() const { return m_buffer.size(); }
    // Why the stream cannot be read on (a header that is not one, a length over MaxBody):
    // nothing after it is read. Empty while it is sound.
    const QString &broken() const { return m_broken; }
    // The stream ended: what was left unread, as a reason to give ("the stream ended inside
    // a message of 100 bytes: 40 came"); empty when it ended between messages.
    QString endedInside() const;

    // A message as it goes out: its header and its body, compact JSON.
    static QByteArray encode(const QJsonObject &message);

private:
    bool readHeader();

    QByteArray m_buffer;
    qsizetype m_bodyLength = -1; // the header read, its body not yet whole
    QString m_broken;
};

#endif // DAPFRAMING_H
