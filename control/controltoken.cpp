/*
 * Makes the secret of a control link, keeps it in memory and in a file only its owner can read,
 * and checks guesses against it. create() sets the token and the file name together, after the
 * write has succeeded; until then matches() refuses everything and the destructor has no file to
 * remove.
 */
#include "controltoken.h"

#include "safefile.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

ControlToken::~ControlToken()
{
    if (!m_file.isEmpty() && pathKind(m_file) == PathKind::RegularFile)
        QFile::remove(m_file);
}

bool ControlToken::create(const QString &folder, QString *error, const char *fileName)
{
    const QString path = QDir(folder).filePath(QLatin1String(fileName));
    // Left by an instance that died: the folder is this instance's now.
    switch (pathKind(path)) {
    case PathKind::Missing:
        break;
    case PathKind::RegularFile:
        QFile::remove(path);
        break;
    default:
        if (error)
            *error = QStringLiteral("%1: the path exists and is not a file").arg(path);
        return false;
    }
    quint32 words[Bytes / 4];
    // Drawn from the system's generator: 8 words of 32 bits are 32 bytes, written as 64
    // hexadecimal digits.
    QRandomGenerator::system()->fillRange(words);
    const QByteArray token =
        QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
    QFile file(path);
    // Made new, for the owner alone from the start.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(token + '\n') != token.size() + 1 || !file.flush()) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        file.close();
        QFile::remove(path);
        return false;
    }
    m_token = token;
    m_file = path;
    return true;
}

bool ControlToken::matches(const QByteArray &given) const
{
    // Without a token even an empty guess must fail; equal sizes also keep both indexes below in
    // range.
    if (m_token.isEmpty() || given.size() != m_token.size())
        return false;
    unsigned char difference = 0;
    // Goes on after a mismatch: differing bits gather in difference, which stays 0 only for equal
    // texts.
    for (qsizetype i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ m_token[i]);
    return difference == 0;
}
