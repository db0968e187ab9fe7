// The instance folders under XDG_RUNTIME_DIR that hold the pseudo-terminals' stable links:
// instances side by side, and what another user (or a crash) may have left there.
#include "capturedstderr.h"
#include "linkfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
mode_t modeOf(const QString &path)
{
    struct stat info {
    };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A short write counts as failure. The file is closed when the function returns, so the bytes are
// there for the code under test to read.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
} // namespace

// Each test builds a folder tree in a fresh temporary directory, plants something in it where
// needed, and then lets LinkFolder work on it. take() claims an instance folder and must succeed
// before link() can place a port's link there; destroying the object removes what it made. Checks
// look at the file system and at captured stderr as well as at return values, since much of what
// matters is what was left untouched.
class TestLinkFolder : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void instancesSideBySide();
    void plantedFolder_data();
    void plantedFolder();
    void badLock_data();
    void badLock();
    void notALink_data();
    void notALink();

private:
    // Held by pointer so that init() can replace it; the replaced object deletes its directory and
    // everything a test left there.
    std::unique_ptr<QTemporaryDir> runtime_;
    QString base_;
};

// Qt Test calls this before every test function and every data row, so no lock or link carries
// over. The variable has to be set before a LinkFolder is made. The last check would also catch a
// base path remembered from an earlier directory.
void TestLinkFolder::init()
{
    runtime_ = std::make_unique<QTemporaryDir>();
    QVERIFY(runtime_->isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_->path()));
    base_ = runtime_->filePath(QStringLiteral("tavrik-terminal"));
    QCOMPARE(LinkFolder::baseFolder(), base_);
}

void TestLinkFolder::instancesSideBySide()
{
    QString error;
    // On the heap, so that it can be destroyed in the middle of the test and its cleanup examined.
    auto first = std::make_unique<LinkFolder>();
    QVERIFY2(first->take(&error), qPrintable(error));
    QCOMPARE(first->folder(), base_);
    QCOMPARE(modeOf(base_), mode_t(0700));
    const QString firstLink = first->link(QStringLiteral("com1"), QStringLiteral("/dev/pts/901"));
    QCOMPARE(firstLink, base_ + QStringLiteral("/com1"));
    {
        // The first instance still holds the base folder, so this one gets the subfolder "2". Both
        // can then have a com1 without disturbing each other.
        LinkFolder second;
        QVERIFY2(second.take(&error), qPrintable(error));
        QCOMPARE(second.folder(), base_ + QStringLiteral("/2"));
        QCOMPARE(second.link(QStringLiteral("com1"), QStringLiteral("/dev/pts/902")),
                 base_ + QStringLiteral("/2/com1"));
    }
    // The second one's folder went with it; the first one's link stays.
    QVERIFY(!QFileInfo::exists(base_ + QStringLiteral("/2")));
    QCOMPARE(QFileInfo(firstLink).symLinkTarget(), QStringLiteral("/dev/pts/901"));

    // A link that was replaced meanwhile is not ours any more: it stays.
    first->link(QStringLiteral("com2"), QStringLiteral("/dev/pts/903"));
    // Swaps the link for one with another target while the first instance still believes com2 is
    // its own. Cleanup by name alone would delete it.
    QFile::remove(base_ + QStringLiteral("/com2"));
    QVERIFY(QFile::link(QStringLiteral("/dev/pts/999"), base_ + QStringLiteral("/com2")));
    first.reset();
    // Asks for the link itself, because exists() follows it and would also be false for a link
    // that stayed but whose target is missing.
    QVERIFY(!QFileInfo(firstLink).isSymLink());
    QVERIFY(QFileInfo(base_ + QStringLiteral("/com2")).isSymLink());
}

void TestLinkFolder::plantedFolder_data()
{
    QTest::addColumn<QString>("planted"); // which instance folder is a link to another folder
    QTest::addColumn<QString>("why");

    QTest::newRow("the first instance's folder")
        << QStringLiteral("tavrik-terminal") << QStringLiteral("is a symbolic link");
    QTest::newRow("the second instance's folder")
        << QStringLiteral("tavrik-terminal/2") << QStringLiteral("is a symbolic link");
}

void TestLinkFolder::plantedFolder()
{
    // A link to someone else's folder: refused, and nothing changed through it (neither the
    // folder's mode nor its files).
    QFETCH(QString, planted);
    QFETCH(QString, why);
    const QString other = runtime_->filePath(QStringLiteral("other"));
    QVERIFY(QDir().mkpath(other));
    // These flags make mode 0705, deliberately different from the 0700 of an instance folder: a
    // permission change made through the link would show in the check below.
    QVERIFY(QFile::setPermissions(other, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther));
    QVERIFY(writeFile(other + QStringLiteral("/com1"), "someone's file"));
    LinkFolder first;
    QString error;
    // For the second folder to be tried at all, the first must be taken. This also creates the
    // base folder in which the link "2" is then planted, so it has to come before the link is
    // made.
    if (planted.endsWith(QStringLiteral("/2")))
        QVERIFY2(first.take(&error), qPrintable(error));
    QVERIFY(QFile::link(other, runtime_->filePath(planted)));

    LinkFolder folder;
    // A planted folder ends the attempt with an error; take() does not move on to the next number,
    // unlike with a bad lock.
    QVERIFY(!folder.take(&error));
    QVERIFY2(error.contains(why), qPrintable(error));
    QCOMPARE(modeOf(other), mode_t(0705));
    QFile file(other + QStringLiteral("/com1"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("someone's file"));
    // The listing includes special files and broken links. Only com1 may be there, so neither a
    // lock nor a link was created through the planted link.
    QCOMPARE(QDir(other).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             QStringList{QStringLiteral("com1")});
}

void TestLinkFolder::badLock_data()
{
    QTest::addColumn<QString>("lock"); // what the first folder's lock is
    QTest::addColumn<QString>("notice");

    QTest::newRow("FIFO") << QStringLiteral("fifo") << QStringLiteral("is a special file");
    QTest::newRow("link to /dev/zero")
        << QStringLiteral("/dev/zero") << QStringLiteral("is a symbolic link");
    QTest::newRow("folder") << QStringLiteral("folder") << QStringLiteral("is a folder");
    QTest::newRow("too big") << QStringLiteral("big") << QStringLiteral("is too big");
    QTest::newRow("garbage") << QStringLiteral("garbage")
                             << QStringLiteral("cannot be read as a lock file");
}

void TestLinkFolder::badLock()
{
    // Never read (a FIFO would hang the start, /dev/zero flood it), never removed: that folder
    // is left alone with a notice, and the next one is used.
    QFETCH(QString, lock);
    QFETCH(QString, notice);
    QVERIFY(QDir().mkpath(base_));
    const QString lockPath = base_ + QStringLiteral("/lock");
    // Four values name a kind of object to create; any other value, here /dev/zero, is itself the
    // target of a symbolic link.
    if (lock == QStringLiteral("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(lockPath).constData(), 0600), 0);
    else if (lock == QStringLiteral("folder"))
        QVERIFY(QDir().mkpath(lockPath));
    else if (lock == QStringLiteral("big"))
        QVERIFY(writeFile(lockPath, QByteArray(1024 * 1024, '1')));
    else if (lock == QStringLiteral("garbage"))
        QVERIFY(writeFile(lockPath, "\x7f garbage\n"));
    else
        QVERIFY(QFile::link(lock, lockPath));

    CapturedStderr captured;
    LinkFolder folder;
    QString error;
    const bool taken = folder.take(&error);
    // Read right after take() and before the checks, so it holds just what the attempt printed.
    const QByteArray printed = captured.text();
    QVERIFY2(taken, qPrintable(error));
    QCOMPARE(folder.folder(), base_ + QStringLiteral("/2"));
    QVERIFY2(printed.contains(QFile::encodeName(lockPath)) && printed.contains(notice.toUtf8()),
             printed.constData());
    QCOMPARE(printed.count('\n'), 1);
    // Neither test opens the lock, which matters for the FIFO. The second one also accepts a link
    // whose target cannot be reached.
    QVERIFY(QFileInfo::exists(lockPath) || QFileInfo(lockPath).isSymLink());
}

void TestLinkFolder::notALink_data()
{
    QTest::addColumn<QString>("planted"); // what is at com1 before the link is made
    QTest::addColumn<QString>("notice");  // empty: the link is made

    QTest::newRow("a regular file") << QStringLiteral("file") << QStringLiteral("a regular file");
    QTest::newRow("a folder") << QStringLiteral("folder") << QStringLiteral("a folder");
    QTest::newRow("a stale link") << QStringLiteral("link") << QString();
}

void TestLinkFolder::notALink()
{
    // Only links are replaced: a file or folder of the same name stays, and the port has no
    // stable path, with a notice.
    QFETCH(QString, planted);
    QFETCH(QString, notice);
    LinkFolder folder;
    QString error;
    QVERIFY2(folder.take(&error), qPrintable(error));
    // The folder is taken first, so the base folder exists and this is the very path that link()
    // will want for com1.
    const QString path = base_ + QStringLiteral("/com1");
    if (planted == QStringLiteral("file"))
        QVERIFY(writeFile(path, "keep me"));
    else if (planted == QStringLiteral("folder"))
        QVERIFY(QDir().mkpath(path));
    else
        QVERIFY(QFile::link(QStringLiteral("/dev/pts/998"), path));

    CapturedStderr captured;
    const QString made = folder.link(QStringLiteral("com1"), QStringLiteral("/dev/pts/904"));
    const QByteArray printed = captured.text();
    // The stale link is the one case that succeeds: it is replaced silently and points to the new
    // device. The other two must give an empty path and a notice naming the obstacle.
    if (notice.isEmpty()) {
        QCOMPARE(made, path);
        QCOMPARE(QFileInfo(path).symLinkTarget(), QStringLiteral("/dev/pts/904"));
        QCOMPARE(printed, QByteArray());
        return;
    }
    QCOMPARE(made, QString());
    QVERIFY2(printed.contains(QFile::encodeName(path)) && printed.contains(notice.toUtf8()),
             printed.constData());
    // An unchanged name is not enough for the file, as it could have been emptied or rewritten;
    // its content must be the same.
    if (planted == QStringLiteral("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));
    } else {
        QVERIFY(QFileInfo(path).isDir());
    }
}

QTEST_GUILESS_MAIN(TestLinkFolder)
#include "tst_linkfolder.moc"
