/*
 * Compiles Lua text in a fresh state for each call and closes that state on return, running none
 * of the text. CompileState owns the state together with the byte count that allocate charges, so
 * a text that needs too much memory fails with an error. codeLines has the compiled function
 * listed by chunkFunctions and merges the lines; expressionError needs just the compiler's
 * verdict.
 */
#include "luacompile.h"

#include "luachunk.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace emul
{
namespace
{

// What a compilation may hold: the application's own memory cap.
constexpr std::size_t CompileMemory = 64u << 20;

struct Budget {
    std::size_t used = 0;
};

void *allocate(void *data, void *block, std::size_t oldSize, std::size_t newSize)
{
    auto *budget = static_cast<Budget *>(data);
    // Without a block Lua passes a type tag in oldSize, so the old size counts as 0.
    const std::size_t old = block != nullptr ? oldSize : 0;
    if (newSize == 0) {
        std::free(block);
        budget->used -= old;
        return nullptr;
    }
    // Shrinking passes this check. With 60 MiB used, growing a block from 1 to 6 MiB asks for 5
    // more where 4 are left, and is refused.
    if (newSize > old && newSize - old > CompileMemory - budget->used)
        return nullptr;
    void *grown = std::realloc(block, newSize);
    if (grown != nullptr)
        budget->used = budget->used - old + newSize;
    return grown;
}

struct StateClose {
    void operator()(lua_State *L) const { lua_close(L); }
};

// A state without libraries: it only compiles.
class CompileState
{
public:
    CompileState() : state_(lua_newstate(&allocate, &budget_)) {}
    lua_State *get() const { return state_.get(); }

private:
    // Declared before state_ and so destroyed after it: lua_close still frees blocks through
    // allocate.
    Budget budget_;
    std::unique_ptr<lua_State, StateClose> state_;
};

std::string messageOf(lua_State *L)
{
    std::size_t length = 0;
    const char *text = lua_tolstring(L, -1, &length);
    return text != nullptr ? std::string(text, length) : std::string("cannot compile");
}

} // namespace

std::optional<std::vector<int>> codeLines(std::string_view source, std::string_view chunkName,
                                          std::string *error)
{
    CompileState state;
    lua_State *L = state.get();
    if (L == nullptr) {
        *error = "not enough memory";
        return std::nullopt;
    }
    const std::string name(chunkName);
    if (luaL_loadbufferx(L, source.data(), source.size(), name.c_str(), "t") != LUA_OK) {
        *error = messageOf(L);
        return std::nullopt;
    }
    const std::optional<std::vector<ChunkFunction>> functions = chunkFunctions(L);
    if (!functions) {
        *error = "cannot list the lines of the compiled text";
        return std::nullopt;
    }
    std::vector<int> lines;
    for (const ChunkFunction &function : *functions)
        lines.insert(lines.end(), function.lines.begin(), function.lines.end());
    // Functions can share a line: {1, 4} and {3, 4} become {1, 3, 4}.
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

std::optional<std::string> expressionError(std::string_view expression)
{
    CompileState state;
    lua_State *L = state.get();
    if (L == nullptr)
        return std::string("not enough memory");
    // The prefix rules out statements: x = 1 becomes return x = 1, which does not parse.
    const std::string chunk = "return " + std::string(expression);
    if (luaL_loadbufferx(L, chunk.data(), chunk.size(), "=expression", "t") != LUA_OK)
        return messageOf(L);
    return std::nullopt;
}

} // namespace emul
