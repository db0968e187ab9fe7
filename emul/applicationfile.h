// Reading a terminal application's file: only a regular file, and only up to
// MaxApplicationFileBytes, so that a FIFO, a device such as /dev/zero or a huge file named by
// EMUL_APP is refused with a clear reason before anything is read, even when it was put in
// place after a program checked the path. Standard C++ only in this header (the programs use
// the limit too); the system calls stay in applicationfile.cpp.
#ifndef EMUL_APPLICATIONFILE_H
#define EMUL_APPLICATIONFILE_H

#include "tavrik/em_limits.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace emul
{

// The largest application file read (the contract's limit, which the programs check too).
inline constexpr std::int64_t MaxApplicationFileBytes = EMUL_MAX_APPLICATION_FILE_BYTES;

// The whole file at path. Its kind is checked without opening it (a FIFO is never opened for
// reading), then it is opened without blocking and checked again; a file that grows past the
// limit while it is read is refused too. Null with *error set to a short reason: "it is a
// folder", "it is a FIFO, not a regular file", "it is larger than 4 MiB", or the system's
// message ("No such file or directory").
std::optional<std::string> readApplicationFile(const std::filesystem::path &path,
                                               std::string *error);

} // namespace emul

#endif // EMUL_APPLICATIONFILE_H
