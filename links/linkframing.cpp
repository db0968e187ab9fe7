/*
 * Cuts the bytes a client writes into texts, holds them until a refresh's budget lets them go, and
 * queues the bytes going the other way. HostQueue passes arriving bytes through its framer, drops
 * texts past the hard limit and delivers the rest in order, deciding after each step whether the
 * link is to be read. OutQueue works apart from it: whole texts go in, and front and pop take them
 * out in steps of any size.
 */
#include "linkframing.h"

#include "loglines.h"

#include <algorithm>
#include <utility>

void HostFramer::feed(std::string_view bytes, std::deque<QByteArray> &out)
{
    if (raw_) {
        QByteArray text;
        text.reserve(static_cast<qsizetype>(bytes.size()));
        for (char c : bytes) {
            if (c == '\0')
                ++droppedNuls_;
            else
                text.append(c);
        }
        if (!text.isEmpty())
            out.push_back(std::move(text));
        return;
    }
    const auto ordinary = [](char c) { return c != '\r' && c != '\n' && c != '\0'; };
    for (std::size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            // Empty lines (and so the LF of a CR LF) give nothing.
            if (!partial_.isEmpty())
                out.push_back(std::exchange(partial_, QByteArray()));
            ++i;
            continue;
        }
        // A NUL does not end the line: "ab", NUL, "cd" gives "abcd".
        if (c == '\0') {
            ++droppedNuls_;
            ++i;
            continue;
        }
        // A run of ordinary bytes at once, up to what the line may still take.
        const std::size_t room = MaxLine - static_cast<std::size_t>(partial_.size());
        // partial_ is always shorter than MaxLine here, so room is at least 1 and each pass moves
        // on.
        std::size_t end = i;
        while (end < bytes.size() && end - i < room && ordinary(bytes[end]))
            ++end;
        partial_.append(bytes.data() + i, static_cast<qsizetype>(end - i));
        i = end;
        // A full line goes out without waiting for its end, so MaxLine + 5 bytes give two texts. A
        // CR or LF right after a full one finds partial_ empty and adds nothing.
        if (static_cast<std::size_t>(partial_.size()) == MaxLine)
            out.push_back(std::exchange(partial_, QByteArray()));
    }
}

std::uint64_t HostFramer::takeDroppedNuls()
{
    return std::exchange(droppedNuls_, 0);
}

QByteArray frameTransmitted(std::string_view text)
{
    QByteArray bytes;
    if (text.empty())
        return bytes;
    bytes.reserve(static_cast<qsizetype>(text.size() + 2));
    forEachLogLine(text, [&](std::string_view line, std::size_t) {
        bytes.append(line.data(), static_cast<qsizetype>(line.size()));
        bytes.append("\r\n", 2);
    });
    return bytes;
}

// A text is queued whole or dropped whole and counted. Empty ones are never stored, so an empty
// front() means an empty queue.
bool OutQueue::push(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return true;
    const auto n = static_cast<std::size_t>(bytes.size());
    if (!fitsUnderLimit(size_, n, limit_)) {
        ++lost_.texts;
        lost_.bytes += n;
        return false;
    }
    chunks_.push_back(bytes);
    size_ += n;
    return true;
}

// The view points into the first chunk and must not be used once pop or clear has removed it.
std::string_view OutQueue::front() const
{
    if (chunks_.empty())
        return {};
    const QByteArray &chunk = chunks_.front();
    return std::string_view(chunk.constData(), static_cast<std::size_t>(chunk.size()))
        .substr(offset_);
}

// With chunks of 5 and 4 bytes, pop(7) removes the first and leaves offset_ 2 and size_ 2.
void OutQueue::pop(std::size_t n)
{
    while (n > 0 && !chunks_.empty()) {
        const std::size_t rest = static_cast<std::size_t>(chunks_.front().size()) - offset_;
        const std::size_t taken = std::min(n, rest);
        offset_ += taken;
        size_ -= taken;
        n -= taken;
        if (offset_ == static_cast<std::size_t>(chunks_.front().size())) {
            chunks_.pop_front();
            offset_ = 0;
        }
    }
}

// lost_ stays, so takeLoss still reports earlier drops.
void OutQueue::clear()
{
    chunks_.clear();
    offset_ = 0;
    size_ = 0;
}

OutQueue::Loss OutQueue::takeLoss()
{
    return std::exchange(lost_, Loss{});
}

bool snapshotShowsBacklog(std::size_t transmittedBytes)
{
    return transmittedBytes > DeliveryBudget;
}

std::size_t textsForOneRefresh(const std::deque<QByteArray> &texts, std::size_t used)
{
    std::size_t count = 0;
    for (const QByteArray &text : texts) {
        const std::size_t cost = deliveryCost(text);
        // Only a refresh with nothing spent yet takes a text longer than the budget.
        if (used + cost > DeliveryBudget && used > 0)
            break;
        used += cost;
        ++count;
        if (used >= DeliveryBudget)
            break;
    }
    return count;
}

void HostQueue::frame(std::string_view bytes)
{
    std::deque<QByteArray> texts;
    framer_.feed(bytes, texts);
    for (QByteArray &text : texts) {
        const auto n = static_cast<std::size_t>(text.size());
        // pendingBytes_ grows within the loop, so a shorter text may still fit after a longer one
        // was dropped.
        if (!fitsUnderLimit(pendingBytes_, n, hardLimit_)) {
            ++lost_.texts;
            lost_.bytes += n;
            continue;
        }
        pendingBytes_ += n;
        pending_.push_back(std::move(text));
    }
}

void HostQueue::arrived(std::string_view bytes)
{
    frame(bytes);
    updateReading();
}

void HostQueue::clientGone()
{
    // Ending the line here keeps the next client's bytes from joining it. A raw link has no
    // partial line, and there the LF would be delivered as data.
    if (framer_.partialSize() > 0)
        frame("\n");
    updateReading();
}

void HostQueue::deliver(const Deliver &deliver)
{
    // budgetUsed_ carries over between calls, so a second call in one refresh gets only what is
    // left.
    for (std::size_t n = textsForOneRefresh(pending_, budgetUsed_); n > 0; --n) {
        const QByteArray text = std::move(pending_.front());
        pending_.pop_front();
        pendingBytes_ -= static_cast<std::size_t>(text.size());
        budgetUsed_ += deliveryCost(text);
        deliver(text);
    }
    updateReading();
}

// The gap between the two thresholds avoids switching at every text: with limit_ 64, reading
// pauses at 65 bytes and resumes at 31.
void HostQueue::updateReading()
{
    // Texts only: an unfinished line is bounded by HostFramer::MaxLine on its own, and a
    // pause it caused could not end by delivering.
    if (!paused_ && pendingBytes_ > limit_)
        paused_ = true;
    else if (paused_ && pendingBytes_ < limit_ / 2)
        paused_ = false;
}
