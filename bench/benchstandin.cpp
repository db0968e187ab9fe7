/*
 * Answers the library's calls from constants, so a snapshot costs little more than a few copies.
 * The bench switches flood mode and the cursor bit through atomics that the next snapshot reads,
 * and each key press is logged as the snapshot count at its arrival. The log has a mutex of its
 * own, as a vector cannot be shared without one.
 */
#include "benchstandin.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace
{

// Full 20-character lines; the cursor stands just past the input line's text, so the panel
// asks its clock for the blink on every tick but never draws the mark.
constexpr char Lines[4][EMUL_LINE_SIZE] = {"Benchmark stand-in  ", "12:00:00  2024-01-01",
                                           "Nothing changes here", "Input line ........."};
constexpr std::int32_t CursorColumn = 20;
constexpr std::int32_t CursorRow = 3;

// Filled once at start-up with A to Z repeated, so index 26 is A again and the last, 199, is R.
struct Flood {
    char text[benchstandin::FloodLength + 1];
    Flood()
    {
        for (int i = 0; i < benchstandin::FloodLength; ++i)
            text[i] = static_cast<char>('A' + i % 26);
        text[benchstandin::FloodLength] = 0;
    }
};
const Flood flood;

// Relaxed order is enough for these: no other data is published through them.
std::atomic<bool> flooding{false};
std::atomic<std::int32_t> status{benchstandin::Status};
std::atomic<std::uint64_t> snapshots{0};
std::mutex keysMutex;
std::vector<std::uint64_t> keys;

} // namespace

namespace benchstandin
{

void setFlood(bool on)
{
    flooding.store(on, std::memory_order_relaxed);
}

void setCursorShown(bool shown)
{
    // Hiding the cursor turns 0x47 into 0x45.
    status.store(shown ? Status : Status & ~CursorShownBit, std::memory_order_relaxed);
}

std::uint64_t snapshotCount()
{
    return snapshots.load(std::memory_order_relaxed);
}

std::vector<std::uint64_t> keyArrivals()
{
    const std::lock_guard lock(keysMutex);
    // Returns a copy made under the lock, so the caller can walk it while keys still arrive.
    return keys;
}

void clearKeyArrivals()
{
    const std::lock_guard lock(keysMutex);
    // The snapshot count runs on, so later entries do not restart from zero.
    keys.clear();
}

} // namespace benchstandin

extern "C" {

BENCHSTANDIN_API void InitEmulator(int32_t) {}

BENCHSTANDIN_API void GetEmulVersion(char *version, char *info)
{
    std::strcpy(version, "1.0");
    std::strcpy(info, "Benchmark\rstand-in");
}

BENCHSTANDIN_API void GetTerminalData(char *line0, char *line1, char *line2, char *line3,
                                      int32_t *column, int32_t *row, int32_t *statusWord,
                                      char *com1, char *com2, char *internal)
{
    snapshots.fetch_add(1, std::memory_order_relaxed);
    char *lines[] = {line0, line1, line2, line3};
    // 20 characters and the terminating zero.
    for (int i = 0; i < 4; ++i)
        std::memcpy(lines[i], Lines[i], 21);
    *column = CursorColumn;
    *row = CursorRow;
    *statusWord = status.load(std::memory_order_relaxed);
    for (char *port : {com1, com2, internal}) {
        if (flooding.load(std::memory_order_relaxed))
            std::memcpy(port, flood.text, sizeof flood.text);
        else
            port[0] = 0;
    }
}

BENCHSTANDIN_API void TerminalKeyPress(const char *)
{
    const std::lock_guard lock(keysMutex);
    // A key after five snapshots is logged as 5; which key it was is not kept.
    keys.push_back(snapshots.load(std::memory_order_relaxed));
}

BENCHSTANDIN_API void SetPinState(int32_t) {}

BENCHSTANDIN_API void DataSendToPort(int32_t, const char *) {}

} // extern "C"
