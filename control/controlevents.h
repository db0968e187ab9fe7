// The control link's events: the kinds a client subscribes to, and the events one snapshot's
// changes (TerminalState::changes()) make, in the order they are sent.
#ifndef CONTROLEVENTS_H
#define CONTROLEVENTS_H

#include <QJsonObject>
#include <QString>
#include <functional>
#include <iterator>

class TerminalState;

// The event kinds, each a bit of a subscription in this order.
inline constexpr const char *EventKinds[] = {"lamp", "display", "cursor", "port", "online"};
inline constexpr int EventKindCount = static_cast<int>(std::size(EventKinds));
inline constexpr int AllEvents = (1 << EventKindCount) - 1;
enum EventBit : int {
    LampEvents = 1 << 0,
    DisplayEvents = 1 << 1,
    CursorEvents = 1 << 2,
    PortEvents = 1 << 3,
    OnlineEvents = 1 << 4,
};

// A kind's bit; 0 for a name that is none.
int eventBit(const QString &kind);

// The events of the last snapshot of the kinds in wanted (bits), in order: the lines each
// port received, the display lines, the cursor, the lamps, online, the lines each port
// transmitted. event gets each one's kind and fields (without event, tick and time).
void snapshotEvents(const TerminalState &state, int wanted,
                    const std::function<void(const char *kind, QJsonObject fields)> &event);

#endif // CONTROLEVENTS_H
