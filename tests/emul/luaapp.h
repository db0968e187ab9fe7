// Lua applications through the six functions: a fixture that writes a script to a file of
// its own and starts the terminal with EMUL_APP naming it.
#ifndef EMUL_TESTS_LUAAPP_H
#define EMUL_TESTS_LUAAPP_H

#include "harness.h"

#include <filesystem>
#include <string>
#include <vector>

namespace emultest
{

class LuaAppTest : public TerminalTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the script to app.lua in the test's own folder; returns its path.
    std::filesystem::path write(const std::string &script);
    // Writes the script and starts the terminal on it (InitEmulator), logs emptied.
    void start(const std::string &script);
    // Sets EMUL_APP to the path and starts the terminal.
    void startFile(const std::filesystem::path &path);

    // The internal port's lines since the last look.
    std::vector<std::string> trace() { return log(Internal); }
    // The display's four lines, unpadded at the right.
    std::vector<std::string> screen();
    // The "APP ERROR ..." trace line, or an empty text if there was none.
    std::string appError();

    std::filesystem::path dir_;
};

} // namespace emultest

#endif // EMUL_TESTS_LUAAPP_H
