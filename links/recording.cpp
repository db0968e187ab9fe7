/*
 * Appends time-stamped lines to a log file per port, and stops for all ports at the first trouble.
 * open() prepares the folder and the files together and must succeed before write() does anything.
 * write() and checkFiles() share the failed_ flag: whichever finds a problem first sets it and
 * prints the notice, and both do nothing from then on.
 */
#include "recording.h"

#include "codepage.h"
#include "safefile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <chrono>
#include <cstdlib>

bool Recording::open(const QString &directory, QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("--record: cannot record in \"%1\": %2").arg(directory, why);
        // All files or none: when the second cannot be opened, the first is closed too and open_
        // stays false.
        for (auto &file : files_)
            file.reset();
        return false;
    };
    QDir dir(directory);
    // Succeeds for a folder that already exists. If the path exists and this still fails, it is
    // taken to be something other than a folder.
    if (!dir.mkpath(QStringLiteral(".")))
        return fail(QFileInfo(directory).exists() ? QStringLiteral("not a folder")
                                                  : QStringLiteral("cannot create the folder"));
    // Another user could plant a link or swap a file in a folder open to all.
    if (const std::optional<QString> problem = sharedFolderProblem(directory))
        return fail(*problem);
    for (int port = 0; port < LinkPortCount; ++port) {
        const QString path = dir.filePath(portKey(port) + QStringLiteral(".log"));
        auto file = std::make_unique<QFile>();
        QString why;
        if (!openRegularFile(*file, path, WriteMode::Append, &why))
            return fail(path + QStringLiteral(": ") + why);
        files_[port] = std::move(file);
        paths_[port] = path;
    }
    open_ = true;
    return true;
}

void Recording::write(int port, Mark mark, std::string_view text)
{
    if (!open_ || failed_ || port < 0 || port >= LinkPortCount)
        return;
    QByteArray line = clock_ ? timeStamp(clock_()) : timeStamp();
    line.append(' ');
    line.append(static_cast<char>(mark));
    line.append(' ');
    line.append(escapedCp1250(text));
    line.append('\n');
    QFile &file = *files_[port];
    // The flush is part of the test, since a full disk may show only when buffered bytes are
    // written out.
    if (file.write(line) != line.size() || !file.flush()) {
        failed_ = true;
        printNotice(QStringLiteral("recording stopped: cannot write %1: %2")
                        .arg(paths_[port], file.errorString()));
    }
}

void Recording::checkFiles()
{
    if (!open_ || failed_)
        return;
    for (const QString &path : paths_)
        if (!QFileInfo::exists(path)) {
            // Writes would go on into a file nobody can see any more.
            failed_ = true;
            printNotice(QStringLiteral("recording stopped: %1 was removed").arg(path));
            // One notice is enough, even when the whole folder and so all the files are gone.
            return;
        }
}

QByteArray Recording::timeStamp()
{
    return timeStamp(QDateTime::currentMSecsSinceEpoch());
}

QByteArray Recording::timeStamp(qint64 ms)
{
    // Working out the local time is dear; within one millisecond the stamp stays the same.
    static qint64 lastMs = -1;
    static QByteArray last;
    // The cache is shared by all callers, whichever clock their time came from.
    if (ms == lastMs)
        return last;
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(ms);
    const int offset = now.offsetFromUtc();
    // The offset is in seconds and its sign is printed separately. For example -12600 gives 210
    // minutes, written as -03:30.
    const int minutes = std::abs(offset) / 60;
    last = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toLatin1() +
           (offset < 0 ? '-' : '+') + QByteArray::number(minutes / 60).rightJustified(2, '0') +
           ':' + QByteArray::number(minutes % 60).rightJustified(2, '0');
    lastMs = ms;
    return last;
}
