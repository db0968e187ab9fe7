/*
 * Reads the terminal's number from the environment, falling back to the default on whatever is not
 * a plain decimal number.
 */
#include "terminalnumber.h"

#include <cstdlib>
#include <string_view>

namespace emul
{

std::int32_t terminalNumberFromEnvironment()
{
    const char *value = std::getenv("EMUL_TERMINAL_NUMBER");
    if (value == nullptr)
        return DefaultTerminalNumber;
    const std::string_view text(value);
    // Six digits reach 999,999 at most, so the sum below cannot overflow.
    if (text.empty() || text.size() > 6)
        return DefaultTerminalNumber;
    std::int32_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return DefaultTerminalNumber;
        number = number * 10 + (c - '0');
    }
    return number;
}

} // namespace emul
