/*
 * Checks that a path names a regular file within a size limit, and reads such a file whole. On
 * Unix both public functions go through openChecked(), and the content is read from the very
 * descriptor that was checked. Elsewhere Qt's file classes do the work, and reading opens the path
 * again after the check. An empty optional means success from inputFileProblem() but failure from
 * readInputFile(). A file past the limit is refused, not cut short.
 */
#include "inputfile.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Picks the largest unit that divides the size exactly, so the text is never rounded: 1048576
// gives "1 MiB", 1572864 gives "1536 KiB" and 1536 gives "1536 bytes".
QString byteSizeText(std::int64_t bytes)
{
    constexpr std::pair<const char *, int> units[] = {
        {"TiB", 40}, {"GiB", 30}, {"MiB", 20}, {"KiB", 10}};
    // Zero is a multiple of every unit, so without the test for more than zero it would read "0
    // TiB" instead of "0 bytes".
    for (const auto &[unit, bits] : units)
        if (bytes > 0 && bytes % (std::int64_t(1) << bits) == 0)
            return QStringLiteral("%1 %2").arg(bytes >> bits).arg(QLatin1String(unit));
    return QStringLiteral("%1 bytes").arg(bytes);
}

namespace
{

QString tooLarge(std::int64_t maxBytes)
{
    return QStringLiteral("is larger than %1").arg(byteSizeText(maxBytes));
}

#ifdef Q_OS_UNIX

QString systemMessage(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Empty for a regular file. The info comes from stat() or fstat(), which follow symbolic links, so
// a link is judged by its target.
std::optional<QString> kindProblem(const struct stat &info)
{
    if (S_ISREG(info.st_mode))
        return std::nullopt;
    if (S_ISDIR(info.st_mode))
        return QStringLiteral("is a folder");
    if (S_ISFIFO(info.st_mode))
        return QStringLiteral("is a FIFO, not a regular file");
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        return QStringLiteral("is a device, not a regular file");
    if (S_ISSOCK(info.st_mode))
        return QStringLiteral("is a socket, not a regular file");
    return QStringLiteral("is not a regular file");
}

// A descriptor open for reading on path, a regular file of at most maxBytes; -1 with *why set.
int openChecked(const QString &path, std::int64_t maxBytes, QString *why)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat before {
    };
    // The kind first, from the path alone: opening a FIFO for reading waits for a writer.
    if (::stat(native.constData(), &before) != 0) {
        *why = systemMessage(errno);
        return -1;
    }
    if (const auto problem = kindProblem(before)) {
        *why = *problem;
        return -1;
    }
    // The limit itself is allowed: with maxBytes 1024, a file of 1024 bytes passes and one of 1025
    // is refused.
    if (before.st_size > maxBytes) {
        *why = tooLarge(maxBytes);
        return -1;
    }
    // Without blocking, in case something else was put at the path in the meantime; what was
    // opened is checked again.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = systemMessage(errno);
        return -1;
    }
    struct stat opened {
    };
    // Asks about the descriptor, not the path, so the answer holds for the file that will be read
    // even if the path is replaced later. Here and below the message is made before close(), which
    // may change errno.
    if (::fstat(fd, &opened) != 0) {
        *why = systemMessage(errno);
        ::close(fd);
        return -1;
    }
    std::optional<QString> problem = kindProblem(opened);
    if (!problem && opened.st_size > maxBytes)
        problem = tooLarge(maxBytes);
    if (problem) {
        *why = *problem;
        ::close(fd);
        return -1;
    }
    return fd;
}

#endif

} // namespace

#ifdef Q_OS_UNIX

// Really opens the file, so missing read permission is reported as well as a wrong kind or size.
std::optional<QString> inputFileProblem(const QString &path, std::int64_t maxBytes)
{
    QString why;
    const int fd = openChecked(path, maxBytes, &why);
    if (fd < 0)
        return why;
    ::close(fd);
    return std::nullopt;
}

std::optional<QByteArray> readInputFile(const QString &path, std::int64_t maxBytes, QString *error)
{
    QString why;
    const int fd = openChecked(path, maxBytes, &why);
    if (fd < 0) {
        if (error)
            *error = why;
        return std::nullopt;
    }
    QByteArray text;
    // One byte more than allowed tells a file that grew past the limit.
    const std::int64_t cap = maxBytes + 1;
    char buffer[65536];
    // Reads to the end of the file rather than trusting the reported size, which may have changed
    // since. With maxBytes 100000 the cap is 100001: a first full read takes 65536 bytes and the
    // next asks for at most 34465.
    while (static_cast<std::int64_t>(text.size()) < cap) {
        const std::int64_t room = cap - static_cast<std::int64_t>(text.size());
        const ssize_t n = ::read(
            fd, buffer, static_cast<std::size_t>(std::min<std::int64_t>(room, sizeof buffer)));
        // A signal interrupted the read before any byte came, so it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = systemMessage(errno);
            ::close(fd);
            if (error)
                *error = why;
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<qsizetype>(n));
    }
    ::close(fd);
    // Reached only when the extra byte was read, which means the file is over the limit now
    // although it passed the check at opening.
    if (static_cast<std::int64_t>(text.size()) > maxBytes) {
        if (error)
            *error = tooLarge(maxBytes);
        return std::nullopt;
    }
    return text;
}

#else

std::optional<QString> inputFileProblem(const QString &path, std::int64_t maxBytes)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("No such file or directory");
    // Folders are tested before the general case to get their own message, worded as on Unix.
    if (info.isDir())
        return QStringLiteral("is a folder");
    if (!info.isFile())
        return QStringLiteral("is not a regular file");
    if (info.size() > maxBytes)
        return tooLarge(maxBytes);
    // A trial opening finds problems the file information does not show, such as a lock or missing
    // permission. The file closes when it goes out of scope.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    return std::nullopt;
}

std::optional<QByteArray> readInputFile(const QString &path, std::int64_t maxBytes, QString *error)
{
    if (const auto problem = inputFileProblem(path, maxBytes)) {
        if (error)
            *error = *problem;
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    // Asks for one byte past the limit, since the file may have grown after the check: with a
    // limit of 10, a file now 25 bytes long yields 11 and is refused.
    QByteArray text = file.read(maxBytes + 1);
    if (text.size() > maxBytes) {
        if (error)
            *error = tooLarge(maxBytes);
        return std::nullopt;
    }
    return text;
}

#endif
