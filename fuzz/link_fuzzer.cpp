// Drives one port link's host side (the framing and the queue of host texts, with its
// per-refresh budget and its backpressure) and its out-queue with what a client and the
// program do: bytes in any chunks, a client leaving and the next one coming, refreshes with
// or without a backlog, texts queued for a slow client and taken in any steps. Checks that
// every complete line a client sent reaches the library exactly once and in order (a
// leaving client's unfinished line too), that no refresh hands on more than its budget,
// that what waits stays bounded, and that the out-queue keeps whole texts in order and
// counts every one it drops.
//
// The queues get small limits (from the input) so that short inputs reach them.
//
// Input: a flags byte (bit 0: raw link), a byte for the host queue's pending limit, a byte for
// the out-queue's limit, then operations,
// one byte each choosing what comes next (see the switch below); past the end of the input
// every read gives zeros.
#include "fuzzinput.h"
#include "linkframing.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

namespace
{

[[noreturn]] void fail(const char *what, std::string_view detail = {})
{
    std::fprintf(stderr, "PROMISE BROKEN: %s [%.*s]\n", what,
                 static_cast<int>(std::min<std::size_t>(detail.size(), 300)), detail.data());
    std::abort();
}

// What the system holds for us at most while the link is not read (a socket's buffer).
constexpr std::size_t SystemBuffer = 64 * 1024;
// A read of a line link; a raw link reads at most what one refresh can carry.
constexpr std::size_t LineReadSize = 16 * 1024;
constexpr std::size_t RawReadSize = DeliveryBudget - 2;

// The lines a client's bytes make, worked out apart from HostFramer: what the library must
// be handed, in order, and what the hard limit drops.
class LineModel
{
public:
    explicit LineModel(std::size_t hardLimit) : hardLimit_(hardLimit) {}

    void bytes(std::string_view bytes)
    {
        for (char c : bytes) {
            if (c == '\r' || c == '\n') {
                end();
                continue;
            }
            if (c == '\0')
                continue;
            partial_ += c;
            if (partial_.size() == HostFramer::MaxLine)
                end();
        }
    }
    void end()
    {
        if (partial_.empty())
            return;
        if (waiting + partial_.size() > hardLimit_) {
            ++lost.texts;
            lost.bytes += partial_.size();
            partial_.clear();
            return;
        }
        waiting += partial_.size();
        lines.push_back(std::exchange(partial_, {}));
    }
    void delivered()
    {
        waiting -= lines.front().size();
        lines.pop_front();
    }
    std::deque<std::string> lines;
    std::size_t waiting = 0; // bytes of lines
    TextLoss lost;

private:
    std::size_t hardLimit_;
    std::string partial_;
};

struct Session {
    bool raw;
    std::size_t limit;
    HostQueue queue;
    LineModel model;
    std::string rawExpected; // raw: every non-NUL byte, in order
    std::string rawDelivered;
    std::string system; // bytes the client wrote that the link has not read yet
    std::size_t delivered = 0;
    std::size_t spent = 0; // of this refresh's budget
    std::size_t textsThisRefresh = 0;
    TextLoss rawLost;
    TextLoss queueLost; // as the queue reported it

    Session(bool isRaw, std::size_t pendingLimit)
        : raw(isRaw), limit(pendingLimit), queue(isRaw, pendingLimit),
          model(HostQueue::HardLimitFactor * pendingLimit)
    {
    }

    std::size_t hardLimit() const { return HostQueue::HardLimitFactor * limit; }

    std::size_t readSize() const { return raw ? RawReadSize : LineReadSize; }

    // The link reads what waits in the system while the queue wants it, a read at a time
    // (or everything, when the client has left).
    void read(bool everything)
    {
        while (!system.empty() && (everything || queue.reading())) {
            const std::size_t n = std::min(system.size(), readSize());
            const std::string chunk = system.substr(0, n);
            system.erase(0, n);
            queue.arrived(chunk);
            if (raw) {
                std::string text;
                for (char c : chunk)
                    if (c != '\0')
                        text += c;
                const std::size_t rawWaiting = rawExpected.size() - rawDelivered.size();
                if (rawWaiting + text.size() <= hardLimit()) {
                    rawExpected += text;
                } else {
                    ++rawLost.texts;
                    rawLost.bytes += text.size();
                }
            } else {
                model.bytes(chunk);
            }
            checkBounds();
        }
    }

    void deliver()
    {
        queue.deliver([&](const QByteArray &text) {
            const std::string_view got(text.constData(), static_cast<std::size_t>(text.size()));
            if (got.empty())
                fail("empty text delivered");
            if (got.find('\0') != std::string_view::npos)
                fail("NUL delivered", got);
            const std::size_t cost = deliveryCost(text);
            if (spent + cost > DeliveryBudget && textsThisRefresh > 0)
                fail("refresh budget exceeded", got);
            spent += cost;
            ++textsThisRefresh;
            if (raw) {
                if (got.size() > RawReadSize)
                    fail("raw text longer than one read", got);
                rawDelivered += got;
                if (rawExpected.compare(0, rawDelivered.size(), rawDelivered) != 0)
                    fail("raw bytes out of order", got);
                return;
            }
            if (model.lines.empty())
                fail("a text no client line made", got);
            if (model.lines.front() != got)
                fail("line out of order or changed", got);
            model.delivered();
            ++delivered;
        });
        checkBounds();
    }

    void checkBounds()
    {
        if (queue.pendingBytes() > hardLimit())
            fail("host texts past the hard limit");
        // Every text dropped is counted, as the model drops it.
        const TextLoss lost = queue.takeLoss();
        queueLost.texts += lost.texts;
        queueLost.bytes += lost.bytes;
        const TextLoss &expected = raw ? rawLost : model.lost;
        if (queueLost.texts != expected.texts || queueLost.bytes != expected.bytes)
            fail("dropped texts not counted as the hard limit drops them");
        // Paused only past the limit, and until less than half of it waits: a paused link
        // always has texts that later refreshes take, so it never stays paused for good.
        if (!queue.reading() && queue.pendingBytes() < limit / 2)
            fail("paused with less than half the limit waiting");
        if (queue.partialSize() >= HostFramer::MaxLine)
            fail("unfinished line past its maximum");
        if (!raw &&
            (queue.pendingTexts() != model.lines.size() || queue.pendingBytes() != model.waiting))
            fail("waiting texts differ from the client's lines");
    }
};

// Bytes of a given length from a short pattern in the input.
std::string pattern(Input &in, std::size_t length)
{
    std::string seed = in.bytes(1 + in.byte() % 32);
    if (seed.empty())
        seed = "x";
    std::string out;
    out.reserve(length);
    while (out.size() < length)
        out += seed;
    out.resize(length);
    return out;
}

std::size_t chunkLength(Input &in)
{
    const std::size_t n = in.byte();
    // Mostly short; sometimes long enough to cross the line maximum or the pending limit.
    return n < 240 ? n : (n - 239) * 1024;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in(data, size);
    const bool raw = (in.byte() & 1) != 0;
    Session session(raw, 64 + std::size_t(in.byte()) * 64);
    const std::size_t outLimit = 1 + std::size_t(in.byte()) * 64;
    OutQueue out(outLimit);
    std::string outModel; // bytes queued, in order
    std::uint64_t outLostTexts = 0, outLostBytes = 0;

    for (int step = 0; step < 4000 && !in.empty(); ++step) {
        switch (in.byte() % 8) {
        case 0: // the client writes; the system takes what fits its buffer
        case 1: {
            std::string bytes = pattern(in, chunkLength(in));
            bytes.resize(std::min(bytes.size(), SystemBuffer - session.system.size()));
            session.system += bytes;
            session.read(false);
            // Deliveries go at once while the refresh's budget lasts.
            session.deliver();
            session.read(false);
            break;
        }
        case 2: // the client leaves; its last bytes still count, and its unfinished line
            session.read(true);
            session.queue.clientGone();
            session.model.end();
            session.checkBounds();
            session.deliver();
            break;
        case 3: // a refresh without a backlog
            session.queue.newRefresh();
            session.spent = 0;
            session.textsThisRefresh = 0;
            session.deliver();
            session.read(false);
            break;
        case 4: // a refresh whose snapshot shows a backlog: nothing is handed on
            session.queue.newRefresh();
            session.spent = 0;
            session.textsThisRefresh = 0;
            session.read(false);
            break;
        case 5: { // the terminal transmits for a slow client
            const std::string text = pattern(in, in.u16() % 4096);
            const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
            const bool fits = fitsUnderLimit(out.size(), text.size(), outLimit);
            if (out.push(bytes) != (fits || text.empty()))
                fail("out-queue limit");
            if (fits)
                outModel += text;
            else if (!text.empty()) {
                ++outLostTexts;
                outLostBytes += text.size();
            }
            break;
        }
        case 6: { // the client reads some
            std::size_t n = in.u16();
            while (n > 0 && !out.empty()) {
                const std::string_view front = out.front();
                if (front.empty())
                    fail("empty front of a non-empty out-queue");
                const std::size_t taken = std::min(n, front.size());
                if (outModel.compare(0, taken, front.substr(0, taken)) != 0)
                    fail("out-queue order");
                outModel.erase(0, taken);
                out.pop(taken);
                n -= taken;
            }
            if (out.size() != outModel.size())
                fail("out-queue size");
            break;
        }
        case 7: { // the client left: nothing kept for the next one
            out.clear();
            outModel.clear();
            const OutQueue::Loss loss = out.takeLoss();
            if (loss.texts != outLostTexts || loss.bytes != outLostBytes)
                fail("out-queue losses not counted");
            outLostTexts = outLostBytes = 0;
            break;
        }
        }
    }

    // The last client leaves and the refreshes go on: everything it sent arrives.
    session.read(true);
    session.queue.clientGone();
    session.model.end();
    for (int refresh = 0; refresh < 100000 && session.queue.pendingTexts() > 0; ++refresh) {
        session.queue.newRefresh();
        session.spent = 0;
        session.textsThisRefresh = 0;
        session.deliver();
    }
    if (session.queue.pendingTexts() != 0 || session.queue.pendingBytes() != 0)
        fail("texts left undelivered");
    if (!session.model.lines.empty())
        fail("client lines never delivered");
    if (session.raw && session.rawDelivered != session.rawExpected)
        fail("raw bytes lost");
    if (!session.queue.reading())
        fail("link left paused with nothing waiting");
    return 0;
}
