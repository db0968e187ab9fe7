#include "luacoverage.h"

namespace emul
{
namespace
{

const char anchorKey = 0;

// Keeps the function below in the registry (run protected: it may allocate).
int anchor(lua_State *L)
{
    lua_rawsetp(L, LUA_REGISTRYINDEX, &anchorKey);
    return 0;
}

} // namespace

bool LuaLineCounter::chunkLoaded(lua_State *L, std::string_view source)
{
    stateClosed();
    const std::optional<std::vector<ChunkFunction>> functions = chunkFunctions(L);
    if (!functions)
        return false;
    lua_Debug main;
    lua_pushvalue(L, -1);
    lua_getinfo(L, ">S", &main);
    // Anchored, so that the name's string lives as long as the state and no other chunk's
    // can take its place.
    lua_pushcfunction(L, &anchor);
    lua_pushvalue(L, -2);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        lua_pop(L, 1);
        return false;
    }
    file_ = store_.loaded(path_, source, *functions);
    source_ = main.source;
    return true;
}

void LuaLineCounter::stateClosed()
{
    file_.reset();
    source_ = nullptr;
    othersLoaded_ = false;
}

bool LuaLineCounter::inFile(lua_State *L, lua_Debug *event) const
{
    return source_ != nullptr && lua_getinfo(L, "S", event) != 0 && event->source == source_;
}

void LuaLineCounter::lineRun(lua_State *L, lua_Debug *event)
{
    if (file_ && (!othersLoaded_ || inFile(L, event)))
        file_->lineRun(event->currentline);
}

void LuaLineCounter::functionEntered(lua_State *L, lua_Debug *event)
{
    if (inFile(L, event))
        file_->functionEntered(event->linedefined, event->lastlinedefined);
}

} // namespace emul
