// How bytes cross a port link, the same for every kind of link.
//
// Host to terminal (HostFramer): CR, LF or CR LF ends a line; each non-empty line is one text
// for the terminal, without its line end. In raw mode every chunk read is one text as it is.
// NUL bytes cannot pass the library's text interface: they are dropped and counted. A line
// that grows past MaxLine bytes without a line end is passed on in MaxLine pieces.
//
// Terminal to host (frameTransmitted): each line the port's log shows is written as its
// bytes followed by CR LF.
//
// OutQueue: what waits for a slow client, up to a byte limit; past it whole texts are dropped
// and counted, never silently.
//
// HostQueue: one port's host texts on their way to the library: framed, queued, handed on
// within each refresh's budget, and the link's reading paused while too much waits; past a
// hard limit whole texts are dropped and counted.
#ifndef LINKFRAMING_H
#define LINKFRAMING_H

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <utility>

class HostFramer
{
public:
    static constexpr std::size_t MaxLine = 64 * 1024;

    explicit HostFramer(bool raw = false) : raw_(raw) {}

    // Takes bytes as they arrived and appends each text they complete to out.
    void feed(std::string_view bytes, std::deque<QByteArray> &out);

    // NUL bytes dropped since the last call (and resets the count).
    std::uint64_t takeDroppedNuls();

    // Bytes of an unfinished line held back.
    std::size_t partialSize() const { return static_cast<std::size_t>(partial_.size()); }

    // Forgets an unfinished line (a client went away).
    void reset() { partial_.clear(); }

private:
    bool raw_;
    QByteArray partial_;
    std::uint64_t droppedNuls_ = 0;
};

// The bytes a link sends for what the terminal transmitted on a port in one snapshot: each
// line of it (as its log shows it) followed by CR LF. Empty for an empty text.
QByteArray frameTransmitted(std::string_view text);

// Texts and bytes a queue dropped.
struct TextLoss {
    std::uint64_t texts = 0;
    std::uint64_t bytes = 0;
};

// Whether a message of adding bytes may join waiting bytes under a queue's limit: the message
// being added counts, so one that would cross the limit is the first one dropped.
inline bool fitsUnderLimit(std::size_t waiting, std::size_t adding, std::size_t limit)
{
    return waiting + adding <= limit;
}

// Bytes waiting for a client, in order, whole texts only.
class OutQueue
{
public:
    static constexpr std::size_t DefaultLimit = 8 * 1024 * 1024;

    explicit OutQueue(std::size_t limit = DefaultLimit) : limit_(limit) {}

    // Queues bytes unless they would take the queue past its limit; then they are dropped
    // and counted, and false is returned.
    bool push(const QByteArray &bytes);

    // The bytes at the front (maybe only part of what is queued).
    std::string_view front() const;
    // Removes n bytes from the front (n at most front().size()).
    void pop(std::size_t n);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear();

    // Texts and bytes dropped since the last call (and resets the counts).
    using Loss = TextLoss;
    Loss takeLoss();

private:
    std::size_t limit_;
    std::deque<QByteArray> chunks_;
    std::size_t offset_ = 0; // bytes of the front chunk already taken
    std::size_t size_ = 0;
    Loss lost_;
};

// Up to how many bytes of host lines a port hands the library in one refresh, so that what
// the terminal answers fits one snapshot of 2047 bytes: every line counts its length and the
// two bytes of the CR LF that separates its answer in the snapshot. A line longer than the
// whole budget goes alone, at the start of a refresh.
inline constexpr std::size_t DeliveryBudget = 1919;
// A snapshot longer than DeliveryBudget shows that the library holds a backlog: then no
// port is handed anything in that refresh.
bool snapshotShowsBacklog(std::size_t transmittedBytes);

// How many of the queued texts fit what is left of one refresh's budget, used bytes of it
// being spent already.
std::size_t textsForOneRefresh(const std::deque<QByteArray> &texts, std::size_t used = 0);
// What a text costs of the budget.
inline std::size_t deliveryCost(const QByteArray &text)
{
    return static_cast<std::size_t>(text.size()) + 2;
}

// One port's host texts between its link and the library.
class HostQueue
{
public:
    // Bytes of texts that may wait before the link stops being read; it is read again once
    // less than half of it waits. (An unfinished line is bounded by HostFramer::MaxLine.) (A
    // queue may be given another limit, as the fuzzer does to reach it quickly.)
    static constexpr std::size_t PendingLimit = 128 * 1024;
    // The most bytes of texts that ever wait, as a multiple of the pause limit. A link being
    // read stops below it (the pause limit, one read and one unfinished line); only the last
    // bytes of departing clients, read even while the link is paused so that their lines are
    // never glued to the next client's, can reach it. A text that would take the waiting
    // texts past it is dropped whole and counted.
    static constexpr std::size_t HardLimitFactor = 4;

    using Deliver = std::function<void(const QByteArray &text)>;

    explicit HostQueue(bool raw = false, std::size_t pendingLimit = PendingLimit)
        : framer_(raw), limit_(pendingLimit), hardLimit_(HardLimitFactor * pendingLimit)
    {
    }

    // Bytes read from the client.
    void arrived(std::string_view bytes);
    // The client went away: its unfinished line is a line all the same, never glued to the
    // next client's first line.
    void clientGone();
    // A new refresh: the whole budget is there again.
    void newRefresh() { budgetUsed_ = 0; }
    // Hands on, in order, the texts that fit what is left of this refresh's budget.
    void deliver(const Deliver &deliver);

    // Whether the link should be read now.
    bool reading() const { return !paused_; }
    // Bytes of texts waiting (line ends not counted).
    std::size_t pendingBytes() const { return pendingBytes_; }
    std::size_t pendingTexts() const { return pending_.size(); }
    std::size_t partialSize() const { return framer_.partialSize(); }
    // NUL bytes dropped since the last call (and resets the count).
    std::uint64_t takeDroppedNuls() { return framer_.takeDroppedNuls(); }
    // The most bytes of texts that wait: HardLimitFactor times the pause limit.
    std::size_t hardLimit() const { return hardLimit_; }
    // Texts and bytes dropped at the hard limit since the last call (and resets the counts).
    TextLoss takeLoss() { return std::exchange(lost_, TextLoss{}); }

private:
    void frame(std::string_view bytes);
    void updateReading();

    HostFramer framer_;
    std::deque<QByteArray> pending_;
    std::size_t pendingBytes_ = 0;
    std::size_t budgetUsed_ = 0; // of DeliveryBudget, in this refresh
    std::size_t limit_;
    std::size_t hardLimit_;
    bool paused_ = false;
    TextLoss lost_;
};

#endif // LINKFRAMING_H
