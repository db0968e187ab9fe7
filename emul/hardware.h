// The terminal's hardware: display, status lines, inputs, outputs, relays and ports. It holds
// state only; what the terminal does with it is up to the application running on it.
#ifndef EMUL_HARDWARE_H
#define EMUL_HARDWARE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace emul
{

enum class Port { Com1 = 0, Com2 = 1, Internal = 2 };
inline constexpr int PortCount = 3;

// 4 x 20 single-byte characters (code page 1250) and a cursor.
class Display
{
public:
    static constexpr int Rows = 4;
    static constexpr int Columns = 20;

    Display() { clear(); }

    void clear();
    void clearLine(int row);
    // Writes from (row, column) on, cut at the line end. Control characters (0-31, 127)
    // cannot be shown and appear as '?'. Positions outside the display write nothing.
    void write(int row, int column, std::string_view text);
    // Blanks the line, then writes text from its first column.
    void showLine(int row, std::string_view text);
    // Exactly Columns characters; a blank line for a row outside the display.
    std::string_view line(int row) const;

    // Positions outside the display are pulled to its nearest edge.
    void setCursor(int row, int column);
    void showCursor(bool shown) { cursorShown_ = shown; }
    int cursorRow() const { return cursorRow_; }
    int cursorColumn() const { return cursorColumn_; }
    bool cursorShown() const { return cursorShown_; }

private:
    std::array<std::array<char, Columns>, Rows> cells_{};
    int cursorRow_ = 0;
    int cursorColumn_ = 0;
    bool cursorShown_ = false;
};

// Messages a port has transmitted and the snapshot has not handed out yet.
class TransmitQueue
{
public:
    // Bytes of queued messages beyond which new messages are dropped. A snapshot takes up
    // to 2047 bytes per port, so this is a few dozen snapshots of backlog.
    static constexpr std::size_t Capacity = 64 * 1024;

    // Queues one message. CR and LF become blanks, since a message is one line and CR LF
    // separates messages in a snapshot. An empty message sends nothing. When the queue is
    // full the message is dropped and counted in a loss notice queued in its place.
    void send(std::string_view message);

    // Hands out what fits into out (size bytes, NUL included): whole messages joined by
    // CR LF. A message that does not fit waits for the next call, unless it is longer than
    // a whole buffer; then it is handed out in pieces, one per call. Returns the length.
    std::size_t take(char *out, std::size_t size);

    bool empty() const { return entries_.empty(); }
    void clear();

private:
    struct Entry {
        std::string text;
        std::size_t lost = 0; // non-zero: a loss notice for that many dropped messages
    };
    static std::string lossNotice(std::size_t lost);

    std::deque<Entry> entries_;
    std::size_t offset_ = 0; // bytes of the front message already handed out
    std::size_t bytes_ = 0;  // bytes of all queued messages
};

class Hardware
{
public:
    static constexpr int Outputs = 4;
    static constexpr int Relays = 2;
    // A received text longer than this is cut to it (the receive line buffer).
    static constexpr std::size_t ReceiveBufferSize = 4096;

    // Status word bits.
    static constexpr std::int32_t OnlineBit = 0x01;
    static constexpr std::int32_t CursorShownBit = 0x02;
    static constexpr std::int32_t FirstOutputBit = 0x04;
    static constexpr std::int32_t FirstRelayBit = 0x40;

    // Power-on state: blank display, cursor hidden, offline, outputs and relays off, queues
    // empty. The input levels stay: they are driven from outside.
    void reset();

    Display &display() { return display_; }
    const Display &display() const { return display_; }

    bool online() const { return online_; }
    // Each setter returns whether the state changed.
    bool setOnline(bool on);
    bool output(int index) const;       // index 0..3
    bool setOutput(int index, bool on); // false for an index out of range
    bool relay(int index) const;        // index 0..1
    bool setRelay(int index, bool on);  // false for an index out of range

    std::uint8_t inputs() const { return inputs_; } // bit 0 Input 1 ... bit 3 Input 4
    void setInputs(std::uint8_t levels) { inputs_ = levels & 0x0F; }

    // The terminal's number (terminalnumber.h), set before each start; reset() keeps it.
    std::int32_t number() const { return number_; }
    void setNumber(std::int32_t number) { number_ = number; }

    void transmit(Port port, std::string_view message);
    TransmitQueue &transmitQueue(Port port) { return transmit_[static_cast<std::size_t>(port)]; }

    std::int32_t status() const;

private:
    Display display_;
    bool online_ = false;
    std::int32_t number_ = 1;
    std::array<bool, Outputs> outputs_{};
    std::array<bool, Relays> relays_{};
    std::uint8_t inputs_ = 0;
    std::array<TransmitQueue, PortCount> transmit_;
};

} // namespace emul

#endif // EMUL_HARDWARE_H
