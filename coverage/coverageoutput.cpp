/*
 * Gathers coverage counts and writes them as an LCOV tracefile or as a worker's part.
 * libraryCounts() gets this process's counts from the library; addParts() collects those of the
 * workers in m_parts, and write() merges both, so it has to come after addParts(). writePart()
 * puts out this process's counts alone, in the form addParts() reads.
 */
#include "coverageoutput.h"

#include "coveragetracefile.h"
#include "options.h"
#include "safefile.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

// The extension must have its read function: libraryCounts() calls it without a test.
CoverageOutput::CoverageOutput(CoverageExtension extension, QString tracefile, QByteArray testName)
    : m_extension(extension), m_tracefile(std::move(tracefile)), m_testName(std::move(testName))
{
}

std::optional<CoverageData> CoverageOutput::libraryCounts(QString *error) const
{
    // Called without a buffer, for the length of the text alone; a negative length is a failure.
    const int64_t length = m_extension.read(nullptr, 0);
    if (length < 0 || length > CoverageData::MaxTextBytes) {
        *error = length < 0 ? QStringLiteral("the library could not give its counts")
                            : QStringLiteral("the library's counts are larger than %1 MiB")
                                  .arg(CoverageData::MaxTextBytes >> 20);
        return std::nullopt;
    }
    // Filled with something other than the NUL the library must end its text with.
    QByteArray text(static_cast<qsizetype>(length) + 1, '\x5A');
    // The second call must give the same length and end with a NUL: a text of 100 bytes gets a
    // buffer of 101.
    if (m_extension.read(text.data(), length + 1) != length || text.back() != '\0') {
        *error = QStringLiteral("the library did not give the counts it announced");
        return std::nullopt;
    }
    // Left in, the NUL would be a last line without a line feed, which the parser refuses.
    text.chop(1);
    QString why;
    std::optional<CoverageData> data = CoverageData::fromLibraryText(text, &why);
    if (!data)
        *error = QStringLiteral("the library's counts cannot be read: ") + why;
    return data;
}

bool CoverageOutput::addParts(const QString &folder, QString *error)
{
    const QStringList parts =
        QDir(folder).entryList({QStringLiteral("*.part")}, QDir::Files, QDir::Name);
    for (const QString &name : parts) {
        const QString path = QDir(folder).filePath(name);
        const std::optional<std::int64_t> size = regularFileSize(path);
        QFile file(path);
        // The size is tested before readAll(), which takes the whole file into memory.
        if (!size || *size > CoverageData::MaxTextBytes || !file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("a worker's counts (%1) cannot be read").arg(name);
            return false;
        }
        QString why;
        const std::optional<CoverageData> part =
            CoverageData::fromLibraryText(file.readAll(), &why);
        if (!part) {
            *error = QStringLiteral("a worker's counts (%1) cannot be read: %2").arg(name, why);
            return false;
        }
        // Parts merged before a failing one stay in m_parts.
        m_parts.merge(*part);
    }
    return true;
}

bool CoverageOutput::write(QString *error)
{
    std::optional<CoverageData> data = libraryCounts(error);
    if (!data)
        return false;
    data->merge(m_parts);
    QStringList notices;
    const QByteArray tracefile = lcovTracefile(*data, m_testName, &notices);
    for (const QString &notice : notices)
        printNotice(notice);
    // Opened only now, so a failure to get the counts leaves an existing tracefile as it was.
    QFile file;
    QString why;
    if (!openRegularFile(file, m_tracefile, WriteMode::Truncate, &why)) {
        *error = QStringLiteral("cannot write %1: %2").arg(m_tracefile, why);
        return false;
    }
    if (file.write(tracefile) != tracefile.size() || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(m_tracefile, file.errorString());
        return false;
    }
    return true;
}

bool CoverageOutput::writePart(const QString &path, QString *error) const
{
    const std::optional<CoverageData> data = libraryCounts(error);
    if (!data)
        return false;
    // The text goes to a temporary file that takes the name path only at commit(), so a failed
    // write leaves no half-written part there.
    QSaveFile file(path);
    const QByteArray text = data->libraryText();
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
