// Conversion between the terminal's single-byte texts (code page 1250) and Qt's strings.
#ifndef CODEPAGE_H
#define CODEPAGE_H

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstring>
#include <string_view>

// The text of a fixed-size buffer: up to its first NUL, and never past its size, so a
// buffer that a library left without a NUL is still read safely.
inline std::string_view boundedText(const char *buffer, std::size_t size)
{
    const auto *nul = static_cast<const char *>(std::memchr(buffer, 0, size));
    return {buffer, nul ? static_cast<std::size_t>(nul - buffer) : size};
}

QString decodeCp1250(std::string_view bytes);

// A display line as text: control characters show as blanks, so a line stays one line.
QString decodeDisplayLine(std::string_view bytes);

// A display line as the expectations and the reports read it: decodeDisplayLine without its
// trailing blanks.
QString shownDisplayLine(std::string_view bytes);

// Characters without a byte in code page 1250 become "?".
QByteArray encodeCp1250(const QString &text);

// Whether a character has a byte of its own in code page 1250, which reads back as the same
// character (NUL included). A surrogate, one half of a character beyond U+FFFF, has none.
bool hasCp1250Byte(QChar c);

// A text in its recorded and reported form: UTF-8, with control bytes, the backslash and
// code page 1250's undefined bytes as \xNN.
QByteArray escapedCp1250(std::string_view text);

#endif // CODEPAGE_H
