/*
 * Cuts a stream into message bodies with one buffer and a small state: m_bodyLength is -1 while a
 * header is awaited, and the declared length once one has been read. One add() may complete
 * several messages, so a caller repeats next() until it gives nothing. The first fault sets
 * m_broken, after which add() and next() do nothing more.
 */
#include "dapframing.h"

#include <QJsonDocument>

namespace
{

const QByteArray HeaderEnd("\r\n\r\n");
const QByteArray LengthField("content-length");

} // namespace

void DapFraming::add(const QByteArray &bytes)
{
    if (!m_broken.isEmpty())
        return;
    m_buffer.append(bytes);
}

bool DapFraming::readHeader()
{
    const qsizetype end = m_buffer.indexOf(HeaderEnd);
    if (end < 0) {
        // With no blank line in more than 4096 + 4 bytes, the header can no longer fit the limit,
        // so the wait for its end stops here.
        if (m_buffer.size() > MaxHeader + HeaderEnd.size())
            m_broken = QStringLiteral("a header longer than %1 bytes").arg(MaxHeader);
        return false;
    }
    // The last line's own CR LF begins at end, and the 2 counts it: an end of 4094 makes 4096
    // bytes and passes, 4095 does not.
    if (end + 2 > MaxHeader) {
        m_broken = QStringLiteral("a header longer than %1 bytes").arg(MaxHeader);
        return false;
    }
    qsizetype length = -1;
    const QList<QByteArray> fields = m_buffer.left(end).split('\n');
    for (QByteArray field : fields) {
        // Splitting at LF leaves the CR on each line but the last, whose line end was cut off with
        // the blank line. A CR still there after this breaks the header.
        if (field.endsWith('\r'))
            field.chop(1);
        const qsizetype colon = field.indexOf(':');
        if (colon <= 0 || field.contains('\r')) {
            m_broken = QStringLiteral("a header line that is not \"Name: value\": \"%1\"")
                           .arg(QString::fromLatin1(field.left(80)));
            return false;
        }
        if (field.left(colon).trimmed().toLower() != LengthField)
            continue;
        if (length >= 0) {
            m_broken = QStringLiteral("Content-Length given twice");
            return false;
        }
        const QByteArray value = field.mid(colon + 1).trimmed();
        // Ten digits at most keep toLongLong() from overflowing: 9999999999 fits, and is then
        // refused as over MaxBody.
        bool digits = !value.isEmpty() && value.size() <= 10;
        for (const char c : value)
            digits = digits && c >= '0' && c <= '9';
        const qlonglong declared = digits ? value.toLongLong() : -1;
        if (!digits || declared > MaxBody) {
            m_broken = digits ? QStringLiteral("Content-Length %1 is over the limit of %2 bytes")
                                    .arg(declared)
                                    .arg(MaxBody)
                              : QStringLiteral("Content-Length is not a number of bytes: \"%1\"")
                                    .arg(QString::fromLatin1(value.left(40)));
            return false;
        }
        length = static_cast<qsizetype>(declared);
    }
    if (length < 0) {
        m_broken = QStringLiteral("a header without Content-Length");
        return false;
    }
    m_buffer.remove(0, end + HeaderEnd.size());
    m_bodyLength = length;
    return true;
}

std::optional<QByteArray> DapFraming::next()
{
    if (!m_broken.isEmpty())
        return std::nullopt;
    // The length is kept between calls, so a header is read once, however many pieces its body
    // comes in.
    if (m_bodyLength < 0 && !readHeader())
        return std::nullopt;
    if (m_buffer.size() < m_bodyLength)
        return std::nullopt;
    QByteArray body = m_buffer.left(m_bodyLength);
    m_buffer.remove(0, m_bodyLength);
    // Back to awaiting a header. A declared length of 0 gives an empty body, which is still a
    // message and not nullopt.
    m_bodyLength = -1;
    return body;
}

QString DapFraming::endedInside() const
{
    if (!m_broken.isEmpty())
        return {};
    if (m_bodyLength >= 0)
        return QStringLiteral("the stream ended inside a message of %1 bytes: %2 came")
            .arg(m_bodyLength)
            .arg(m_buffer.size());
    // White space left after the last message, such as a line break, counts as a clean end.
    if (!m_buffer.trimmed().isEmpty())
        return QStringLiteral("the stream ended inside a header");
    return {};
}

QByteArray DapFraming::encode(const QJsonObject &message)
{
    const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
    return "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}
