// What the display shows of a snapshot: the four lines the library wrote, with the cursor
// mark where the cursor stands, and the lamps of the status word.
#ifndef DISPLAYRULES_H
#define DISPLAYRULES_H

#include "tavrik/em_dll.h"

#include <cstdint>

constexpr int DisplayColumns = 20;
constexpr int DisplayLineCount = 4;

// The status word's bits.
constexpr int32_t OnlineBit = 0x01;
constexpr int32_t CursorShownBit = 0x02;
constexpr int32_t Output1Bit = 0x04; // Outputs 1-4: 0x04, 0x08, 0x10, 0x20
constexpr int32_t Relay1Bit = 0x40;  // Relays 1-2: 0x40, 0x80
// Every status bit that has a lamp: all but the cursor's.
constexpr int32_t LampBits = 0xFD;

// The lamps in the panel's order, each with the status bit it shows and its short name.
struct Lamp {
    const char *name;
    int32_t bit;
};
constexpr int LampCount = 7;
constexpr Lamp Lamps[LampCount] = {
    {"online", OnlineBit},      {"out1", Output1Bit},      {"out2", Output1Bit << 1},
    {"out3", Output1Bit << 2},  {"out4", Output1Bit << 3}, {"relay1", Relay1Bit},
    {"relay2", Relay1Bit << 1},
};

using DisplayLines = char[DisplayLineCount][EMUL_LINE_SIZE];

// The cell of the display where the cursor mark goes: inside the display, on its line's text
// (no NUL up to its column) or, on a line shorter than the display, right after the text
// (the line's NUL, column below 20). Null where the cursor gets no mark.
char *cursorMarkCell(DisplayLines &lines, int32_t column, int32_t row);

// Puts the mark '#' into a cell that cursorMarkCell gave. Where the cell is the line's NUL,
// a new NUL follows the mark, so the line stays terminated: write the mark through this,
// never directly.
void placeCursorMark(char *cell);

#endif // DISPLAYRULES_H
