/*
 * Tells what occupies the path of a Unix socket, and removes a socket from it. socketPathState()
 * looks at the path itself with lstat, then tries a connection to tell a listening socket from a
 * dead one. removeSocketFile() repeats only the type test, so a caller must have seen Dead first.
 * On systems other than Unix the path counts as missing and nothing is removed.
 */
#include "socketfile.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

QString kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISREG(mode))
        return QStringLiteral("a file");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a socket");
}

} // namespace

SocketPathState socketPathState(const QString &path, QString *what)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info = {};
    // Only ENOENT is taken as proof that nothing is there; a folder that may not be searched, for
    // one, gives Unknown.
    if (::lstat(name.constData(), &info) != 0)
        return errno == ENOENT ? SocketPathState::Missing : SocketPathState::Unknown;
    if (!S_ISSOCK(info.st_mode)) {
        if (what)
            *what = kindOf(info.st_mode);
        return SocketPathState::NotSocket;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path must hold the name and its closing NUL, which the zeroed address supplies: with
    // room for 108 bytes, a name of 107 fits and one of 108 does not.
    if (static_cast<std::size_t>(name.size()) >= sizeof address.sun_path)
        return SocketPathState::Unknown;
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    // Without waiting: a listener whose queue is full answers EAGAIN, and counts as one.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return SocketPathState::Unknown;
    const int result =
        ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // Kept before close(), which may change errno.
    const int error = result == 0 ? 0 : errno;
    ::close(probe);
    if (error == ECONNREFUSED)
        return SocketPathState::Dead;
    if (error == 0 || error == EAGAIN || error == EINPROGRESS)
        return SocketPathState::Listening;
    if (what)
        *what = QString::fromLocal8Bit(std::strerror(error));
    return SocketPathState::Unknown;
}

bool removeSocketFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info = {};
    return ::lstat(name.constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
           ::unlink(name.constData()) == 0;
}

#else

// Local sockets elsewhere are named pipes: no file is in the way.
SocketPathState socketPathState(const QString &, QString *)
{
    return SocketPathState::Missing;
}

bool removeSocketFile(const QString &)
{
    return false;
}

#endif
