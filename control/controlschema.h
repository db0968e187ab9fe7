// The JSON Schema (draft 7) of the control link's messages, for client authors in other
// languages who generate or check their code: one request and one reply definition for each
// command of the command table (<command>.request, <command>.reply), the error reply, the
// greeting and the events. The arguments that a scenario file shares (keys, texts, ports,
// expectations) are the scenario schema's own parts, so that the two say the same.
#ifndef CONTROLSCHEMA_H
#define CONTROLSCHEMA_H

#include <QJsonObject>

QJsonObject controlSchema();

#endif // CONTROLSCHEMA_H
