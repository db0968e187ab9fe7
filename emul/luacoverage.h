// Counting the lines of one Lua application as it runs, for the coverage extension: the
// sandbox's hook hands it every line and every function entered, and the lines and functions
// of the application's file go to the file's counts in the library's store. Chunks the script
// loads itself (load) are not the file and are not counted.
#ifndef EMUL_LUACOVERAGE_H
#define EMUL_LUACOVERAGE_H

#include "coverage.h"
#include "luasandbox.h"

#include <memory>
#include <string>
#include <string_view>

namespace emul
{

class LuaLineCounter final : public LuaLineObserver
{
public:
    // Counts into the store's record of the file as the application was given it.
    LuaLineCounter(CoverageStore &store, std::string path) : store_(store), path_(std::move(path))
    {
    }

    // The application's file was loaded from source into the function on top of the stack
    // (left there): its lines and functions are listed, all at zero for a new text. False
    // when they cannot be read (nothing of this state is counted then).
    bool chunkLoaded(lua_State *L, std::string_view source);
    // The state is closing: nothing more is counted until the next chunkLoaded.
    void stateClosed();

    void lineRun(lua_State *L, lua_Debug *event) override;
    void functionEntered(lua_State *L, lua_Debug *event) override;
    void otherChunksLoaded() override { othersLoaded_ = true; }

private:
    // Whether the running function is of the application's file.
    bool inFile(lua_State *L, lua_Debug *event) const;

    CoverageStore &store_;
    const std::string path_;
    std::shared_ptr<FileCoverage> file_;
    // The file's chunk name, as every function compiled from it holds it (one string, held
    // alive by the main function anchored in the registry).
    const char *source_ = nullptr;
    // Whether the script loaded chunks of its own: until then every line is the file's, and
    // a line is counted without a look at which function runs (the look is most of the cost).
    bool othersLoaded_ = false;
};

} // namespace emul

#endif // EMUL_LUACOVERAGE_H
