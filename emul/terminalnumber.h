// The terminal's number, which tells the terminals of a fleet apart (emulator-run --serve
// --terminals N): read from the environment variable EMUL_TERMINAL_NUMBER at each start, as
// EMUL_APP is, like a switch set on the device.
#ifndef EMUL_TERMINALNUMBER_H
#define EMUL_TERMINALNUMBER_H

#include <cstdint>

namespace emul
{

inline constexpr std::int32_t DefaultTerminalNumber = 1;
inline constexpr std::int32_t MaxTerminalNumber = 999'999;

// The number EMUL_TERMINAL_NUMBER gives: 0 to MaxTerminalNumber in decimal digits (1 to 6 of
// them, nothing else); DefaultTerminalNumber when it is unset or anything else.
std::int32_t terminalNumberFromEnvironment();

} // namespace emul

#endif // EMUL_TERMINALNUMBER_H
