// The functions a compiled Lua chunk defines, nested ones included, and the lines each can stop
// on, whether or not they ever run. The C API gives a function's lines (lua_getinfo "L") only
// for a closure on the stack, and a nested function never called has none; so this reads them
// from the chunk's binary dump (lua_dump, Lua 5.4's format), which holds every function.
#ifndef EMUL_LUACHUNK_H
#define EMUL_LUACHUNK_H

#include <lua.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace emul
{

struct ChunkFunction {
    int firstLine = 0; // 0 for the chunk's main function
    int lastLine = 0;
    std::vector<int> lines; // ascending, each once: the lines lua_getinfo "L" would list
};

// The functions of the Lua function on top of the stack (left there), the main one first;
// nullopt when it is not a Lua function or its dump cannot be read.
std::optional<std::vector<ChunkFunction>> chunkFunctions(lua_State *L);

// The same from a dump already made (for tests of damaged dumps).
std::optional<std::vector<ChunkFunction>> readChunkDump(std::string_view dump);

} // namespace emul

#endif // EMUL_LUACHUNK_H
