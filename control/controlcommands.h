// The control link's commands: a table of each command's name and handler, the one list
// the greeting and the unknown-command error name them from. A handler reads its request's
// arguments with the scenario file's checks (MappingReader over the JSON object as YAML),
// acts through the target and answers, or waits on an expect.
#ifndef CONTROLCOMMANDS_H
#define CONTROLCOMMANDS_H

#include "controlclient.h"
#include "mappingreader.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <initializer_list>
#include <span>

class ControlServer;
class ControlTarget;
class PortLinks;

// One request as its command's handler sees it: its id, command and arguments (everything
// but id and do), the client, and what to answer with.
class ControlRequest
{
public:
    ControlRequest(ControlServer &server, ControlClient &client, ControlTarget &target,
                   const QString &program, QJsonValue id, QString command, QJsonObject args);

    ControlServer &server;
    ControlClient &client;
    ControlTarget &target;
    const QString &program; // the program's name, for messages
    const QJsonValue id;
    const QString command;
    const QJsonObject args;
    const YAML::Node node; // args as a scenario file's mapping
    MappingReader reader{QString()};
    PortLinks *links = nullptr; // the program's port links, for the line request

    // Reads the arguments: known ones, each given once, the required ones there; f(name,
    // value, place) for each. False when the reader found something wrong.
    template <typename F>
    bool read(std::initializer_list<const char *> known,
              std::initializer_list<const char *> required, F &&f)
    {
        const QByteArray what = QStringLiteral("the %1 request").arg(command).toUtf8();
        reader.entries(node, what.constData(), known,
                       [&](const QString &key, const YAML::Node &value, const YAML::Mark &keyAt) {
                           f(key, value, keyAt);
                       });
        for (const char *name : required)
            if (!args.contains(QLatin1String(name)))
                reader.errorAt(YAML::Mark(),
                               QStringLiteral("%1: missing %2").arg(command, QLatin1String(name)));
        return reader.errors.isEmpty();
    }
    // No arguments at all.
    bool readNone();

    void reply(const QJsonObject &ok = {});
    void fail(const QString &code, const QString &message);
    // The reader's errors as the reply: invalid_argument.
    void invalid();
};

struct ControlCommand {
    const char *name;
    void (*run)(ControlRequest &request);
};

// Every command, in the order the greeting lists them.
std::span<const ControlCommand> controlCommands();
// The command of that name; null for none.
const ControlCommand *findControlCommand(const QString &name);
// "state, key, type, ...".
QString controlCommandList();

#endif // CONTROLCOMMANDS_H
