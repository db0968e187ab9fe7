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

QByteArray encodeCp1250(const QString &text)
{
    return cp1250().fromUnicode(text.constData(), static_cast<int>(text.size()), &encoderState());
}
