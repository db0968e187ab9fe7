#include "applicationload.h"

#include "applicationfile.h"

#include <system_error>

namespace emul
{

std::filesystem::path absolutePath(const std::string &path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? std::filesystem::path(path) : absolute.lexically_normal();
}

std::optional<std::string> compileApplication(LuaSandbox &sandbox, std::string_view source,
                                              const std::string &name)
{
    const std::string chunkName = "@" + name;
    if (luaL_loadbufferx(sandbox.state(), source.data(), source.size(), chunkName.c_str(), "t") !=
        LUA_OK)
        return sandbox.errorText(-1);
    return std::nullopt;
}

namespace
{
// The check's sandbox has the libraries only: compiling reads no global.
int noGlobals(lua_State *)
{
    return 0;
}
} // namespace

std::optional<std::string> applicationLoadProblem(const std::string &path, const LuaLimits &limits)
{
    const std::filesystem::path file = absolutePath(path);
    std::string why;
    const std::optional<std::string> source = readApplicationFile(file, &why);
    if (!source)
        return "cannot read " + file.string() + ": " + why;
    LuaSandbox sandbox(limits);
    // As at a load, the sandbox's start and the compiling count against the call's time and
    // the state's memory.
    sandbox.startCall();
    if (std::optional<std::string> problem = sandbox.open(&noGlobals, nullptr))
        return problem;
    return compileApplication(sandbox, *source, file.filename().string());
}

} // namespace emul
