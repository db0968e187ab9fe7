// The conditions of a port's line, as a host would meet them on a real one: its speed and
// frame format, a delay with jitter, delivery in slices, lost and damaged bytes, and a
// hang-up after so many bytes or at a moment. Each direction has its own: rx is what the
// terminal receives (host to terminal), tx what it transmits (terminal to host).
//
// Written as items NAME=VALUE, after a LINK (--com1 tcp:5000,baud=9600,delay=50ms) or one per
// key of a control request's or a scenario step's mapping; a NAME without a prefix sets both
// directions, rx.NAME or tx.NAME one of them:
//
//   baud=N          bits per second, 1 to MaxBaud; each byte takes frame's bits of it
//   frame=8N1       data bits 5-8, parity N, E, O, M or S, stop bits 1, 1.5 or 2
//   delay=D         each piece arrives D after it left the wire (0 to MaxDelay)
//   jitter=D        plus or minus up to D, drawn per piece; pieces never overtake each other
//   slice=N         pieces of at most N bytes (1 to MaxSlice), one every gap
//   gap=D           the time between two slices (1 ms, one tick, unless given)
//   loss=P          each byte dropped with probability P (0 to 1)
//   damage=P        each byte kept gets one bit flipped with probability P (0 to 1)
//   hangup-after=N  the line hangs up once N bytes went along it in that direction
//   hangup-at=D     the line hangs up D after the conditions were set (the link's own)
//   seed=N          where the random faults come from (the link's own; chosen unless given)
//
// Durations are a number with ms, s or m (50ms, 1.5s); 0 may stand alone.
#ifndef LINECONDITIONS_H
#define LINECONDITIONS_H

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

// The bits one byte takes on the wire: a start bit, the data bits, the parity bit if any, the
// stop bits. Counted in half bits, for 1.5 stop bits.
struct LineFrame {
    int dataBits = 8;
    char parity = 'N';  // N E O M S
    int stopHalves = 2; // 2: one stop bit, 3: one and a half, 4: two

    int halfBits() const { return 2 * (1 + dataBits + (parity == 'N' ? 0 : 1)) + stopHalves; }
    QString text() const;
    bool operator==(const LineFrame &) const = default;
};

// One direction's conditions; every value at its default means none.
struct LineDirectionConditions {
    std::int32_t baud = 0; // 0: as fast as the link goes
    LineFrame frame;
    std::int32_t delayMs = 0;
    std::int32_t jitterMs = 0;
    std::int32_t slice = 0; // 0: not sliced
    std::int32_t gapMs = 1;
    double loss = 0;
    double damage = 0;
    std::int64_t hangupAfter = 0; // 0: never

    // Whether anything differs from a plain link.
    bool any() const { return *this != LineDirectionConditions{}; }
    // Whether random draws are needed: loss, damage or jitter.
    bool random() const { return loss > 0 || damage > 0 || jitterMs > 0; }
    bool operator==(const LineDirectionConditions &) const = default;
};

struct LineConditions {
    LineDirectionConditions rx;   // host to terminal
    LineDirectionConditions tx;   // terminal to host
    std::int64_t hangupAtMs = -1; // -1: never
    std::optional<std::uint64_t> seed;

    bool any() const { return rx.any() || tx.any() || hangupAtMs >= 0; }
    bool random() const { return rx.random() || tx.random(); }
    bool operator==(const LineConditions &) const = default;
};

inline constexpr std::int32_t MaxBaud = 4000000;
inline constexpr std::int32_t MaxLineDelayMs = 60000;
inline constexpr std::int32_t MaxSlice = 65536;
inline constexpr std::int64_t MaxHangupAfter = 1000000000000000; // 10^15 bytes
inline constexpr std::int64_t MaxHangupAtMs = 24 * 3600 * 1000;  // a day

// The condition names, in the order the text and messages list them.
QStringList lineConditionNames();
// Every name an item may have: each condition's, and rx.NAME and tx.NAME for those of a
// direction.
QStringList lineConditionKeys();

// Applies items ("NAME=VALUE" each) over base, in order. Null with *error set (one line, naming
// the item) when one is not a known condition, its value is out of range, or the same item is
// given twice; nothing is applied then.
std::optional<LineConditions> parseLineConditions(const QStringList &items,
                                                  const LineConditions &base, QString *error);
inline std::optional<LineConditions> parseLineConditions(const QStringList &items, QString *error)
{
    return parseLineConditions(items, LineConditions{}, error);
}

// Whether an item of a LINK's comma list is meant as a condition (NAME=...), so that a serial
// device's name may still hold commas.
bool looksLikeLineCondition(const QString &item);

// The items parseLineConditions reads back into the same conditions, shortest first: a value
// both directions share without a prefix; with the seed when includeSeed.
QStringList lineConditionItems(const LineConditions &conditions, bool includeSeed = true);
// The items joined by commas; empty for none.
QString lineConditionsText(const LineConditions &conditions, bool includeSeed = true);

#endif // LINECONDITIONS_H
