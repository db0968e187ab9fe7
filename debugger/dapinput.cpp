#include "dapinput.h"

#include <QMetaObject>

void DapInput::add(const QByteArray &bytes, bool end)
{
    if (m_end)
        return;
    m_framing.add(bytes);
    const bool idle = m_ready.empty();
    while (const std::optional<QByteArray> body = m_framing.next()) {
        m_readyBytes += body->size();
        m_ready.push_back(*body);
    }
    if (!m_framing.broken().isEmpty()) {
        m_end = true;
        m_why = QStringLiteral("the client's stream is broken: ") + m_framing.broken();
    } else if (end) {
        m_end = true;
        m_why = m_framing.endedInside();
    }
    // Never from inside the transport's own handler (a socket's readyRead): a session that
    // stops there would wait for bytes the socket does not signal again until it returns.
    if (idle)
        QMetaObject::invokeMethod(this, &DapInput::deliverNext, Qt::QueuedConnection);
}

void DapInput::deliverNext()
{
    if (m_ended)
        return;
    if (m_ready.empty()) {
        if (m_end) {
            m_ended = true;
            emit ended(m_why);
        }
        return;
    }
    const QByteArray body = m_ready.front();
    m_ready.pop_front();
    m_readyBytes -= body.size();
    if (!m_ready.empty() || m_end)
        QMetaObject::invokeMethod(this, &DapInput::deliverNext, Qt::QueuedConnection);
    emit message(body);
}
