/*
 * Turns a YAML mapping that changes a port's line into a LineRequest, then carries that request
 * out on the port links. Reading touches no link: readLineRequest checks the keys, passes a set or
 * change mapping through conditionItems and gathers mistakes in the shared MappingReader, so a
 * request comes back only if the error list did not grow. applyLineRequest is the later step, and
 * reads a change's items again over the conditions in force at that moment.
 */
#include "linerequest.h"

namespace
{

// The NAME=VALUE items of a mapping of conditions, each checked at its key.
std::optional<QStringList> conditionItems(MappingReader &reader, const YAML::Node &node,
                                          const YAML::Mark &at, const QString &what)
{
    if (!reader.expectType(node, at, what, YAML::NodeType::Map,
                           "a mapping of conditions such as {baud: 1200, delay: 50ms}"))
        return std::nullopt;
    // The reader may already hold errors from elsewhere, so only growth past this count marks this
    // mapping as bad. The loop can then go on after a mistake and report the others in the same
    // pass.
    const int before = static_cast<int>(reader.errors.size());
    QStringList items;
    for (const auto &entry : node) {
        const YAML::Mark keyAt = MappingReader::markOf(entry.first, at);
        if (!entry.first.IsScalar()) {
            reader.errorAt(keyAt, QStringLiteral("%1: expected a condition's name, found %2")
                                      .arg(what, MappingReader::typeName(entry.first)));
            continue;
        }
        const QString name = MappingReader::scalar(entry.first);
        const std::optional<QString> value = reader.text(entry.second, keyAt, name);
        if (!value)
            continue;
        const QString item = name + u'=' + *value;
        // Each on its own first, so that a mistake is placed at its own key.
        if (QString why; !parseLineConditions({item}, &why))
            reader.errorAt(keyAt, QStringLiteral("%1: %2").arg(what, why));
        // Added even when the check above failed: the grown error count then discards the whole
        // list.
        items << item;
    }
    if (static_cast<int>(reader.errors.size()) != before)
        return std::nullopt;
    return items;
}

} // namespace

std::optional<LineRequest> readLineRequest(MappingReader &reader, const YAML::Node &node,
                                           const YAML::Mark &at, bool listing)
{
    if (!reader.expectType(node, at, QStringLiteral("line"), YAML::NodeType::Map,
                           "a mapping with port and one of set, change, clear, hangup"))
        return std::nullopt;
    const int before = static_cast<int>(reader.errors.size());
    LineRequest request;
    QStringList actions;
    reader.entries(
        node, "line", LineKeys,
        [&](const QString &key, const YAML::Node &value, const YAML::Mark &keyAt) {
            if (key == QLatin1String("port")) {
                if (const auto name = reader.text(value, keyAt, key))
                    request.port = reader.portNumber(*name, value, keyAt).value_or(-1);
                return;
            }
            // Notes each key but port, so that two actions in one mapping are caught below. Until
            // then the later key overwrites request.action.
            actions << key;
            if (key == QLatin1String("set") || key == QLatin1String("change")) {
                request.action = key == QLatin1String("set") ? LineRequest::Action::Set
                                                             : LineRequest::Action::Change;
                if (const auto items = conditionItems(reader, value, keyAt, key)) {
                    request.items = *items;
                    QString why;
                    // Parsed again as a whole, since items that pass alone may still not pass
                    // together.
                    request.conditions = parseLineConditions(*items, &why);
                    if (!request.conditions)
                        reader.errorAt(keyAt, QStringLiteral("%1: %2").arg(key, why));
                }
                return;
            }
            // Whatever is not port, set, change or clear becomes HangUp here, so a key added to
            // LineKeys needs its own branch above.
            request.action = key == QLatin1String("clear") ? LineRequest::Action::Clear
                                                           : LineRequest::Action::HangUp;
            if (const auto on = reader.onOff(value, keyAt, key); on && !*on)
                reader.error(value, keyAt,
                             QStringLiteral("%1: false does nothing; give true, or leave the "
                                            "step out")
                                 .arg(key));
        });
    const QString names = QStringLiteral("set, change, clear, hangup");
    if (actions.size() > 1)
        reader.error(node, at,
                     QStringLiteral("line: give only one of %1 (found %2)")
                         .arg(names, actions.join(QStringLiteral(" and "))));
    else if (actions.isEmpty() && !listing)
        reader.error(node, at, QStringLiteral("line: give one of %1").arg(names));
    // Looked up in the node because request.port is -1 both when the port was left out and when it
    // could not be read; only the first is missing.
    const bool named = node[std::string("port")].IsDefined();
    if (!actions.isEmpty() && !named)
        reader.error(node, at, QStringLiteral("line: port missing"));
    if (static_cast<int>(reader.errors.size()) != before)
        return std::nullopt;
    return request;
}

QString applyLineRequest(PortLinks &links, const LineRequest &request, const QString &cause)
{
    QString error;
    bool done = true;
    switch (request.action) {
    case LineRequest::Action::List:
        break;
    case LineRequest::Action::Set:
        done = links.setLine(request.port, request.conditions.value_or(LineConditions{}),
                             PortLinks::LineChange::Set, &error);
        break;
    // With baud=1200 in force, a change of rx.loss=0.01 hands setLine both. The conditions in
    // force carry the port's seed, so a change naming no seed lets the random draws run on.
    case LineRequest::Action::Change: {
        // The change over what is set now; it was checked on its own already.
        const std::optional<LineConditions> changed =
            parseLineConditions(request.items, links.line(request.port).conditions, &error);
        done =
            changed && links.setLine(request.port, *changed, PortLinks::LineChange::Change, &error);
        break;
    }
    case LineRequest::Action::Clear:
        done = links.setLine(request.port, LineConditions{}, PortLinks::LineChange::Set, &error);
        break;
    case LineRequest::Action::HangUp:
        // Succeeds even when no client is connected; bytes still on the line are thrown away in
        // both directions.
        done = links.hangUp(request.port, cause, &error);
        break;
    }
    // Empty means success, so a failing case must fill error, or the caller would take it for
    // done.
    return done ? QString() : error;
}
