// An application's error as both programs print it: from the library's trace in code page
// 1250 to the text of stderr and of the report's headline.
#include "applicationerror.h"
#include "codepage.h"

#include <QTest>

// Checks applicationErrorText with messages that have first been through the library's trace.
// text_data pairs a UTF-8 message with the text to be shown; text turns the message into code page
// 1250, with '?' for what that lacks, and hands over those bytes alone. The (U+...) written after
// a lost character is what it can be restored from, and several rows hold codes that must leave
// the '?' as it is.
class ApplicationErrorTest : public QObject
{
    Q_OBJECT

private slots:
    void text_data()
    {
        QTest::addColumn<QString>("message"); // as the application made it (UTF-8)
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "app.lua:3: attempt to call a nil value"
                               << "app.lua:3: attempt to call a nil value";
        QTest::newRow("a character the code page lacks")
            << QString::fromUtf8("app.lua:2: terminal.send: text has '✓' (U+2713), which code page "
                                 "1250 does not have")
            << QString::fromUtf8("app.lua:2: terminal.send: text has '✓' (U+2713), which code page "
                                 "1250 does not have");
        QTest::newRow("an arrow") << QString::fromUtf8("a: text has '→' (U+2192)")
                                  << QString::fromUtf8("a: text has '→' (U+2192)");
        QTest::newRow("beyond the first plane") << QString::fromUtf8("a: text has '😀' (U+1F600)")
                                                << QString::fromUtf8("a: text has '😀' (U+1F600)");
        QTest::newRow("two of them") << QString::fromUtf8("'✓' (U+2713) '→' (U+2192)")
                                     << QString::fromUtf8("'✓' (U+2713) '→' (U+2192)");
        QTest::newRow("a question mark named as one") << "has '?' (U+003F)"
                                                      << "has '?' (U+003F)";
        // U+017D is Ž, which code page 1250 has, so the trace would have carried it as its own
        // byte. A '?' before that code is a real question mark and stays.
        QTest::newRow("a letter the code page has, named") << "has '?' (U+017D)"
                                                           << "has '?' (U+017D)";
        QTest::newRow("not a code") << "has '?' (U+XYZ1)"
                                    << "has '?' (U+XYZ1)";
        QTest::newRow("past the last character") << "has '?' (U+110000)"
                                                 << "has '?' (U+110000)";
        QTest::newRow("a half character") << "has '?' (U+D800)"
                                          << "has '?' (U+D800)";
        // No code follows ✓, so nothing tells what it was: it stays '?' beside the real question
        // mark.
        QTest::newRow("a lone question mark") << QString::fromUtf8("what ✓?") << "what ??";
        QTest::newRow("a backslash, as reports write it") << "app.lua:1: C:\\temp\\x41"
                                                          << "app.lua:1: C:\\\\temp\\\\x41";
        QTest::newRow("control characters") << "a\rb\x1b[2J"
                                            << "a\\x0db\\x1b[2J";
        QTest::newRow("code page 1250 letters")
            << QString::fromUtf8("Žluťoučký kůň") << QString::fromUtf8("Žluťoučký kůň");
    }
    void text()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        // The library's trace: the message in code page 1250, what it lacks as '?'.
        QByteArray trace;
        // Going by UCS-4 makes 😀 one character and so one '?', not two for its surrogates. A
        // character is kept when it encodes to one byte that decodes to the same character; a lone
        // byte standing for something else fails that comparison and becomes '?'.
        for (const char32_t code : message.toUcs4()) {
            const QString character = QString::fromUcs4(&code, 1);
            const QByteArray byte = encodeCp1250(character);
            trace +=
                byte.size() == 1 && decodeCp1250(std::string_view(byte.constData(), 1)) == character
                    ? byte
                    : QByteArray("?");
        }
        QCOMPARE(applicationErrorText(std::string_view(trace.constData(), trace.size())), shown);
    }
};

QTEST_GUILESS_MAIN(ApplicationErrorTest)
#include "tst_applicationerror.moc"
