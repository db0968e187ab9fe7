/*
 * Converts between code page 1250 bytes and QString through one shared codec, looked up on first
 * use.
 */
#include "codepage.h"

#include <QTextCodec>

namespace
{
QTextCodec &cp1250()
{
    // Qt5Compat's codec has code page 1250 on every Qt build, with or without ICU.
    static QTextCodec *codec = QTextCodec::codecForName("windows-1250");
    Q_ASSERT(codec);
    return *codec;
}
} // namespace

QString decodeCp1250(std::string_view bytes)
{
    return cp1250().toUnicode(bytes.data(), static_cast<int>(bytes.size()));
}

QString decodeDisplayLine(std::string_view bytes)
{
    QString text = decodeCp1250(bytes);
    // One space per control character keeps the line's length, and an LF cannot split it into two
    // text blocks.
    for (QChar &c : text)
        if (c.unicode() < 0x20)
            c = u' ';
    return text;
}

QByteArray encodeCp1250(const QString &text)
{
    // With default conversion, a character outside the code page becomes '?'.
    QTextCodec::ConverterState state(QTextCodec::DefaultConversion);
    QByteArray bytes = cp1250().fromUnicode(text.constData(), text.size(), &state);
    return bytes;
}
