// Files made in places other users may share: a new file never opens what is at its path,
// and a file another user made there is never written to.
#include "safefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Creates the file or cuts an existing one to nothing first. A failed write returns -1 and a short
// one a smaller count, so comparing with the size catches both.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What a test plants at the path before the file is made.
enum class Planted { Nothing, File, Link, DanglingLink, Folder, Fifo };

// Has to return void, because QVERIFY and QSKIP leave the function they stand in with a bare
// return. That ends plant() and not the test that called it.
void plant(Planted what, const QString &path, const QString &target)
{
    switch (what) {
    case Planted::Nothing:
        break;
    case Planted::File:
        QVERIFY(writeAll(path, "old"));
        break;
    case Planted::Link:
        // The target gets contents of its own, so that the test can tell afterwards whether
        // something was written through the link.
        QVERIFY(writeAll(target, "target"));
        QVERIFY(QFile::link(target, path));
        break;
    case Planted::DanglingLink:
        // The target is left missing on purpose. Opening the link for writing in the ordinary way
        // would create it, and the test looks for exactly that.
        QVERIFY(QFile::link(target, path));
        break;
    case Planted::Folder:
        QVERIFY(QDir().mkdir(path));
        break;
    case Planted::Fifo:
#ifdef Q_OS_UNIX
        // Opening a FIFO for writing normally waits until someone reads from it, so code that
        // opened the path before looking at its type could hang here.
        QVERIFY(mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
#else
        QSKIP("no FIFOs here");
#endif
        break;
    }
}

// Another user's id for files a test plants as them, when the test may (as root).
std::optional<uint> otherUser()
{
#ifdef Q_OS_UNIX
    // Giving a file to another user takes root's rights. For anyone else the result is empty and
    // the caller skips its test.
    if (geteuid() == 0)
        return 65534; // nobody
#endif
    return std::nullopt;
}

} // namespace

// QFETCH and addColumn need these types known to the meta-type system. The macro has to stand at
// global scope, hence after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Planted)
Q_DECLARE_METATYPE(Existing)

class SafeFileTest : public QObject
{
    Q_OBJECT

private slots:
    void createNewFile_data()
    {
        QTest::addColumn<Planted>("planted");
        QTest::addColumn<Existing>("existing");
        QTest::addColumn<QString>("error"); // empty: made
        const auto R = Existing::Refuse;
        const auto P = Existing::Replace;
        QTest::newRow("nothing, refuse") << Planted::Nothing << R << "";
        QTest::newRow("nothing, replace") << Planted::Nothing << P << "";
        QTest::newRow("a file, refuse") << Planted::File << R << "already exists";
        QTest::newRow("a file, replace") << Planted::File << P << "";
        // Replace makes no difference for links: they are refused in both modes, whether or not
        // the target exists. Of the things planted here, only a regular file may be replaced.
        QTest::newRow("a link, refuse") << Planted::Link << R << "is a symbolic link";
        QTest::newRow("a link, replace") << Planted::Link << P << "is a symbolic link";
        QTest::newRow("a dangling link, refuse")
            << Planted::DanglingLink << R << "is a symbolic link";
        QTest::newRow("a dangling link, replace")
            << Planted::DanglingLink << P << "is a symbolic link";
        QTest::newRow("a folder, refuse") << Planted::Folder << R << "is not a regular file";
        QTest::newRow("a folder, replace") << Planted::Folder << P << "is not a regular file";
        QTest::newRow("a FIFO, refuse") << Planted::Fifo << R << "is not a regular file";
        QTest::newRow("a FIFO, replace") << Planted::Fifo << P << "is not a regular file";
    }
    void createNewFile()
    {
        QFETCH(Planted, planted);
        QFETCH(Existing, existing);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("session.yaml"));
        const QString target = dir.filePath(QStringLiteral("target"));
        plant(planted, path, target);
        QFile file;
        QString why;
        const bool made = ::createNewFile(file, path, existing, &why);
        // Checks success too: the error column is then empty, so a file that was made must leave
        // no message behind.
        QCOMPARE(why, error);
        QCOMPARE(made, error.isEmpty());
        if (made) {
            // Unbuffered means each write goes straight to the system, with nothing held back in
            // the QFile until it is closed.
            QVERIFY(file.openMode() & QIODevice::Unbuffered);
            QCOMPARE(file.write("new"), 3);
            file.close();
            QCOMPARE(readAll(path), QByteArray("new"));
            QVERIFY(!QFileInfo(path).isSymLink());
        }
        // Nothing that was there was written to or followed; nothing is left beside it.
        if (planted == Planted::Link)
            QCOMPARE(readAll(target), QByteArray("target"));
        // The target would exist now if the link had been followed while creating the file.
        if (planted == Planted::DanglingLink)
            QVERIFY(!QFileInfo::exists(target));
        if (planted == Planted::File && !made)
            QCOMPARE(readAll(path), QByteArray("old"));
        // In every row something is left at session.yaml, either the new file or what was planted.
        // A temporary file left behind would show up as an extra name. QDir::System is needed in
        // the listing, as Qt leaves out FIFOs and dangling links without it.
        QStringList expected{QStringLiteral("session.yaml")};
        if (planted == Planted::Link)
            expected << QStringLiteral("target");
        QCOMPARE(
            QDir(dir.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDir::Name),
            expected);
    }

#ifdef Q_OS_UNIX
    // The new file has the mode any new file gets (0666 less the umask), not the temporary
    // file's 0600.
    void newFileMode_data()
    {
        QTest::addColumn<Existing>("existing");
        QTest::newRow("refuse") << Existing::Refuse;
        QTest::newRow("replace") << Existing::Replace;
    }
    void newFileMode()
    {
        QFETCH(Existing, existing);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s.yaml"));
        // The file is written in both rows, but only Replace depends on it. For Refuse it is
        // removed again, since that mode needs a free path to succeed.
        QVERIFY(writeAll(path, "old") || existing == Existing::Refuse);
        if (existing == Existing::Refuse)
            QFile::remove(path);
        // With this mask a new file gets 0666 & ~027 = 0640, which differs from 0600 and from the
        // usual 0644. The mask belongs to the whole process, so it is put back right after the
        // call, before a failing check can leave the function.
        const mode_t mask = umask(027);
        QFile file;
        QString why;
        const bool made = ::createNewFile(file, path, existing, &why);
        umask(mask);
        QVERIFY2(made, qPrintable(why));
        struct stat info {
        };
        QCOMPARE(stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0640));
        QCOMPARE(info.st_uid, geteuid());
    }

    // A file another user planted in a shared folder: written to by none of the ways files
    // are opened, and replaced (by a file of our own) only when asked.
    void anotherUsersFile_data()
    {
        QTest::addColumn<int>("how"); // 0, 1: openRegularFile append, truncate; 2, 3: create
        QTest::addColumn<QString>("error");
        QTest::newRow("appended to") << 0 << "belongs to another user";
        QTest::newRow("truncated") << 1 << "belongs to another user";
        QTest::newRow("made new") << 2 << "already exists";
        QTest::newRow("replaced") << 3 << "";
    }
    void anotherUsersFile()
    {
        QFETCH(int, how);
        QFETCH(QString, error);
        const std::optional<uint> other = otherUser();
        if (!other)
            QSKIP("only root can plant another user's file");
        QTemporaryDir dir;
        // World-writable with the sticky bit, the mode usual for /tmp: anyone may create files,
        // but only a file's owner, the folder's owner or root may remove or rename them.
        QVERIFY(chmod(QFile::encodeName(dir.path()).constData(), 01777) == 0);
        const QString path = dir.filePath(QStringLiteral("com2.log"));
        QVERIFY(writeAll(path, "theirs"));
        // The mode lets everybody write, so the permission bits give no ground for refusing. The
        // expected message is about the owner.
        QVERIFY(chmod(QFile::encodeName(path).constData(), 0666) == 0);
        QVERIFY(chown(QFile::encodeName(path).constData(), *other, *other) == 0);
        QFile file;
        QString why;
        // Values below 2 open the existing path, 0 to append and 1 to truncate. The others create
        // a file, 2 refusing and 3 replacing what is there.
        const bool opened =
            how < 2 ? openRegularFile(file, path,
                                      how == 0 ? WriteMode::Append : WriteMode::Truncate, &why)
                    : ::createNewFile(file, path, how == 2 ? Existing::Refuse : Existing::Replace,
                                      &why);
        QCOMPARE(why, error);
        QCOMPARE(opened, error.isEmpty());
        struct stat info {
        };
        QCOMPARE(stat(QFile::encodeName(path).constData(), &info), 0);
        if (opened) {
            file.write("ours");
            file.close();
            // The owner tells a replaced file from one that was merely emptied: a truncated file
            // would still belong to the other user.
            QCOMPARE(info.st_uid, geteuid());
            QCOMPARE(readAll(path), QByteArray("ours"));
        } else {
            QCOMPARE(info.st_uid, *other);
            // The contents must be whole even after the truncating attempt, so the owner has to be
            // checked before anything is cut off.
            QCOMPARE(readAll(path), QByteArray("theirs"));
        }
    }
#endif
};

QTEST_GUILESS_MAIN(SafeFileTest)
#include "tst_safefile.moc"
