/*
 * Opens, creates and inspects files and folders, telling a symbolic link at the path apart from
 * what it points to. On Unix, openRegularFile and makePrivateFolder open first and judge the open
 * descriptor with fstat, so the thing checked is the thing used; createNewFile relies on O_EXCL or
 * on a rename instead. There pathKind decides whether a replacement may go ahead, and elsewhere it
 * mostly picks the wording of a refusal. Other systems get a second set of the same functions,
 * which look at the path through Qt and then act on it.
 */
#include "safefile.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{
QString systemMessage(int error)
{
    // strerror answers in the encoding of the locale, which need not be UTF-8.
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

#ifdef Q_OS_UNIX

bool openRegularFile(QFile &file, const QString &path, WriteMode mode, QString *error)
{
    // Lets every refusal below be one return statement; a caller that wants no reason passes null.
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // O_NONBLOCK: opening a FIFO must not wait for a reader; it is refused below anyway.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                      (mode == WriteMode::Append ? O_APPEND : 0);
    // Kept in a variable because constData() points into it for as long as the call needs the
    // path.
    const QByteArray native = QFile::encodeName(path);
    // O_TRUNC is left out of the flags, since the file has not been checked yet. The mode applies
    // only to a file made here: with a umask of 022 it becomes 0644.
    const int fd = ::open(native.constData(), flags, 0666);
    if (fd < 0) {
        // Copied at once, because the calls that build the message could change errno.
        const int why = errno;
        // ELOOP is what O_NOFOLLOW gives for a link; a FIFO without a reader gives ENXIO.
        if (why == ELOOP)
            return fail(QStringLiteral("is a symbolic link"));
        // A folder opened for writing gives EISDIR.
        if (why == ENXIO || why == EISDIR)
            return fail(QStringLiteral("is not a regular file"));
        return fail(systemMessage(why));
    }
    struct stat info {
    };
    // The descriptor is examined, not the path, so swapping the path after the open changes
    // nothing. A device, or a FIFO that has a reader, opens without error and is caught here.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("is not a regular file"));
    }
    // A file another user made stays theirs whatever is written into it: they could read and
    // rewrite it afterwards. (The kernel's protected_regular would refuse it in a sticky
    // folder, but it is off on many machines.)
    if (info.st_uid != geteuid()) {
        ::close(fd);
        return fail(QStringLiteral("belongs to another user"));
    }
    // Non-blocking mode was wanted for the open only; later writes get the ordinary behaviour
    // back.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Truncated only now that it is known to be a regular file.
    if (mode == WriteMode::Truncate && ftruncate(fd, 0) != 0) {
        // Saved before close(), which may set errno itself.
        const int why = errno;
        ::close(fd);
        return fail(systemMessage(why));
    }
    // Appending is really done by O_APPEND on the descriptor; this tells QFile about the same
    // choice.
    const QIODevice::OpenMode qtMode =
        QIODevice::WriteOnly |
        (mode == WriteMode::Append ? QIODevice::Append : QIODevice::Truncate);
    // With AutoCloseHandle the QFile owns the descriptor once open() succeeds. When it fails, the
    // descriptor is still ours and is closed here.
    if (!file.open(fd, qtMode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(file.errorString());
    }
    return true;
}

// Refuse leaves the decision to the kernel with O_EXCL. Replace checks what is there, fills in a
// temporary file's mode and renames it over the path, so a failure before the rename leaves the
// old file as it was.
bool createNewFile(QFile &file, const QString &path, Existing existing, QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QByteArray native = QFile::encodeName(path);
    // Hands the descriptor to the QFile, or closes it when that fails; either way the caller has
    // nothing left to close.
    const auto opened = [&](int fd) {
        if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                       QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            return fail(file.errorString());
        }
        return true;
    };
    if (existing == Existing::Refuse) {
        // O_EXCL: made here and now, by us; a link or file planted at the path is refused.
        const int fd =
            ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // O_EXCL gives EEXIST for whatever is at the path, even a link that leads nowhere. The
        // refusal is already certain, and pathKind only chooses its wording.
        if (fd < 0 && errno == EEXIST) {
            switch (pathKind(path)) {
            case PathKind::SymbolicLink:
                return fail(QStringLiteral("is a symbolic link"));
            case PathKind::RegularFile:
            case PathKind::Missing: // gone again since
                return fail(QStringLiteral("already exists"));
            default:
                return fail(QStringLiteral("is not a regular file"));
            }
        }
        if (fd < 0)
            return fail(systemMessage(errno));
        return opened(fd);
    }
    // Looked at before the temporary file is made, so a refusal leaves nothing to clear away.
    switch (pathKind(path)) {
    case PathKind::Missing:
    case PathKind::RegularFile:
        break;
    case PathKind::SymbolicLink:
        return fail(QStringLiteral("is a symbolic link"));
    default:
        return fail(QStringLiteral("is not a regular file"));
    }
    // Made beside it under a name nobody can have chosen, then renamed over it: the path is
    // never opened, and whatever another user may have made there is replaced, not written to.
    const QFileInfo info(path);
    // For /srv/out/log.txt the template is /srv/out/.log.txt.XXXXXX. Being in the same folder
    // keeps the rename within one file system, where it replaces the old file in a single step.
    QByteArray temporary = QFile::encodeName(
        QDir(info.absolutePath()).filePath(QStringLiteral(".%1.XXXXXX").arg(info.fileName())));
    // mkostemp writes the letters it chose over the X's, so it needs the array's own writable
    // data, and the array then holds the name to rename.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(systemMessage(errno));
    // The umask can only be read by setting it, so it is set to 0 and put back straight away.
    const mode_t mask = umask(0);
    umask(mask);
    // mkostemp makes the file with mode 0600; this gives it the mode a plain open would have, 0644
    // for a umask of 022. It comes before the rename so that the file appears at the path with its
    // final mode.
    if (fchmod(fd, 0666 & ~mask) != 0 || ::rename(temporary.constData(), native.constData()) != 0) {
        // Saved before the clean-up calls, which may change errno.
        const int why = errno;
        ::unlink(temporary.constData());
        ::close(fd);
        return fail(systemMessage(why));
    }
    // The descriptor belongs to the file, not to its name, so it is still the right one after the
    // rename.
    return opened(fd);
}

PathKind pathKind(const QString &path)
{
    struct stat info {
    };
    // Any failure counts as Missing, including a folder on the way that may not be searched.
    if (lstat(QFile::encodeName(path).constData(), &info) != 0)
        return PathKind::Missing;
    // lstat describes the link itself, so a link to a regular file ends here and not at the next
    // test.
    if (S_ISLNK(info.st_mode))
        return PathKind::SymbolicLink;
    if (S_ISREG(info.st_mode))
        return PathKind::RegularFile;
    if (S_ISDIR(info.st_mode))
        return PathKind::Folder;
    return PathKind::Other;
}

std::optional<std::int64_t> regularFileSize(const QString &path)
{
    struct stat info {
    };
    // A link is not a regular file to lstat, so it gives null even when its target is one.
    if (lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

std::optional<QString> sharedFolderProblem(const QString &folder)
{
    struct stat info {
    };
    // Unlike the other checks this one follows a link: the folder that files would really land in
    // is what counts.
    if (stat(QFile::encodeName(folder).constData(), &info) != 0)
        return systemMessage(errno);
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("not a folder");
    // Mode 0777 is refused, while 1777 passes because of its sticky bit.
    if ((info.st_mode & S_IWOTH) && !(info.st_mode & S_ISVTX))
        return QStringLiteral("other users may write to it (and it is not sticky)");
    return std::nullopt;
}

bool makePrivateFolder(const QString &path, QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("%1 %2").arg(path, why);
        return false;
    };
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is no failure yet: whatever is there already goes through the same checks as a new
    // folder.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return fail(QStringLiteral("cannot be created: ") + systemMessage(errno));
    // Opened without following a link, so the mode is changed on this very folder.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved because pathKind makes a system call of its own and may overwrite errno.
        const int why = errno;
        // A link gives ELOOP or ENOTDIR, depending on which flag the system checks first.
        const PathKind kind = pathKind(path);
        if (kind == PathKind::SymbolicLink)
            return fail(QStringLiteral("is a symbolic link"));
        if (kind != PathKind::Folder)
            return fail(QStringLiteral("is not a folder"));
        return fail(QStringLiteral("cannot be opened: ") + systemMessage(why));
    }
    struct stat info {
    };
    // Ownership is settled first, and the && below keeps fchmod from being tried on a folder that
    // is not ours.
    const bool ours = fstat(fd, &info) == 0 && info.st_uid == geteuid();
    // The mask 07777 takes in the set-id and sticky bits too, so 01700 is also brought to 0700. A
    // folder that has the right mode already is not touched.
    const bool made = ours && ((info.st_mode & 07777) == 0700 || fchmod(fd, 0700) == 0);
    // Read before close() can change it; it is used only when fchmod has failed.
    const int why = errno;
    ::close(fd);
    if (!ours)
        return fail(QStringLiteral("belongs to another user"));
    if (!made)
        return fail(QStringLiteral("cannot be made private: ") + systemMessage(why));
    return true;
}

#else

// Without POSIX calls: the same checks through Qt, just before opening (a link planted in
// between is not caught here).
bool openRegularFile(QFile &file, const QString &path, WriteMode mode, QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // Missing is accepted as well, since opening for writing creates the file.
    const PathKind kind = pathKind(path);
    if (kind == PathKind::SymbolicLink)
        return fail(QStringLiteral("is a symbolic link"));
    if (kind != PathKind::Missing && kind != PathKind::RegularFile)
        return fail(QStringLiteral("is not a regular file"));
    file.setFileName(path);
    const QIODevice::OpenMode qtMode =
        QIODevice::WriteOnly |
        (mode == WriteMode::Append ? QIODevice::Append : QIODevice::Truncate);
    if (!file.open(qtMode))
        return fail(file.errorString());
    return true;
}

bool createNewFile(QFile &file, const QString &path, Existing existing, QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const PathKind kind = pathKind(path);
    // Tested before the kinds are told apart, so with Refuse a link or folder is reported as
    // existing too.
    if (kind != PathKind::Missing && existing == Existing::Refuse)
        return fail(QStringLiteral("already exists"));
    if (kind == PathKind::SymbolicLink)
        return fail(QStringLiteral("is a symbolic link"));
    if (kind != PathKind::Missing && kind != PathKind::RegularFile)
        return fail(QStringLiteral("is not a regular file"));
    // NewOnly below fails when the file exists, so the old one has to go first. If the open then
    // fails, the old file is already gone.
    if (kind == PathKind::RegularFile && !QFile::remove(path))
        return fail(QStringLiteral("cannot be replaced"));
    file.setFileName(path);
    // NewOnly makes the open fail if something has appeared at the path since the look above.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return fail(file.errorString());
    return true;
}

PathKind pathKind(const QString &path)
{
    const QFileInfo info(path);
    // Asked before exists(), which follows a link and would report one with a missing target as
    // Missing.
    if (info.isSymLink() || info.isJunction())
        return PathKind::SymbolicLink;
    if (!info.exists())
        return PathKind::Missing;
    if (info.isFile())
        return PathKind::RegularFile;
    if (info.isDir())
        return PathKind::Folder;
    return PathKind::Other;
}

std::optional<std::int64_t> regularFileSize(const QString &path)
{
    // Rules out a link first, because QFileInfo::size() would give the size of its target.
    if (pathKind(path) != PathKind::RegularFile)
        return std::nullopt;
    return QFileInfo(path).size();
}

std::optional<QString> sharedFolderProblem(const QString &folder)
{
    // Only tells whether it is a folder; who may write to it is not examined here.
    if (!QFileInfo(folder).isDir())
        return QStringLiteral("not a folder");
    return std::nullopt;
}

bool makePrivateFolder(const QString &path, QString *error)
{
    const PathKind kind = pathKind(path);
    if (kind == PathKind::SymbolicLink || (kind != PathKind::Missing && kind != PathKind::Folder)) {
        if (error)
            *error = QStringLiteral("%1 is not a folder").arg(path);
        return false;
    }
    // Also succeeds when the folder exists already.
    if (!QDir().mkpath(path)) {
        if (error)
            *error = QStringLiteral("%1 cannot be created").arg(path);
        return false;
    }
    return true;
}

#endif
