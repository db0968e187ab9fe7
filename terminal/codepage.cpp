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

// Kept for the whole run: a codec opens a converter for every call made without one, which
// costs more than converting a line. Code page 1250 maps byte by byte, so nothing carries
// over from one text to the next. (The window calls these from its one thread.)
QTextCodec::ConverterState &decoderState()
{
    static QTextCodec::ConverterState state(QTextCodec::DefaultConversion);
    return state;
}

QTextCodec::ConverterState &encoderState()
{
    static QTextCodec::ConverterState state(QTextCodec::DefaultConversion);
    return state;
}
} // namespace

QString decodeCp1250(std::string_view bytes)
{
    return cp1250().toUnicode(bytes.data(), static_cast<int>(bytes.size()), &decoderState());
}

QString decodeDisplayLine(std::string_view bytes)
{
    QString text = decodeCp1250(bytes);
    for (QChar &c : text)
        if (c.unicode() < 0x20)
            c = u' ';
    return text;
}

QString shownDisplayLine(std::string_view bytes)
{
    QString text = decodeDisplayLine(bytes);
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == u' ')
        --end;
    text.truncate(end);
    return text;
}

QByteArray encodeCp1250(const QString &text)
{
    return cp1250().fromUnicode(text.constData(), static_cast<int>(text.size()), &encoderState());
}

bool hasCp1250Byte(QChar c)
{
    const QByteArray byte = encodeCp1250(QString(c));
    return byte.size() == 1 && decodeCp1250(std::string_view(byte.constData(), 1)) == c;
}

namespace
{
// Control bytes, the backslash, and the five bytes that code page 1250 leaves undefined
// (they would decode to C1 control characters).
bool needsEscape(unsigned char c)
{
    switch (c) {
    case '\\':
    case 0x7F:
    case 0x81:
    case 0x83:
    case 0x88:
    case 0x90:
    case 0x98:
        return true;
    default:
        return c < 0x20;
    }
}
} // namespace

QByteArray escapedCp1250(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(text.size()));
    std::size_t start = 0;
    const auto flush = [&](std::size_t end) {
        if (end > start)
            bytes.append(decodeCp1250(text.substr(start, end - start)).toUtf8());
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needsEscape(c))
            continue;
        flush(i);
        const char escape[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        bytes.append(escape, 4);
        start = i + 1;
    }
    flush(text.size());
    return bytes;
}
