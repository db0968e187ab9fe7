/*
 * Gives each running instance its own folder below XDG_RUNTIME_DIR and keeps links to
 * pseudo-terminals there. take() must succeed first: it claims a folder by holding its lock file,
 * and until then link() and removeStale() do nothing. links_ and targets_ are filled in step, so
 * that the destructor can check each link against its target.
 */
#include "linkfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace
{
constexpr int MaxInstances = 99;
}

LinkFolder::~LinkFolder()
{
    for (qsizetype i = 0; i < links_.size(); ++i)
        // Only a link that still points to our pseudo-terminal.
        if (QFileInfo(links_[i]).symLinkTarget() == targets_[i])
            QFile::remove(links_[i]);
    // Unlocked after the links are removed, so that the next holder does not meet them, and before
    // rmdir, which needs the folder empty of the lock file too.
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
    // The first instance uses the base folder itself, the second its subfolder 2, and so on. Only
    // a lock held elsewhere leads to the next number; other errors end the search.
    for (int instance = 1; instance <= MaxInstances; ++instance) {
        const QString folder =
            instance == 1 ? base : QDir(base).filePath(QString::number(instance));
        if (!QDir().mkpath(folder)) {
            if (error)
                *error = QStringLiteral("cannot create %1").arg(folder);
            return false;
        }
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
        auto lock = std::make_unique<QLockFile>(QDir(folder).filePath(QStringLiteral("lock")));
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
    // QFile::link does not replace an existing entry.
    QFile::remove(path);
    if (!QFile::link(target, path))
        return {};
    links_.append(path);
    targets_.append(target);
    return path;
}

void LinkFolder::removeStale(const QString &name)
{
    if (folder_.isEmpty())
        return;
    const QString path = QDir(folder_).filePath(name);
    // Also true for a link whose target is gone; an ordinary file is left alone.
    if (QFileInfo(path).isSymLink())
        QFile::remove(path);
}
