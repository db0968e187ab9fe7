// A scripted stand-in for the emulator library: the same six functions, with snapshots that
// a test sets and every call recorded. Linked in place of emul.
#ifndef STANDIN_H
#define STANDIN_H

#include "tavrik/em_dll.h"

#include <cstdint>
#include <string>
#include <vector>

#define STANDIN_API __attribute__((visibility("default")))

namespace standin
{

struct Call {
    enum Kind { Init, Version, Data, Key, Pins, Send } kind;
    int32_t number = 0; // InitEmulator's mode, the input mask or the port number
    std::string text;   // the key text or the port text, up to its NUL
};

// What GetTerminalData does with one port's transmit buffer.
enum class PortMode {
    Empty,      // writes an empty text
    Once,       // writes the text once, then empty texts
    Every,      // writes the text on every call
    LeaveAlone, // does not touch the buffer
};

// Back to the start: no calls, blank lines, cursor 0,0, status 0, empty ports.
STANDIN_API void reset();
// Raw bytes: the buffers get them as they are, so a text as long as its buffer has no NUL.
STANDIN_API void setVersion(const std::string &version, const std::string &info);
STANDIN_API void setLine(int line, const std::string &bytes);
STANDIN_API void setCursor(int32_t column, int32_t row);
STANDIN_API void setStatus(int32_t status);
STANDIN_API void setPort(int port, const std::string &bytes, PortMode mode);

STANDIN_API const std::vector<Call> &calls();
STANDIN_API void clearCalls();
// The calls of one kind, in order.
STANDIN_API std::vector<Call> calls(Call::Kind kind);

} // namespace standin

#endif // STANDIN_H
