/*
 * Finds an application's error message in the text the terminal traced and makes it printable.
 * applicationErrorIn() returns the raw code page 1250 bytes, still a view into the caller's text;
 * applicationErrorText() decodes them, puts back characters lost to '?' and escapes the result.
 */
#include "applicationerror.h"

#include "codepage.h"
#include "expectation.h"
#include "loglines.h"

#include <QRegularExpression>
#include <vector>

std::optional<std::string_view> applicationErrorIn(int port, std::string_view text)
{
    static constexpr std::string_view Prefix = "APP ERROR ";
    if (port != TracePort)
        return std::nullopt;
    std::optional<std::string_view> message;
    forEachLogLine(text, [&](std::string_view line, std::size_t) {
        if (!message && line.substr(0, Prefix.size()) == Prefix)
            message = line.substr(Prefix.size());
    });
    return message;
}

QString applicationErrorText(std::string_view message)
{
    QString text = decodeCp1250(message);
    static const QRegularExpression named(QStringLiteral("'\\?' \\(U\\+([0-9A-F]{4,6})\\)"));
    QRegularExpressionMatchIterator it = named.globalMatch(text);
    // Replaced from the end, so that the earlier matches stay where they were found.
    std::vector<QRegularExpressionMatch> matches;
    while (it.hasNext())
        matches.push_back(it.next());
    for (auto m = matches.rbegin(); m != matches.rend(); ++m) {
        bool ok = false;
        const char32_t code = m->captured(1).toUInt(&ok, 16);
        // Six hex digits can exceed Unicode (110000) and four can name half a surrogate pair
        // (D800): such a match keeps its '?'.
        if (!ok || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            continue;
        const QString character = QString::fromUcs4(&code, 1);
        // Only a character the code page lacks came as '?': a '?' named U+003F is one.
        if (encodeCp1250(character) != QByteArrayLiteral("?"))
            continue;
        // The match starts at the quote, so the '?' is one further. A character above U+FFFF takes
        // two QChars, lengthening the text.
        text.replace(m->capturedStart() + 1, 1, character);
    }
    return escapedText(text);
}
