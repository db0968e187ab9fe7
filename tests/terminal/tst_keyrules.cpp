// The key composition that the window's keyboard and a key step share: which events a key
// press makes (its key-down, then the characters it types), in which order they reach the
// handlers, and the codes the terminal gets of them.
#include "keyrules.h"

#include <QTest>

Q_DECLARE_METATYPE(Qt::KeyboardModifiers)

class KeyRulesTest : public QObject
{
    Q_OBJECT

private slots:
    // The codes of a key press, with the texts X11 gives its key events.
    void terminalCodesOfAKeyPress_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("codes");
        const Qt::KeyboardModifiers none = Qt::NoModifier;
        const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
        QTest::newRow("a letter") << int(Qt::Key_A) << none << "a" << QByteArray("a");
        QTest::newRow("Enter") << int(Qt::Key_Return) << none << "\r" << QByteArray("\r");
        QTest::newRow("Enter, no event text")
            << int(Qt::Key_Return) << none << "" << QByteArray("\r");
        QTest::newRow("Tab is dropped") << int(Qt::Key_Tab) << none << "\t" << QByteArray();
        QTest::newRow("Ctrl+A is dropped") << int(Qt::Key_A) << ctrl << "\x01" << QByteArray();
        QTest::newRow("Ctrl+H is backspace") << int(Qt::Key_H) << ctrl << "\b" << QByteArray("\b");
        QTest::newRow("Alt+A types nothing")
            << int(Qt::Key_A) << Qt::KeyboardModifiers(Qt::AltModifier) << "a" << QByteArray();
        QTest::newRow("a code page 1250 letter")
            << int(Qt::Key_unknown) << none << u"ř"_qs << QByteArray("\xF8");
        QTest::newRow("F1") << int(Qt::Key_F1) << none << "" << QByteArray("\xC8");
        QTest::newRow("Ctrl+Left") << int(Qt::Key_Left) << ctrl << "" << QByteArray("\xD4");
        QTest::newRow("F8") << int(Qt::Key_F8) << none << "" << QByteArray("\xDE");
        QTest::newRow("F5 sends nothing") << int(Qt::Key_F5) << none << "" << QByteArray();
        // Key-down first: a key with a terminal code and a text sends both, the code first.
        QTest::newRow("key-down before the typed text")
            << int(Qt::Key_F2) << none << "xy" << QByteArray("\xC9xy");
    }
    void terminalCodesOfAKeyPress()
    {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(QString, text);
        QFETCH(QByteArray, codes);
        QCOMPARE(terminalCodes(keyPressOf(key, modifiers, text)), codes);
    }

    // The handlers get the key-down (the virtual-key code, even of a key that sends nothing),
    // then every character typed, also those the terminal drops.
    void theHandlersGetTheKeyDownThenEachCharacter()
    {
        QStringList calls;
        const auto deliver = [&calls](const KeyPress &press) {
            calls.clear();
            deliverKeyPress(
                press, [&calls](std::uint16_t key) { calls << QStringLiteral("down %1").arg(key); },
                [&calls](char c) { calls << QStringLiteral("press %1").arg(int(c)); });
            return calls;
        };
        QCOMPARE(deliver(keyPressOf(Qt::Key_B, Qt::NoModifier, "b")),
                 (QStringList{"down 66", "press 98"}));
        QCOMPARE(deliver(keyPressOf(Qt::Key_Tab, Qt::NoModifier, "\t")),
                 (QStringList{"down 9", "press 9"}));
        QCOMPARE(deliver(keyPressOf(Qt::Key_F3, Qt::NoModifier, "")), (QStringList{"down 114"}));
        QCOMPARE(deliver(keyPressOf(Qt::Key_unknown, Qt::NoModifier, "ab")),
                 (QStringList{"down 0", "press 97", "press 98"}));
    }
};

QTEST_APPLESS_MAIN(KeyRulesTest)
#include "tst_keyrules.moc"
