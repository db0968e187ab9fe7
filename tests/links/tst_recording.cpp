// The recording's files in folders other users may share: never through a planted link,
// never into a special file, a folder open to all refused unless sticky; and a recording that
// can no longer be written, or whose files were removed, says so once.
#include "capturedstderr.h"
#include "recording.h"
#include "safefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace
{
// Opening for write truncates or creates the file, and a short write counts as failure because the
// count is compared with the size.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A failed open gives a marker text instead of an empty array, so an unreadable file can't pass
// for an empty one in a comparison.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}
} // namespace

// Each test works in its own QTemporaryDir, which is removed with everything in it when the test
// returns, so no test depends on the order of the others.
class TestRecording : public QObject
{
    Q_OBJECT

private slots:
    void refused_data();
    void refused();
    void sharedFolders_data();
    void sharedFolders();
    void truncateOnlyRegularFiles();
    void removedWhileRecording();
    void fullDisk();
};

void TestRecording::refused_data()
{
    QTest::addColumn<QString>("planted"); // what is at com2.log
    QTest::addColumn<QString>("why");

    QTest::newRow("a link to another file")
        << QStringLiteral("link") << QStringLiteral("com2.log: is a symbolic link");
    QTest::newRow("a link to a missing file")
        << QStringLiteral("dangling") << QStringLiteral("com2.log: is a symbolic link");
    QTest::newRow("a FIFO") << QStringLiteral("fifo")
                            << QStringLiteral("com2.log: is not a regular file");
    QTest::newRow("a folder") << QStringLiteral("folder")
                              << QStringLiteral("com2.log: is not a regular file");
}

// Plants one obstacle at com2.log and expects open() to fail with a reason that names that file.
// The assertions after it check that the refusal had no side effect through the link.
void TestRecording::refused()
{
    QFETCH(QString, planted);
    QFETCH(QString, why);
    QTemporaryDir dir;
    // Stands outside the recording folder and is the target in the "link" row. Its contents are
    // compared at the end, so a write or truncation through the link would show.
    const QString victim = dir.filePath(QStringLiteral("victim"));
    QVERIFY(writeFile(victim, "precious\n"));
    const QString record = dir.filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkpath(record));
    const QString log = record + QStringLiteral("/com2.log");
    if (planted == QStringLiteral("link"))
        QVERIFY(QFile::link(victim, log));
    else if (planted == QStringLiteral("dangling"))
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("made")), log));
    else if (planted == QStringLiteral("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(log).constData(), 0600), 0);
    else
        QVERIFY(QDir().mkpath(log));

    Recording recording;
    QString error;
    QVERIFY(!recording.open(record, &error));
    QVERIFY2(error.startsWith(QStringLiteral("--record: ")) && error.contains(why),
             qPrintable(error));
    QVERIFY(!recording.isOpen());
    QCOMPARE(readFile(victim), QByteArray("precious\n"));
    // In the "dangling" row the link points at this missing name. Opening with creation through
    // the link would make the file, even if the error were reported afterwards.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("made"))));
}

void TestRecording::sharedFolders_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("accepted");

    // The modes are octal. 01777 is 0777 plus the sticky bit, which lets users delete or rename
    // only what they own. 0703 gives nothing to the group but write and search to others, so a
    // check of the group bits alone would miss it.
    QTest::newRow("private") << 0700 << true;
    QTest::newRow("others may read") << 0755 << true;
    QTest::newRow("others may write") << 0777 << false;
    QTest::newRow("others may write, sticky (as /tmp)") << 01777 << true;
    QTest::newRow("only others may write") << 0703 << false;
}

void TestRecording::sharedFolders()
{
    QFETCH(int, mode);
    QFETCH(bool, accepted);
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkpath(record));
    QCOMPARE(::chmod(QFile::encodeName(record).constData(), mode_t(mode)), 0);
    Recording recording;
    QString error;
    // The result is kept rather than asserted at once: a failed assertion returns from the test,
    // and the mode must be put back first.
    const bool opened = recording.open(record, &error);
    // Removable again by its owner, whatever the row made of it.
    QCOMPARE(::chmod(QFile::encodeName(record).constData(), 0700), 0);
    QCOMPARE(opened, accepted);
    if (!accepted) {
        QVERIFY2(error.contains(QStringLiteral("other users may write to it")), qPrintable(error));
        // A refusal must come before any log is created, so the folder holds no files.
        QCOMPARE(QDir(record).entryList(QDir::Files), QStringList());
        return;
    }
    // Index 0 is the first port and lands in com1.log. The file is read while the recording is
    // still open, so the line must have reached it by the time write() returns.
    recording.write(0, Recording::Mark::Received, "VERSION?");
    QVERIFY(readFile(record + QStringLiteral("/com1.log")).endsWith(" > VERSION?\n"));
}

void TestRecording::truncateOnlyRegularFiles()
{
    // The form other writers of reports use: a regular file is truncated, a link is refused
    // and its target left whole.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("report.xml"));
    QVERIFY(writeFile(file, "old contents"));
    QFile out;
    QString error;
    QVERIFY2(openRegularFile(out, file, WriteMode::Truncate, &error), qPrintable(error));
    out.write("new");
    out.close();
    // The new text is shorter than the old. Without truncation the file would read "new contents".
    QCOMPARE(readFile(file), QByteArray("new"));

    const QString link = dir.filePath(QStringLiteral("link.xml"));
    QVERIFY(QFile::link(file, link));
    QFile through;
    QVERIFY(!openRegularFile(through, link, WriteMode::Truncate, &error));
    QCOMPARE(error, QStringLiteral("is a symbolic link"));
    QCOMPARE(readFile(file), QByteArray("new"));
}

void TestRecording::removedWhileRecording()
{
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("rec"));
    Recording recording;
    QString error;
    // The folder "rec" does not exist yet, so open() has to create it.
    QVERIFY2(recording.open(record, &error), qPrintable(error));
    recording.write(1, Recording::Mark::Transmitted, "before");
    CapturedStderr captured;
    // With the files still in place this check must stay silent. Anything it printed would add to
    // the line count at the end.
    recording.checkFiles();
    QVERIFY(QDir(record).removeRecursively());
    recording.checkFiles();
    // The stop has been reported by now, so neither this write nor the next check may print again.
    recording.write(1, Recording::Mark::Transmitted, "after");
    recording.checkFiles();
    const QByteArray printed = captured.text();
    QVERIFY2(printed.contains("recording stopped: ") && printed.contains("was removed"),
             printed.constData());
    QCOMPARE(printed.count('\n'), 1);
}

void TestRecording::fullDisk()
{
    // A file size limit makes writes fail as a full disk does.
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("rec"));
    Recording recording;
    QString error;
    QVERIFY2(recording.open(record, &error), qPrintable(error));
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
    // limit fails with an error that the recording can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Lowering the soft limit alone lets the test raise it again without privileges. Each recorded
    // line has at least 13 bytes (" > ", "CURSOR ON" and the newline), so 20 lines make at least
    // 260 and must pass 200.
    small.rlim_cur = 200;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    CapturedStderr captured;
    for (int i = 0; i < 20; ++i)
        recording.write(0, Recording::Mark::Received, "CURSOR ON");
    const QByteArray printed = captured.text();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    QVERIFY2(printed.contains("recording stopped: cannot write") && printed.contains("com1.log"),
             printed.constData());
    // Several of the 20 writes come after the failing one, and they must add no further message.
    QCOMPARE(printed.count('\n'), 1);
}

// The tests need no window, so a QCoreApplication is enough and they run without a display.
QTEST_GUILESS_MAIN(TestRecording)
#include "tst_recording.moc"
