/*
 * Carries one direction's bytes from push to the deliver handler, on a millisecond clock passed in
 * as now. Bytes wait in waiting_ until the speed lets them onto the wire, leaveWire applies loss,
 * damage and the hang-up count, addFlight gives them a due time, and deliverDue hands out what is
 * due. An end marker takes the same path and so stays behind the bytes pushed before it. No timer
 * runs here: held bytes move on only when pump runs again with a later now.
 */
#include "linedirection.h"

#include "linerandom.h"

#include <algorithm>
#include <limits>

// rearm restarts the hang-up count and reseed the random positions; without them a change in
// mid-run leaves both going on. Bytes already in flight keep their due time.
void LineDirection::setConditions(const LineDirectionConditions &conditions, std::uint64_t seed,
                                  bool rearm, bool reseed, qint64 now)
{
    const LineDirectionConditions before = conditions_;
    // Moved on at the old speed up to now, so that the new one applies from this tick.
    if (!pumping_)
        moveOntoWire(now);
    conditions_ = conditions;
    using LineRandom::Purpose;
    lossStream_ = LineRandom::stream(seed, port_, direction_, Purpose::Loss);
    damageStream_ = LineRandom::stream(seed, port_, direction_, Purpose::Damage);
    bitStream_ = LineRandom::stream(seed, port_, direction_, Purpose::Bit);
    jitterStream_ = LineRandom::stream(seed, port_, direction_, Purpose::Jitter);
    if (reseed) {
        position_ = 0;
        flightIndex_ = 0;
    }
    // A changed limit counts from here: going from 100 to 150 after 80 bytes allows 150 more.
    if (rearm || conditions.hangupAfter != before.hangupAfter) {
        onWire_ = 0;
        hangupArmed_ = conditions.hangupAfter > 0;
    }
    // wireAllows applies the current speed to all the time since epoch_, so without a new epoch
    // the time spent at the old speed would count again at the new one.
    if (conditions.baud != before.baud || conditions.frame != before.frame)
        restartWire(now);
    if (conditions.slice != before.slice || conditions.gapMs != before.gapMs)
        nextSliceAt_ = std::min(nextSliceAt_, now);
}

void LineDirection::restartWire(qint64 now)
{
    epoch_ = now;
    sent_ = 0;
    freeAt_ = now;
}

void LineDirection::push(std::string_view bytes, qint64 now)
{
    if (bytes.empty() || passStraightOn(bytes, now))
        return;
    counts_.bytes += bytes.size();
    // Idle time earns no credit: at 9600 baud and 8N1, a second of it under the old epoch would
    // let 960 bytes through at once. Before freeAt_ the last byte is still going out, so the count
    // continues.
    if (waiting_.empty() && now >= freeAt_)
        restartWire(now);
    // Small pushes join the last segment while none of it has left. An end marker is never
    // extended, or bytes pushed after the end would come before it.
    if (!waiting_.empty() && !waiting_.back().end && waiting_.back().offset == 0 &&
        waiting_.back().bytes.size() < 64 * 1024)
        waiting_.back().bytes.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
    else
        waiting_.push_back(
            Segment{QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())), 0, false});
    waitingBytes_ += bytes.size();
    pump(now);
}

// False means that the bytes must queue. Only the wait for the wire is skipped here; faults, delay
// and slices still apply, and what a hang-up cuts off is left in waiting_.
bool LineDirection::passStraightOn(std::string_view bytes, qint64 now)
{
    // An idle wire without a speed: the bytes leave it now, as they came, without waiting in
    // a segment first.
    if (pumping_ || wireStopped_ || conditions_.baud > 0 || !waiting_.empty())
        return false;
    counts_.bytes += bytes.size();
    pumping_ = true;
    std::size_t taken = 0;
    bool hangup = false;
    QByteArray out = leaveWire(bytes, &taken, &hangup);
    addFlight(std::move(out), false, hangup, now);
    if (hangup)
        wireStopped_ = true;
    if (taken < bytes.size()) {
        const std::string_view rest = bytes.substr(taken);
        waiting_.push_back(
            Segment{QByteArray(rest.data(), static_cast<qsizetype>(rest.size())), 0, false});
        waitingBytes_ += rest.size();
    }
    deliverDue(now);
    pumping_ = false;
    return true;
}

void LineDirection::pushEnd(qint64 now)
{
    waiting_.push_back(Segment{QByteArray(), 0, true});
    pump(now);
}

void LineDirection::pump(qint64 now)
{
    // A handler that pushes (a link read again once its reading resumes) leaves its bytes for
    // the next tick: never a second pump inside this one.
    if (pumping_)
        return;
    pumping_ = true;
    moveOntoWire(now);
    deliverDue(now);
    pumping_ = false;
}

// Counting from epoch_ rather than from the last tick keeps fractions of a byte. At 9600 baud and
// 8N1, 20 half bits per byte, 10 ms carry 192 half bits or 9 bytes, and 20 ms carry 384 or 19, not
// 18.
std::uint64_t LineDirection::wireAllows(qint64 now) const
{
    if (conditions_.baud <= 0)
        return std::numeric_limits<std::uint64_t>::max();
    if (now <= epoch_)
        return 0;
    const std::uint64_t halfBits = static_cast<std::uint64_t>(now - epoch_) * 2 *
                                   static_cast<std::uint64_t>(conditions_.baud) / 1000;
    const std::uint64_t carried =
        halfBits / static_cast<std::uint64_t>(conditions_.frame.halfBits());
    return carried > sent_ ? carried - sent_ : 0;
}

void LineDirection::moveOntoWire(qint64 now)
{
    while (!waiting_.empty() && !wireStopped_) {
        Segment &front = waiting_.front();
        if (front.end) {
            waiting_.pop_front();
            addFlight(QByteArray(), true, false, now);
            continue;
        }
        const std::uint64_t allowed = wireAllows(now);
        if (allowed == 0)
            break;
        const std::size_t rest = static_cast<std::size_t>(front.bytes.size() - front.offset);
        const std::size_t offered =
            static_cast<std::size_t>(std::min<std::uint64_t>(allowed, rest));
        std::size_t taken = 0;
        bool hangup = false;
        QByteArray out = leaveWire(
            std::string_view(front.bytes.constData() + front.offset, offered), &taken, &hangup);
        sent_ += taken;
        waitingBytes_ -= taken;
        front.offset += static_cast<qsizetype>(taken);
        if (front.offset == front.bytes.size())
            waiting_.pop_front();
        addFlight(std::move(out), false, hangup, now);
        if (hangup)
            wireStopped_ = true;
    }
    // The moment the wire's last byte is done: a byte pushed before then waits for it.
    if (waiting_.empty() && conditions_.baud > 0) {
        // Rounded up: 10 bytes at 9600 baud and 8N1 take 10.4 ms, so freeAt_ is 11 ms after
        // epoch_. Rounding down would call the wire free while the last byte is still on it.
        const std::uint64_t busyMs =
            (sent_ * static_cast<std::uint64_t>(conditions_.frame.halfBits()) * 1000 +
             2 * static_cast<std::uint64_t>(conditions_.baud) - 1) /
            (2 * static_cast<std::uint64_t>(conditions_.baud));
        freeAt_ = epoch_ + static_cast<qint64>(busyMs);
    }
}

QByteArray LineDirection::leaveWire(std::string_view bytes, std::size_t *taken, bool *hangup)
{
    // Without faults the bytes leave as they are, up to a hang-up's last one.
    if (conditions_.loss <= 0 && conditions_.damage <= 0) {
        std::size_t n = bytes.size();
        if (hangupArmed_) {
            // While armed, onWire_ is below hangupAfter, so the difference can't wrap. With a
            // limit of 10, 6 gone and 8 offered, 4 bytes go out and the line hangs up.
            const auto left = static_cast<std::uint64_t>(conditions_.hangupAfter) - onWire_;
            if (left <= n) {
                n = static_cast<std::size_t>(left);
                hangupArmed_ = false;
                *hangup = true;
            }
            onWire_ += n;
        }
        // Advanced without faults too, so that positions are right when loss or damage is switched
        // on later.
        position_ += n;
        *taken = n;
        return QByteArray(bytes.data(), static_cast<qsizetype>(n));
    }
    QByteArray out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    const bool lossy = conditions_.loss > 0;
    const bool damaging = conditions_.damage > 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        ++i;
        const std::uint64_t position = ++position_;
        if (lossy && LineRandom::uniform(lossStream_, position) < conditions_.loss) {
            ++counts_.lost;
            if (handlers_.fault)
                handlers_.fault(Fault{true, position, byte, byte, 0});
        } else if (damaging && LineRandom::uniform(damageStream_, position) < conditions_.damage) {
            // The low three bits pick bit 0 to 7; with bit 1, 0x41 becomes 0x43.
            const int bit = static_cast<int>(LineRandom::draw(bitStream_, position) & 7);
            const auto after = static_cast<unsigned char>(byte ^ (1u << bit));
            ++counts_.damaged;
            if (handlers_.fault)
                handlers_.fault(Fault{false, position, byte, after, bit});
            out.append(static_cast<char>(after));
        } else {
            out.append(static_cast<char>(byte));
        }
        // Lost bytes count towards the hang-up as well.
        if (hangupArmed_ && ++onWire_ >= static_cast<std::uint64_t>(conditions_.hangupAfter)) {
            hangupArmed_ = false;
            *hangup = true;
            break;
        }
    }
    *taken = i;
    return out;
}

void LineDirection::addFlight(QByteArray bytes, bool end, bool hangup, qint64 now)
{
    if (bytes.isEmpty() && !end && !hangup)
        return;
    qint64 delay = conditions_.delayMs;
    if (conditions_.jitterMs > 0) {
        // Delay 50 with jitter 10 gives 40 to 60, a span of 21 values; delay 5 with jitter 10
        // stops at 0 and gives 0 to 15.
        const qint64 low = std::max<qint64>(0, delay - conditions_.jitterMs);
        const qint64 high = delay + conditions_.jitterMs;
        const std::uint64_t span = static_cast<std::uint64_t>(high - low + 1);
        delay = low + static_cast<qint64>(LineRandom::draw(jitterStream_, flightIndex_++) % span);
    }
    // In order: a flight never arrives before the one ahead of it.
    const qint64 due = std::max(now + delay, lastDue_);
    // After a flight due at 160, one that drew 145 is due at 160 as well.
    lastDue_ = due;
    flightBytes_ += static_cast<std::size_t>(bytes.size());
    // One flight per tick and due time: its mark then tells each of its bytes' delay.
    if (!flights_.empty() && flights_.back().due == due && flights_.back().delayMs == due - now &&
        !flights_.back().end && !flights_.back().hangup && !flights_.back().reported && !end &&
        !hangup) {
        flights_.back().bytes.append(bytes);
        return;
    }
    flights_.push_back(Flight{due, due - now, std::move(bytes), 0, end, hangup, false});
}

// Gathers due flights into one piece, limited to a slice if set, and flushes it before an end or
// hang-up to keep their order. With slice=4 and gap=10ms, 10 bytes due at 100 leave as 4 at 100, 4
// at 110 and 2 at 120, if pumped then.
void LineDirection::deliverDue(qint64 now)
{
    // discard raises generation_, so a difference later on means that a handler emptied the queues
    // during this call.
    const std::uint64_t generation = generation_;
    const std::size_t limit = conditions_.slice > 0 ? static_cast<std::size_t>(conditions_.slice)
                                                    : std::numeric_limits<std::size_t>::max();
    bool sliceAllowed = conditions_.slice <= 0 || now >= nextSliceAt_;
    QByteArray piece;
    const auto flush = [&] {
        if (piece.isEmpty())
            return;
        counts_.delivered += static_cast<std::uint64_t>(piece.size());
        if (conditions_.slice > 0) {
            nextSliceAt_ = now + conditions_.gapMs;
            sliceAllowed = false;
        }
        const QByteArray out = std::exchange(piece, QByteArray());
        if (handlers_.deliver)
            handlers_.deliver(out);
    };
    while (!flights_.empty() && flights_.front().due <= now && generation == generation_) {
        Flight &f = flights_.front();
        const auto rest = static_cast<std::size_t>(f.bytes.size() - f.offset);
        if (rest > 0) {
            // Stopping here, not skipping ahead, keeps a later end or hang-up behind bytes that
            // still wait for their slice.
            if (!sliceAllowed || static_cast<std::size_t>(piece.size()) >= limit)
                break;
            // Told once per flight, before its first byte leaves, and only if its delay differs
            // from the one now set, as through jitter or the order rule.
            if (!f.reported) {
                f.reported = true;
                if (f.delayMs != conditions_.delayMs && handlers_.delayed)
                    handlers_.delayed(rest, f.delayMs);
            }
            const std::size_t take = std::min(rest, limit - static_cast<std::size_t>(piece.size()));
            if (piece.isEmpty() && f.offset == 0 && take == rest)
                piece = std::move(f.bytes); // the whole flight, not copied
            else
                piece.append(f.bytes.constData() + f.offset, static_cast<qsizetype>(take));
            flightBytes_ -= take;
            if (take < rest) {
                f.offset += static_cast<qsizetype>(take);
                continue; // the piece is full
            }
        }
        const bool end = f.end;
        const bool hangup = f.hangup;
        flights_.pop_front();
        if (!end && !hangup)
            continue;
        flush();
        if (generation != generation_)
            return;
        if (end && handlers_.end)
            handlers_.end();
        if (hangup) {
            if (handlers_.hangup)
                handlers_.hangup();
            return;
        }
    }
    if (generation == generation_)
        flush();
}

// The held bytes are counted before the queues are emptied. With freeAt_ at 0 the next push starts
// a fresh wire count, but a hang-up that has fired stays disarmed until setConditions arms it
// again.
std::size_t LineDirection::discard()
{
    const std::size_t bytes = heldBytes();
    counts_.cut += bytes;
    waiting_.clear();
    flights_.clear();
    waitingBytes_ = 0;
    flightBytes_ = 0;
    wireStopped_ = false;
    freeAt_ = 0;
    ++generation_;
    return bytes;
}
