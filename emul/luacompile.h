// Compiling Lua text without running it, in a state of its own (no libraries, a memory cap):
// the lines a file can stop on, for placing breakpoints before or after the application has
// loaded the text, and whether a breakpoint's condition or a log point's expression parses.
#ifndef EMUL_LUACOMPILE_H
#define EMUL_LUACOMPILE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emul
{

// The lines, ascending, on which the source can stop: every line of every function it defines
// (lua_getinfo "L" of each); null with *error set when it does not compile.
std::optional<std::vector<int>> codeLines(std::string_view source, std::string_view chunkName,
                                          std::string *error);

// Null when the text compiles as a Lua expression; the compiler's message otherwise.
std::optional<std::string> expressionError(std::string_view expression);

} // namespace emul

#endif // EMUL_LUACOMPILE_H
