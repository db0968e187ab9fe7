// Loading a terminal application's file, the part that runs none of it: the path it is known
// by, its text compiled as the library's chunk, and the whole check that InitEmulator's load
// would pass or fail (the em_check.h extension), sharing the reading, sandbox and compiling of
// the load itself.
#ifndef EMUL_APPLICATIONLOAD_H
#define EMUL_APPLICATIONLOAD_H

#include "luasandbox.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace emul
{

// The path made absolute, so that a later change of the current folder does not matter; as
// it is when the current folder cannot be known.
std::filesystem::path absolutePath(const std::string &path);

// Compiles the text in the sandbox's open state as the chunk named after the file (its name,
// which messages begin with): text only, whatever the text says. The compiled chunk is left on
// the stack; the error text (a syntax error, a binary chunk, memory or time spent) otherwise.
std::optional<std::string> compileApplication(LuaSandbox &sandbox, std::string_view source,
                                              const std::string &name);

// What loading the application at path would report, without running it: its file read, a
// fresh sandbox under limits, the text compiled. nullopt when it would start.
std::optional<std::string> applicationLoadProblem(const std::string &path,
                                                  const LuaLimits &limits = {});

} // namespace emul

#endif // EMUL_APPLICATIONLOAD_H
