// The control link's messages as JSON: a reply to a request, and an error in its place.
#ifndef CONTROLPROTOCOL_H
#define CONTROLPROTOCOL_H

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The protocol's version in the greeting.
constexpr int ControlProtocolVersion = 1;

// {"id": ID, "ok": {...}}
inline QJsonObject okReply(const QJsonValue &id, const QJsonObject &ok)
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("ok"), ok}};
}

// {"id": ID, "error": {"code": CODE, "message": MESSAGE}}
inline QJsonObject errorReply(const QJsonValue &id, const QString &code, const QString &message)
{
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("error"),
         QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}};
}

#endif // CONTROLPROTOCOL_H
