#include "displayrules.h"

#include <algorithm>

char *cursorMarkCell(DisplayLines &lines, int32_t column, int32_t row)
{
    if (row < 0 || row >= DisplayLineCount || column < 0 || column >= EMUL_LINE_SIZE)
        return nullptr;
    char *line = lines[row];
    char *const nul = std::find(line, line + column + 1, '\0');
    // On the text; or, on a line shorter than the display, right after it (on its NUL).
    if (nul == line + column + 1 || (nul == line + column && column < DisplayColumns))
        return line + column;
    return nullptr;
}

void placeCursorMark(char *cell)
{
    // At the line's end the mark takes the NUL's place and a new NUL follows it; the cell is
    // then below column 20, so the line buffer has room for it.
    if (*cell == '\0')
        cell[1] = '\0';
    *cell = '#';
}
