// Files a user names for a program to read (scenario files, terminal applications): only a
// regular file, and only up to a size given for its kind, so that a FIFO, a device such as
// /dev/zero or a huge file is refused with a clear reason before anything is read. The
// system calls stay in inputfile.cpp.
#ifndef INPUTFILE_H
#define INPUTFILE_H

#include "tavrik/em_limits.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

// The largest files read: a scenario file (its YAML parser needs a few hundred bytes per
// byte of a hostile file), and a terminal application's Lua source: the contract's limit,
// which the library checks again when it reads the file.
inline constexpr std::int64_t MaxScenarioFileBytes = 1024 * 1024;
inline constexpr std::int64_t MaxApplicationFileBytes = EMUL_MAX_APPLICATION_FILE_BYTES;

// "1 MiB", "4 MiB", "512 KiB", "64 GiB", "100 bytes": a limit (in the largest binary unit that
// divides it) as messages and documentation give it.
QString byteSizeText(std::int64_t bytes);

// Why path cannot be read as an input file of at most maxBytes: null when it can. The path's
// kind is checked without opening it (a FIFO is never opened for reading), then it is opened
// without blocking to see that it can be read. The reason is short, without the path: "no
// such file or directory", "is a folder", "is a FIFO, not a regular file", "is larger than
// 1 MiB".
std::optional<QString> inputFileProblem(const QString &path, std::int64_t maxBytes);

// The whole of path, checked as inputFileProblem checks it; a file that grows past maxBytes
// while it is read is refused too. Null with *error set to the short reason.
std::optional<QByteArray> readInputFile(const QString &path, std::int64_t maxBytes, QString *error);

#endif // INPUTFILE_H
