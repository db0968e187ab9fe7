// Names for the functions of a Lua file in a coverage report, read from the line each begins
// on, since compiled functions have no names of their own.
#ifndef EMUL_LUAFUNCTIONNAMES_H
#define EMUL_LUAFUNCTIONNAMES_H

#include <string>
#include <string_view>
#include <vector>

namespace emul
{

// A function of the file by its first and last line (0 0: the file's main chunk).
struct FunctionLines {
    int first = 0;
    int last = 0;
};

// One name for each function, in the same order: "main chunk" for the file's main chunk; the
// name its definition gives it where its line defines only it (function a.b:c, local function
// f, f = function, t.f = function, a field f = function in a table); "function@LINE"
// otherwise. Each name is given once: a name already given gets "@LINE" after it, then "#2",
// "#3"... Names never hold a comma, a space (but in "main chunk") or a control character.
std::vector<std::string> functionNames(std::string_view source,
                                       const std::vector<FunctionLines> &functions);

} // namespace emul

#endif // EMUL_LUAFUNCTIONNAMES_H
