// The benchmarks' stand-in for the emulator library: the six functions with the least work a
// library must do, so that what the panel adds stands out. Every snapshot is the same (four
// full lines, the cursor shown in the input line as the real terminal shows it when idle,
// some lamps on), and in flood mode every snapshot carries a 200-character text on all
// three ports.
#ifndef BENCHSTANDIN_H
#define BENCHSTANDIN_H

#include "tavrik/em_dll.h"

#include <cstdint>
#include <vector>

#define BENCHSTANDIN_API __attribute__((visibility("default")))

namespace benchstandin
{

// The status word of every snapshot: online, cursor shown (unless hidden), Output 1, Relay 1.
constexpr std::int32_t Status = 0x01 | 0x02 | 0x04 | 0x40;
constexpr std::int32_t CursorShownBit = 0x02;
constexpr int FloodLength = 200;

BENCHSTANDIN_API void setFlood(bool on);
BENCHSTANDIN_API void setCursorShown(bool shown);
// GetTerminalData calls so far; may be read from any thread.
BENCHSTANDIN_API std::uint64_t snapshotCount();
// For each TerminalKeyPress so far, the number of GetTerminalData calls before it.
BENCHSTANDIN_API std::vector<std::uint64_t> keyArrivals();
BENCHSTANDIN_API void clearKeyArrivals();

} // namespace benchstandin

#endif // BENCHSTANDIN_H
