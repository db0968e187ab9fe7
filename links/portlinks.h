// The links of the terminal's three ports to host software (a pseudo-terminal, a serial port
// or a TCP server each), and the recording of their traffic. Qt Core and Network only: the
// window program and a program without a window use it the same way.
//
//   PortLinks links(DataSendToPort);            // how texts reach the library
//   if (!links.open(options, &error)) ...       // at start; false: exit status 2
//   for (QString line : links.startLines()) ... // one line per port, for stdout
//   each refresh, after GetTerminalData:
//       links.transmitted(port, text)           // each port's non-empty snapshot text
//       links.deliverPending()                  // then once: host lines to the library
//   links.received(port, text)                  // a text the program itself handed the
//                                               // library (a field's OK button)
//
// Walk of a host line: the link's descriptor is readable -> the link reads the bytes ->
// HostFramer cuts them into texts -> the port's pending queue -> handed to the library at
// once while the refresh's budget lasts, the rest by deliverPending() after the next
// snapshot: no more per refresh than one snapshot can carry back (DeliveryBudget) -> the
// library answers -> the next snapshot -> transmitted() -> the recording and the link's out
// queue -> the client. While a port's pending queue holds more than HostQueue::PendingLimit
// bytes its descriptor is not read, so a fast host waits in the system's buffers, not in our
// memory. A client that leaves mid-line ends its line (every kind of link alike): its last
// bytes are read even while the link is paused, and past the queue's hard limit (512 KiB)
// whole lines are dropped and counted on stderr and in the recording.
//
// What the terminal transmits reaches a connected client whole and in order, through a queue
// of up to 8 MiB per port; past it, a loss notice goes to stderr and the recording. While no
// client is connected nothing is kept for a later one. NUL bytes from a host are dropped and
// counted on stderr (at most once a second per port).
//
// A port's line may have conditions (lineconditions.h: speed, delay, slices, lost and damaged
// bytes, a hang-up): then each direction's bytes pass through a LineDirection between the
// link and the framing (host to terminal) or between the framing and the link (terminal to
// host), moved on at every refresh (deliverPending) by the line clock. While the line holds
// LineWaitLimit bytes for the wire from the host (or LineHeldLimit in all), the link is not
// read, so a fast host is slowed by the system's buffers as by a real line; what the line
// holds for a client counts in the 8 MiB of its out queue. Every injected fault, delay and
// hang-up is marked in the recording; the counts are printed at the end.
#ifndef PORTLINKS_H
#define PORTLINKS_H

#include "linedirection.h"
#include "linkfolder.h"
#include "options.h"
#include "recording.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class PortLink;

class PortLinks : public QObject
{
    Q_OBJECT

public:
    // Hands one text to the library as received on a port (the program passes
    // DataSendToPort).
    using Deliver = std::function<void(std::int32_t port, const char *text)>;

    explicit PortLinks(Deliver deliver, QObject *parent = nullptr);
    ~PortLinks() override;

    // Opens the links and the recording, at start. False with *error set (one line, naming
    // the option) when one cannot be opened; the program then exits with status 2. A serial
    // device that is missing is not an error: it is reported and tried again every second.
    bool open(const LinkOptions &options, QString *error);

    // Where a port's link is, such as "/dev/pts/4 (linked as
    // /run/user/1000/tavrik-terminal/com1)"; empty for no link.
    QString describe(int port) const;
    // One line per port for stdout at start: "Com1: /dev/pts/4 (linked as ...)".
    QStringList startLines() const;

    // The recording's clock (Recording::setClock).
    void setRecordingClock(std::function<qint64()> clock) { recording_.setClock(std::move(clock)); }
    // The instance folder the links are named in, taken now if no link took it (for the
    // control socket beside them); null without XDG_RUNTIME_DIR or when it cannot be made.
    LinkFolder *instanceFolder(QString *error);

    // Whether a client is connected to the port's link now.
    bool clientConnected(int port) const;

    // Bytes of host texts waiting for the library on a port.
    std::size_t waitingBytes(int port) const;

    // The line's conditions (lineconditions.h): what is set on a port's line now, and its
    // counts since the program started.
    struct LineState {
        LineConditions conditions; // with the seed in use
        LineDirection::Counts rx;
        LineDirection::Counts tx;
        std::uint64_t hangups = 0;
        std::size_t rxHeld = 0; // bytes on the line now
        std::size_t txHeld = 0;
    };
    // The bytes from the host the line holds for the wire, and in all, before the link stops
    // being read.
    static constexpr std::size_t LineWaitLimit = 4 * 1024;
    static constexpr std::size_t LineHeldLimit = 1024 * 1024;

    // Sets a port's line conditions: all of them (the others cleared, the counts of
    // hangup-after and the time of hangup-at starting now), or as a change of some of them
    // (conditions is then the current ones with the change applied; a count or time that did
    // not change runs on). A seed given restarts the draws; without one the link's stays.
    // False with *error set for a port without a link; nothing is changed then.
    enum class LineChange { Set, Change };
    bool setLine(int port, const LineConditions &conditions, LineChange how, QString *error);
    LineState line(int port) const;
    // Hangs the port's line up now: what is on it is lost and the client dropped (a TCP
    // client closed, a serial port closed and opened again a second later, a pseudo-terminal
    // closed and a new one made at the same stable path). cause says why, for the notice.
    // False with *error set for a port without a link.
    bool hangUp(int port, const QString &cause, QString *error = nullptr);
    // Milliseconds of the clock the lines keep: the refreshes' own (virtual time), or by
    // default the system's monotonic clock.
    void setLineClock(std::function<qint64()> clock) { lineClock_ = std::move(clock); }
    // For a program that leaves out refreshes while nothing is due: called when a host's
    // bytes enter a line between refreshes; lineDueIn() says, after a refresh, how soon the
    // lines need the next one (0: bytes are on their way), null when they need none.
    void setWake(std::function<void()> wake) { wake_ = std::move(wake); }
    std::optional<qint64> lineDueIn() const;

    // A text the program itself handed the library on a port: recorded.
    void received(int port, std::string_view text);
    // What the terminal transmitted on a port in one snapshot (a non-empty buffer): to the
    // recording and to the link's client, a line each.
    void transmitted(int port, std::string_view text);
    // Once per refresh, after the snapshot's transmitted(): starts the next refresh's budget
    // and hands queued host texts to the library, no more than it can answer in the next
    // snapshot. Texts arriving before the next snapshot go at once while the budget lasts.
    void deliverPending();
    // Held while a debugger has the terminal's application stopped: nothing is handed to the
    // library; host texts wait in their queues (the links stop reading past their limit),
    // and go on at the next refresh once let go.
    void setHeld(bool held) { held_ = held; }

private:
    struct Port;

    void bytesArrived(int port, std::string_view bytes);
    // Bytes from the host past the line, or straight from the link without one.
    void arrived(int port, std::string_view bytes);
    // The client's unfinished line ends (it left, or the line hung up).
    void endOfClient(int port);
    void applyLine(int port, const LineConditions &conditions, bool fresh);
    void pumpLine(int port, qint64 now);
    void recordLine(int port, const QString &text);
    void printLineCounts();
    qint64 lineNow() const;
    void deliverWithinBudget(int port);
    void followQueue(int port);
    void clientGone(int port);
    void reportCounts();

    Deliver deliver_;
    std::array<std::unique_ptr<Port>, LinkPortCount> ports_;
    LinkFolder folder_;
    Recording recording_;
    QTimer reportTimer_;
    std::function<qint64()> lineClock_;
    std::function<void()> wake_;
    bool backlog_ = false; // the last snapshot showed the library's backlog
    bool held_ = false;
};

#endif // PORTLINKS_H
