/*
 * Holds the terminal's visible and electrical state and its outgoing messages. The display is a
 * fixed grid that cuts or ignores what does not fit, and the switching methods report whether
 * anything changed, which lets the caller trace only real changes. Messages wait in one bounded
 * queue per port until take collects them into a caller's buffer. When a queue is full, a notice
 * in the queue counts the losses.
 */
#include "hardware.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace emul
{

namespace
{

bool displayable(unsigned char c)
{
    return c >= 32 && c != 127;
}

} // namespace

void Display::clear()
{
    for (auto &row : cells_)
        row.fill(' ');
}

void Display::clearLine(int row)
{
    if (row >= 0 && row < Rows)
        cells_[static_cast<std::size_t>(row)].fill(' ');
}

// A start outside the grid writes nothing, and text past the right edge is cut, not wrapped. The
// cursor does not move.
void Display::write(int row, int column, std::string_view text)
{
    if (row < 0 || row >= Rows || column < 0 || column >= Columns)
        return;
    auto &cells = cells_[static_cast<std::size_t>(row)];
    const std::size_t count = std::min(text.size(), static_cast<std::size_t>(Columns - column));
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[i];
        cells[static_cast<std::size_t>(column) + i] =
            displayable(static_cast<unsigned char>(c)) ? c : '?';
    }
}

// Clearing first removes the rest of a longer earlier text.
void Display::showLine(int row, std::string_view text)
{
    clearLine(row);
    write(row, 0, text);
}

// The view has no terminating zero and shows later writes to the row. A row outside the grid gives
// blanks, which are static so that the view stays valid.
std::string_view Display::line(int row) const
{
    static constexpr std::array<char, Columns> blank = [] {
        std::array<char, Columns> cells{};
        cells.fill(' ');
        return cells;
    }();
    const auto &cells = (row >= 0 && row < Rows) ? cells_[static_cast<std::size_t>(row)] : blank;
    return {cells.data(), cells.size()};
}

void Display::setCursor(int row, int column)
{
    cursorRow_ = std::clamp(row, 0, Rows - 1);
    cursorColumn_ = std::clamp(column, 0, Columns - 1);
}

// bytes_ is the sum of all entry texts, notices included, and a partly taken entry counts in full
// until it is removed. Every change to an entry must keep that sum right.
void TransmitQueue::send(std::string_view message)
{
    if (message.empty())
        return;
    if (bytes_ + message.size() > Capacity) {
        // The notice may take the queue a little past its capacity: the loss must show.
        if (entries_.empty() || entries_.back().lost == 0 || (entries_.size() == 1 && offset_ > 0))
            entries_.push_back({});
        Entry &notice = entries_.back();
        bytes_ -= notice.text.size();
        ++notice.lost;
        notice.text = lossNotice(notice.lost);
        bytes_ += notice.text.size();
        return;
    }
    std::string line(message);
    // take separates messages by CR LF, so a message must not contain line ends itself.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    bytes_ += line.size();
    entries_.push_back({std::move(line), 0});
}

// Fills the buffer with as many whole messages as fit. With a size of 10 there is room for 9
// characters: "abcd" and "efg" fit with their separator, 4 + 2 + 3. A null or zero-sized buffer
// leaves the queue untouched.
std::size_t TransmitQueue::take(char *out, std::size_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    const std::size_t limit = size - 1;
    std::size_t used = 0;
    while (!entries_.empty()) {
        const std::string &text = entries_.front().text;
        const std::string_view rest = std::string_view(text).substr(offset_);
        const std::size_t separator = used == 0 ? 0 : 2;
        if (used + separator + rest.size() <= limit) {
            std::memcpy(out + used, "\r\n", separator);
            std::memcpy(out + used + separator, rest.data(), rest.size());
            used += separator + rest.size();
            // Before pop_front, as text refers to the entry being removed.
            bytes_ -= text.size();
            entries_.pop_front();
            offset_ = 0;
            continue;
        }
        // Only a message at the start of the buffer is split. With 9 characters of room, one of 20
        // leaves in pieces of 9, 9 and 2.
        if (used == 0) {
            // Longer than a whole buffer: a piece now, the rest on the next calls.
            std::memcpy(out, rest.data(), limit);
            offset_ += limit;
            used = limit;
        }
        break;
    }
    out[used] = '\0';
    return used;
}

void TransmitQueue::clear()
{
    entries_.clear();
    // Must go with the entries, or the next message would lose its beginning.
    offset_ = 0;
    bytes_ = 0;
}

std::string TransmitQueue::lossNotice(std::size_t lost)
{
    return "*** " + std::to_string(lost) + (lost == 1 ? " message" : " messages") +
           " lost: transmit queue full ***";
}

// Queued messages are discarded too, so nothing from before the reset is delivered. The input
// levels are not touched.
void Hardware::reset()
{
    display_ = Display{};
    online_ = false;
    outputs_.fill(false);
    relays_.fill(false);
    for (auto &queue : transmit_)
        queue.clear();
}

bool Hardware::setOnline(bool on)
{
    // exchange stores the new state and returns the old one, so the result is true only for a
    // change.
    return std::exchange(online_, on) != on;
}

bool Hardware::output(int index) const
{
    return index >= 0 && index < Outputs && outputs_[static_cast<std::size_t>(index)];
}

bool Hardware::setOutput(int index, bool on)
{
    if (index < 0 || index >= Outputs)
        return false;
    return std::exchange(outputs_[static_cast<std::size_t>(index)], on) != on;
}

bool Hardware::relay(int index) const
{
    return index >= 0 && index < Relays && relays_[static_cast<std::size_t>(index)];
}

bool Hardware::setRelay(int index, bool on)
{
    if (index < 0 || index >= Relays)
        return false;
    return std::exchange(relays_[static_cast<std::size_t>(index)], on) != on;
}

void Hardware::transmit(Port port, std::string_view message)
{
    transmitQueue(port).send(message);
}

// Built afresh on each call from the current state. Output index 2 sets FirstOutputBit shifted
// left by 2, and relays follow the same pattern from their own first bit.
std::int32_t Hardware::status() const
{
    std::int32_t word = 0;
    if (online_)
        word |= OnlineBit;
    if (display_.cursorShown())
        word |= CursorShownBit;
    for (int i = 0; i < Outputs; ++i)
        if (outputs_[static_cast<std::size_t>(i)])
            word |= FirstOutputBit << i;
    for (int i = 0; i < Relays; ++i)
        if (relays_[static_cast<std::size_t>(i)])
            word |= FirstRelayBit << i;
    return word;
}

} // namespace emul
