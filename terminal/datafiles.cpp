#include "datafiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QUrl>
#include <algorithm>

QString dataFilePath(const QString &name)
{
    // From the program's folder, as CMake's install layout has it (TAVRIK_DATA_FROM_BIN: the
    // data folder relative to bin/), which the build tree repeats for its programs' folders.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/" TAVRIK_DATA_FROM_BIN "/") + name);
}

QString dataFileReference(const QString &name)
{
    const QString path = dataFilePath(name);
    if (std::none_of(path.begin(), path.end(), [](QChar c) { return c.isSpace(); }))
        return path;
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}
