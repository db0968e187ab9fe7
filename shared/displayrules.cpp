/*
 * Gives the cell under the cursor, or nullptr outside the display or at or past the text's
 * terminating zero.
 */
#include "displayrules.h"

#include <algorithm>

char *cursorMarkCell(DisplayLines &lines, int32_t column, int32_t row)
{
    if (row < 0 || row >= DisplayLineCount || column < 0 || column >= EMUL_LINE_SIZE)
        return nullptr;
    char *line = lines[row];
    if (std::find(line, line + column + 1, '\0') != line + column + 1)
        return nullptr;
    return line + column;
}
