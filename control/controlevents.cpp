/*
 * Turns the changes of the last snapshot into events, each handed to a callback as its kind and
 * fields. The caller passes the kinds wanted as bits, and eventBit gives the bit for a name.
 * Received lines come before the screen and lamps, and transmitted ones after them.
 */
#include "controlevents.h"

#include "terminalstate.h"

#include <algorithm>

// The bit follows from the place in EventKinds, so "port" at index 3 gives 8; the EventBit values
// must keep the same order.
int eventBit(const QString &kind)
{
    for (int i = 0; i < EventKindCount; ++i)
        if (kind == QLatin1String(EventKinds[i]))
            return 1 << i;
    return 0;
}

void snapshotEvents(const TerminalState &state, int wanted,
                    const std::function<void(const char *kind, QJsonObject fields)> &event)
{
    const TerminalChanges &changes = state.changes();
    auto lines = [&](const PortHistory &history, const TerminalChanges::Lines &range, int port,
                     const char *direction) {
        const qint64 to = std::min(range.to, history.end());
        for (qint64 n = std::max(range.from, history.first()); n < to; ++n)
            event("port", {{QStringLiteral("port"), portKey(port)},
                           {QStringLiteral("text"), history.at(n)},
                           {QStringLiteral("direction"), QLatin1String(direction)}});
    };
    const bool ports = wanted & PortEvents;
    if (ports)
        for (int port = 0; port < PortCount; ++port)
            lines(state.receivedLines(port), changes.received[port], port, "rx");
    if (wanted & DisplayEvents)
        for (int i = 0; i < DisplayLineCount; ++i)
            if (changes.lines[i])
                event("display",
                      {{QStringLiteral("line"), i}, {QStringLiteral("text"), state.line(i)}});
    if (changes.cursor && (wanted & CursorEvents))
        event("cursor", {{QStringLiteral("row"), state.row()},
                         {QStringLiteral("column"), state.column()},
                         {QStringLiteral("shown"), state.cursorShown()}});
    if (wanted & LampEvents)
        for (int i = 0; i < LampCount; ++i)
            if (changes.status & Lamps[i].bit)
                event("lamp", {{QStringLiteral("name"), QLatin1String(Lamps[i].name)},
                               {QStringLiteral("on"), state.lampOn(i)}});
    if ((changes.status & OnlineBit) && (wanted & OnlineEvents))
        event("online", {{QStringLiteral("online"), state.lampOn(0)}});
    // A second pass over the ports, so that all received lines precede any transmitted one.
    if (ports)
        for (int port = 0; port < PortCount; ++port)
            lines(state.port(port), changes.transmitted[port], port, "tx");
}
