// One direction of a port's line under its conditions (lineconditions.h): bytes go in as the
// link reads them (or the terminal transmits them), wait for the wire at its speed, meet their
// faults as they leave it, travel for the delay, and come out in pieces, in order. Time is
// the program's ticks, in milliseconds of its clock (virtual or real), given with each call,
// so a run in virtual time repeats to the byte and a test can drive it by hand.
//
// The wire: at baud B and a frame of b bits, byte n since the wire last started leaves it at
// start + n * b / B, exactly (no rounding drift, so a long transfer keeps the rate); a change
// of speed applies from the tick it is made. A byte's faults come from the seed and its
// position in this direction (linerandom.h), never from the time. Each tick's bytes leaving
// the wire travel as one flight, delayed by delay plus or minus jitter (one draw per flight),
// never overtaking the flight before; due flights are delivered as one piece, or in slices of
// at most slice bytes, one every gap.
//
// A client's end travels as a marker behind its last bytes, so its unfinished line ends only
// once they have arrived. hangup-after counts the bytes leaving the wire (lost ones too) and
// hangs up when the flight holding the last of them arrives; until then the wire stops.
#ifndef LINEDIRECTION_H
#define LINEDIRECTION_H

#include "lineconditions.h"

#include <QByteArray>
#include <QtGlobal>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>

class LineDirection
{
public:
    // A byte dropped or damaged: its position counts the bytes that left the wire in this
    // direction (from 1, since the line started or was last given a seed).
    struct Fault {
        bool lost = false;
        std::uint64_t position = 0;
        unsigned char before = 0;
        unsigned char after = 0; // damaged: with one bit flipped
        int bit = 0;             // damaged: the bit flipped, 0 the lowest
    };
    struct Counts {
        std::uint64_t bytes = 0;     // went in
        std::uint64_t delivered = 0; // came out
        std::uint64_t lost = 0;
        std::uint64_t damaged = 0;
        std::uint64_t cut = 0; // thrown away at a hang-up or when the client left
    };
    struct Handlers {
        std::function<void(const QByteArray &piece)> deliver;
        std::function<void()> end;    // a client's end marker arrived
        std::function<void()> hangup; // hangup-after's last byte arrived
        std::function<void(const Fault &)> fault;
        // A flight that arrived later than the delay alone (jitter, or a slower flight ahead).
        std::function<void(std::size_t bytes, qint64 delayMs)> delayed;
    };

    // port and direction (0 rx, 1 tx) name the streams of the random draws.
    LineDirection(int port, int direction) : port_(port), direction_(direction) {}

    void setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }

    // New conditions from now on. rearm starts hangup-after's count afresh (it also does when
    // its value changes); reseed restarts the positions of the random draws with seed.
    void setConditions(const LineDirectionConditions &conditions, std::uint64_t seed, bool rearm,
                       bool reseed, qint64 now);
    const LineDirectionConditions &conditions() const { return conditions_; }

    // Nothing on the way, not even a client's end.
    bool empty() const { return waiting_.empty() && flights_.empty(); }
    // No conditions and nothing on the way: bytes may skip the line.
    bool passesThrough() const { return !conditions_.any() && empty(); }

    void push(std::string_view bytes, qint64 now);
    // The client's end, behind the bytes pushed so far.
    void pushEnd(qint64 now);
    // Moves the line on to now: bytes onto and off the wire, due pieces delivered.
    void pump(qint64 now);
    // Throws away everything on the way (a hang-up); returns how many bytes.
    std::size_t discard();

    // Bytes waiting for the wire, and bytes anywhere on the line.
    std::size_t waitingBytes() const { return waitingBytes_; }
    std::size_t heldBytes() const { return waitingBytes_ + flightBytes_; }
    const Counts &counts() const { return counts_; }

private:
    struct Segment {
        QByteArray bytes;
        qsizetype offset = 0;
        bool end = false;
    };
    struct Flight {
        qint64 due = 0;
        qint64 delayMs = 0;
        QByteArray bytes;
        qsizetype offset = 0;
        bool end = false;
        bool hangup = false;
        bool reported = false;
    };

    // Bytes that need not wait for the wire, handed on at once; false when they must wait.
    bool passStraightOn(std::string_view bytes, qint64 now);
    void moveOntoWire(qint64 now);
    // How many bytes the wire has carried off by now and not handed on yet.
    std::uint64_t wireAllows(qint64 now) const;
    // The bytes of a segment leaving the wire, through loss and damage.
    QByteArray leaveWire(std::string_view bytes, std::size_t *taken, bool *hangup);
    void addFlight(QByteArray bytes, bool end, bool hangup, qint64 now);
    void deliverDue(qint64 now);
    void restartWire(qint64 now);

    int port_;
    int direction_;
    Handlers handlers_;
    LineDirectionConditions conditions_;
    std::uint64_t lossStream_ = 0;
    std::uint64_t damageStream_ = 0;
    std::uint64_t bitStream_ = 0;
    std::uint64_t jitterStream_ = 0;

    std::deque<Segment> waiting_;
    std::size_t waitingBytes_ = 0;
    std::deque<Flight> flights_;
    std::size_t flightBytes_ = 0;

    // The wire: bytes sent since epoch_ at the current speed; the moment it falls idle.
    qint64 epoch_ = 0;
    std::uint64_t sent_ = 0;
    qint64 freeAt_ = 0;
    bool wireStopped_ = false; // a hang-up is on its way

    std::uint64_t position_ = 0;    // bytes that left the wire, for the draws
    std::uint64_t flightIndex_ = 0; // flights made, for the jitter draws
    std::uint64_t onWire_ = 0;      // bytes counted towards hangup-after
    bool hangupArmed_ = false;
    qint64 lastDue_ = 0;
    qint64 nextSliceAt_ = 0;
    bool pumping_ = false;
    std::uint64_t generation_ = 0; // discard() makes a new one
    Counts counts_;
};

#endif // LINEDIRECTION_H
