// The host command language: one command per text, blank-separated, keywords in any case.
#ifndef EMUL_COMMAND_H
#define EMUL_COMMAND_H

#include "clock.h"
#include "hardware.h"

#include <string>
#include <string_view>
#include <variant>

namespace emul::command
{

struct Cls {
};
struct Text {
    int row;
    int column;
    std::string text;
};
struct CursorAt {
    int row;
    int column;
};
struct CursorShow {
    bool on;
};
struct Output {
    int index; // 0..3
    bool on;
};
struct Relay {
    int index; // 0..1
    bool on;
};
struct RelayPulse {
    int index; // 0..1
    MonoTime duration;
};
struct Online {
    bool on;
};
struct QueryInputs {
};
struct QueryVersion {
};
struct QueryNumber {
};
struct Send {
    Port port;
    std::string text;
};

enum class Error { UnknownCommand, BadArgument, OutOfRange };

using Parsed = std::variant<Error, Cls, Text, CursorAt, CursorShow, Output, Relay, RelayPulse,
                            Online, QueryInputs, QueryVersion, QueryNumber, Send>;

inline constexpr MonoTime LongestPulse{60'000};

// True for a text of blanks only, which is no command at all.
bool isBlank(std::string_view text);

// Parses one command; trailing CR and LF are line ends, not part of it.
Parsed parse(std::string_view text);

// The answer text for an error, e.g. "ERR bad argument".
std::string_view answer(Error error);

} // namespace emul::command

#endif // EMUL_COMMAND_H
