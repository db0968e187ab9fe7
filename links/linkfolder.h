// The stable paths of one running instance's pseudo-terminals:
// $XDG_RUNTIME_DIR/tavrik-terminal/com1, com2 and int for the first instance,
// $XDG_RUNTIME_DIR/tavrik-terminal/2/... for a second one, and so on. Each folder belongs to
// the instance that holds its lock file; a lock left by an instance that died is taken over
// and its links replaced. The links go away with this object (a normal exit, or SIGINT and
// SIGTERM through QuitOnSignals).
//
// Each folder is made private (0700) without following a link: a folder that is a symbolic
// link, or belongs to another user, is refused (no stable paths). A folder whose lock is not
// a small regular file (a FIFO, a device, a link) or cannot be read as a lock is left alone
// with a notice, and the next one is tried. Only symbolic links are ever replaced or removed:
// a file or folder named like a link stays, with a notice, and that port has no stable path.
#ifndef LINKFOLDER_H
#define LINKFOLDER_H

#include <QLockFile>
#include <QString>
#include <QStringList>
#include <memory>

class LinkFolder
{
public:
    LinkFolder() = default;
    ~LinkFolder();
    LinkFolder(const LinkFolder &) = delete;
    LinkFolder &operator=(const LinkFolder &) = delete;

    // The folder all instances' folders are in; empty without XDG_RUNTIME_DIR.
    static QString baseFolder();

    // Takes the first folder no live instance holds. False (and no links) without
    // XDG_RUNTIME_DIR, or when no folder can be made; *error then says why.
    bool take(QString *error);
    QString folder() const { return folder_; }

    // Replaces whatever is at folder()/name by a symbolic link to target. Returns the
    // link's path, empty when it could not be made.
    QString link(const QString &name, const QString &target);
    // Removes a stale folder()/name, left by a dead instance, that this one does not use.
    void removeStale(const QString &name);

private:
    QString folder_;
    bool nested_ = false;
    std::unique_ptr<QLockFile> lock_;
    QStringList links_;
    QStringList targets_;
};

#endif // LINKFOLDER_H
