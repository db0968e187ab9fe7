// Files and folders made in places other users may share (a recording folder, a report's
// folder, the instance folder under XDG_RUNTIME_DIR), without following a link someone else
// planted there and without blocking on a special file. The system calls stay in
// safefile.cpp; elsewhere the checks use what Qt offers.
#ifndef SAFEFILE_H
#define SAFEFILE_H

#include <QFile>
#include <QString>
#include <cstdint>
#include <optional>

// How openRegularFile opens a file for writing.
enum class WriteMode { Append, Truncate };

// Opens path for writing, creating it (mode 0666 less the umask) when missing. Only a
// regular file of the effective user is opened: a symbolic link at path is never followed,
// a FIFO, device or folder is refused without blocking, and a file another user made (or
// planted beforehand in a shared folder) is refused before anything is written to it. False
// with *error set to a short reason ("is a symbolic link", "is not a regular file", "belongs
// to another user", or the system's message). The file is opened from its descriptor, so
// file.fileName() is empty: keep the path for messages.
bool openRegularFile(QFile &file, const QString &path, WriteMode mode, QString *error);

// How createNewFile treats a file already at the path.
enum class Existing { Refuse, Replace };

// Creates path as a new, empty file of the effective user (mode 0666 less the umask) and
// opens it unbuffered for writing; nothing that was there is ever opened. With Refuse,
// anything at path is refused ("already exists"); with Replace, a regular file there is
// replaced at once by the new one (made beside it, then renamed over it), and a symbolic
// link, folder or other file is refused. False with *error set to a short reason. The file is
// opened from its descriptor, so file.fileName() is empty.
bool createNewFile(QFile &file, const QString &path, Existing existing, QString *error);

// What is at a path, without following a symbolic link there.
enum class PathKind { Missing, RegularFile, Folder, SymbolicLink, Other };
PathKind pathKind(const QString &path);
// The size of a regular file (without following a link); null when it is not one.
std::optional<std::int64_t> regularFileSize(const QString &path);

// Why files should not be made in an existing folder: null when they may, otherwise a short
// reason. A folder that others may write to is refused unless it is sticky (as /tmp is),
// where nobody can remove or replace another user's file.
std::optional<QString> sharedFolderProblem(const QString &folder);

// Makes path a folder only its owner can use (mode 0700), creating it (not its parents) when
// missing. A symbolic link, anything that is not a folder, or a folder owned by another user
// is refused, and nothing is changed through it. False with *error set to a short reason.
bool makePrivateFolder(const QString &path, QString *error);

#endif // SAFEFILE_H
