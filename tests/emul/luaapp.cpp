/*
 * Gives a test its own temporary folder, writes the Lua script there and starts the terminal with
 * EMUL_APP naming that file; the results are read back from a snapshot or from the internal port's
 * trace.
 */
#include "luaapp.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace emultest
{

void LuaAppTest::SetUp()
{
    TerminalTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "emul-lua-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
}

void LuaAppTest::TearDown()
{
    TerminalTest::TearDown();
    unsetenv("EMUL_APP");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::filesystem::path LuaAppTest::write(const std::string &script)
{
    const std::filesystem::path path = dir_ / "app.lua";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
    return path;
}

void LuaAppTest::start(const std::string &script)
{
    startFile(write(script));
}

void LuaAppTest::startFile(const std::filesystem::path &path)
{
    setenv("EMUL_APP", path.c_str(), 1);
    InitEmulator(0);
}

std::vector<std::string> LuaAppTest::screen()
{
    const Snapshot shot = snapshot();
    std::vector<std::string> lines;
    for (std::string line : shot.lines) {
        // On an all-blank line find_last_not_of returns npos, and npos + 1 wraps to 0, so the
        // whole line goes.
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
    }
    return lines;
}

// Takes the lines from the trace, so a later call sees just what was logged since.
std::string LuaAppTest::appError()
{
    for (const std::string &line : trace())
        if (line.rfind("APP ERROR ", 0) == 0)
            return line.substr(10);
    return {};
}

} // namespace emultest
