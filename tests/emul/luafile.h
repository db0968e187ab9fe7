// A Lua application in a file of its own, named by EMUL_APP for the next InitEmulator, for
// the tests that drive the built shared library the way a program does.
#ifndef EMUL_TESTS_LUAFILE_H
#define EMUL_TESTS_LUAFILE_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace emultest
{

class LuaFile
{
public:
    // prefix names the test program, so that two running at once write different files.
    LuaFile(const std::string &prefix, const std::string &source)
        : path_(std::filesystem::temp_directory_path() /
                (prefix + "-" + std::to_string(getpid()) + ".lua"))
    {
        std::ofstream(path_) << source;
        setenv("EMUL_APP", path_.c_str(), 1);
    }
    ~LuaFile()
    {
        unsetenv("EMUL_APP");
        std::filesystem::remove(path_);
    }
    LuaFile(const LuaFile &) = delete;
    LuaFile &operator=(const LuaFile &) = delete;

private:
    std::filesystem::path path_;
};

} // namespace emultest

#endif // EMUL_TESTS_LUAFILE_H
