#include "linkfolder.h"

#include "options.h"
#include "safefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace
{
constexpr int MaxInstances = 99;
// A lock file of this program holds a process id, a program and a host name: a few dozen
// bytes. A bigger one is not ours and is never read.
constexpr std::int64_t MaxLockSize = 4096;

QString kindName(PathKind kind)
{
    switch (kind) {
    case PathKind::Folder:
        return QStringLiteral("a folder");
    case PathKind::RegularFile:
        return QStringLiteral("a regular file");
    case PathKind::SymbolicLink:
        return QStringLiteral("a symbolic link");
    default:
        return QStringLiteral("a special file");
    }
}
} // namespace

LinkFolder::~LinkFolder()
{
    for (qsizetype i = 0; i < links_.size(); ++i)
        // Only a link that still points to our pseudo-terminal.
        if (QFileInfo(links_[i]).symLinkTarget() == targets_[i])
            QFile::remove(links_[i]);
    if (lock_)
        lock_->unlock();
    if (nested_)
        QDir().rmdir(folder_);
}

QString LinkFolder::baseFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return {};
    return QDir(runtime).filePath(QStringLiteral("tavrik-terminal"));
}

bool LinkFolder::take(QString *error)
{
    const QString base = baseFolder();
    if (base.isEmpty()) {
        if (error)
            *error = QStringLiteral("XDG_RUNTIME_DIR is not set");
        return false;
    }
    // XDG_RUNTIME_DIR itself is the user's own folder.
    QDir().mkpath(QFileInfo(base).path());
    for (int instance = 1; instance <= MaxInstances; ++instance) {
        const QString folder =
            instance == 1 ? base : QDir(base).filePath(QString::number(instance));
        // Never through a link: another folder's mode would be changed and its files removed.
        if (!makePrivateFolder(folder, error))
            return false;
        const QString lockPath = QDir(folder).filePath(QStringLiteral("lock"));
        // A FIFO or a device as the lock would hang or flood the start when read; a big file
        // is no lock of ours either. Such a folder is left alone.
        const PathKind lockKind = pathKind(lockPath);
        const std::optional<std::int64_t> lockSize = regularFileSize(lockPath);
        if (lockKind != PathKind::Missing && (!lockSize || *lockSize > MaxLockSize)) {
            printNotice(
                QStringLiteral("%1 is %2, not a lock file of this program; that folder "
                               "is left alone (remove it if no instance runs)")
                    .arg(lockPath, lockSize ? QStringLiteral("too big") : kindName(lockKind)));
            continue;
        }
        auto lock = std::make_unique<QLockFile>(lockPath);
        // Stale only when its process is gone, however old.
        lock->setStaleLockTime(0);
        if (lock->tryLock(0)) {
            folder_ = folder;
            nested_ = instance > 1;
            lock_ = std::move(lock);
            return true;
        }
        if (lock->error() != QLockFile::LockFailedError) {
            if (error)
                *error = QStringLiteral("cannot lock %1").arg(folder);
            return false;
        }
        qint64 pid = 0;
        QString hostName, appName;
        if (!lock->getLockInfo(&pid, &hostName, &appName))
            printNotice(QStringLiteral("%1 cannot be read as a lock file; that folder is left "
                                       "alone (remove the lock if no instance runs)")
                            .arg(lockPath));
    }
    if (error)
        *error = QStringLiteral("more than %1 instances running").arg(MaxInstances);
    return false;
}

QString LinkFolder::link(const QString &name, const QString &target)
{
    if (folder_.isEmpty())
        return {};
    const QString path = QDir(folder_).filePath(name);
    const PathKind kind = pathKind(path);
    if (kind != PathKind::Missing && kind != PathKind::SymbolicLink) {
        // Not something this program made: left as it is.
        printNotice(QStringLiteral("no stable link %1: it is %2 (remove it to have the link)")
                        .arg(path, kindName(kind)));
        return {};
    }
    if (kind == PathKind::SymbolicLink)
        QFile::remove(path);
    if (!QFile::link(target, path)) {
        printNotice(QStringLiteral("no stable link %1: it cannot be made").arg(path));
        return {};
    }
    links_.append(path);
    targets_.append(target);
    return path;
}

void LinkFolder::removeStale(const QString &name)
{
    if (folder_.isEmpty())
        return;
    const QString path = QDir(folder_).filePath(name);
    if (pathKind(path) == PathKind::SymbolicLink)
        QFile::remove(path);
}
