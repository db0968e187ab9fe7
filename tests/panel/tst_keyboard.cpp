// The keyboard: what each key sends to the terminal, and the focus rule that decides
// whether the terminal gets it at all. Keys go through the window, so that Qt routes them.
#include "keyrules.h"
#include "panelfixture.h"

#include <QInputMethodEvent>
#include <QKeyEvent>

namespace
{
// QTest's own text for a key, where a row does not give one.
const QString QtTestText = QStringLiteral("<qtest>");

// The key presses that reached a widget, as the shared key rules see them.
struct KeyEventsSeen : QObject {
    // In order of arrival, which keys() relies on when it composes the codes again.
    QList<KeyPress> presses;
    // Installed on the form, this copies each key press before the form handles it. The text
    // recorded is the one the event carried, so a row without a text of its own records what QTest
    // filled in.
    bool eventFilter(QObject *, QEvent *event) override
    {
        // A click is a press and a release; counting the release as well would double every code
        // that keys() composes.
        if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            presses << keyPressOf(key->key(), key->modifiers(), key->text());
        }
        // False lets the event go on to the form. True would swallow it, and sentKeys() would stay
        // empty.
        return false;
    }
};
} // namespace

// Every test, and every data row, gets its own panel from init(). A test moves the focus with
// mouse clicks, types through the window and compares sentKeys() with the whole list of codes, so
// an extra code fails as surely as a missing one.
class KeyboardTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Panel> panel;
    // The native window exists only once the form has been created on the platform, so call this
    // after init(). Keys sent to it go to whichever widget has the focus, where keys sent to a
    // widget would bypass the rule under test.
    QWindow *window() const { return panel->form->windowHandle(); }
    // Presses and releases a key with the text QTest derives for it. The caller sets the focus
    // first; nothing here checks who receives the key.
    void type(Qt::Key key, Qt::KeyboardModifiers mods = {})
    {
        QTest::keyClick(window(), key, mods);
    }

private slots:
    void init()
    {
        // Qt Test runs init() before each data row too, so no row starts with the focus or the
        // text another one left.
        panel = shownPanel();
        // A failure here makes Qt Test skip the test function, so the tests can use the panel
        // without checking it.
        QVERIFY(panel);
    }
    void cleanup() { panel.reset(); }

    // Each row is one key press: the key, its modifiers, the text it carries and the codes that
    // must come out. An empty list of codes means the key is dropped.
    void keys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("codes");
        // Held as int because the column is int: joining two Qt enumerators with | gives a flags
        // type, which would not match the column.
        const int none = Qt::NoModifier;
        const int shift = Qt::ShiftModifier;
        const int ctrl = Qt::ControlModifier;
        const int alt = Qt::AltModifier;
        // The parameter types turn literals and braces into the exact column types, as Qt Test
        // requires of the data streamed into a row.
        auto row = [](const char *name, int key, int mods, QString text, QList<int> codes) {
            QTest::newRow(name) << key << mods << text << codes;
        };
        row("a", Qt::Key_A, none, "a", {97});
        row("digit", Qt::Key_5, none, "5", {53});
        row("blank", Qt::Key_Space, none, " ", {32});
        row("tilde", Qt::Key_AsciiTilde, shift, "~", {126});
        // Shift and Caps Lock are the layout's business: the text it produced is sent. (Qt's
        // test platform leaves a letter typed with Shift in lower case, so these rows give
        // the text X11 gives.)
        row("Shift+A", Qt::Key_A, shift, "A", {65});
        // Caps Lock sets no modifier, so only the text tells this row from "a": same key, same
        // modifiers, yet 65 instead of 97.
        row("Caps Lock, A", Qt::Key_A, none, "A", {65});
        row("Caps Lock, Shift+A", Qt::Key_A, shift, "a", {97});
        row("Enter", Qt::Key_Return, none, QtTestText, {13});
        row("keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, "\r", {13});
        row("Backspace", Qt::Key_Backspace, none, QtTestText, {8});
        row("Escape", Qt::Key_Escape, none, QtTestText, {27});
        row("Tab", Qt::Key_Tab, none, QtTestText, {});
        row("Shift+Tab", Qt::Key_Backtab, shift, QtTestText, {});
        row("Ctrl+Tab", Qt::Key_Tab, ctrl, QtTestText, {});
        // This row and the next are one key with two texts. Both must send nothing, so the text
        // 0x7F does not get through by itself, although Ctrl+Backspace below does send 127.
        row("Delete, X11 text", Qt::Key_Delete, none, "\x7f", {});
        row("Delete, test platform text", Qt::Key_Delete, none, QtTestText, {});
        // Ctrl with a letter types its control code; most of them are dropped.
        row("Ctrl+A, X11 text", Qt::Key_A, ctrl, "\x01", {});
        row("Ctrl+A, test platform text", Qt::Key_A, ctrl, QtTestText, {});
        row("Ctrl+H is backspace, X11", Qt::Key_H, ctrl, "\b", {8});
        row("Ctrl+H is backspace, test platform", Qt::Key_H, ctrl, QtTestText, {8});
        row("Ctrl+M is Enter", Qt::Key_M, ctrl, QtTestText, {13});
        // The bracket is character 91, and its low five bits are 27, the code of Escape.
        row("Ctrl+[ is escape", Qt::Key_BracketLeft, ctrl, QtTestText, {27});
        row("Ctrl+I is tab, dropped", Qt::Key_I, ctrl, "\t", {});
        row("Ctrl+J is LF, dropped", Qt::Key_J, ctrl, QtTestText, {});
        // Ctrl+Enter types LF, not Enter: it does not send the terminal's input line.
        row("Ctrl+Enter types LF, dropped", Qt::Key_Return, ctrl, QtTestText, {});
        row("Ctrl+keypad Enter types LF, dropped", Qt::Key_Enter, ctrl | Qt::KeypadModifier,
            QtTestText, {});
        row("Ctrl+Shift+Z", Qt::Key_Z, ctrl | shift, "\x1a", {});
        // Plain Backspace sends 8, so here Ctrl changes the code instead of dropping the key.
        row("Ctrl+Backspace types DEL", Qt::Key_Backspace, ctrl, QtTestText, {127});
        row("Ctrl+digit types nothing", Qt::Key_1, ctrl, QtTestText, {});
        // Alt with a key types nothing; AltGr characters arrive as characters.
        row("Alt+A", Qt::Key_A, alt, "a", {});
        row("Alt+Shift+A", Qt::Key_A, alt | shift, "A", {});
        row("AltGr character on X11", Qt::Key_L, none, "ł", {0xB3});
        // Ctrl and Alt together let a printable character through, where either of them alone
        // would stop it. The euro sign is 0x80 in code page 1250.
        row("AltGr character as Ctrl+Alt", Qt::Key_E, ctrl | alt, "€", {0x80});
        row("AltGr without a character", Qt::Key_Q, ctrl | alt, "", {});
        // Characters of code page 1250 pass as their byte, 128 to 255.
        row("S caron", Qt::Key_unknown, none, "Š", {0x8A});
        row("e acute", Qt::Key_Eacute, none, "é", {0xE9});
        // The letter's byte is 0xC8, which is 200, the same number that F1 sends below. Both are
        // expected, and the code alone cannot tell them apart.
        row("C caron is 200, like F1", Qt::Key_unknown, none, "Č", {200});
        row("z dot", Qt::Key_unknown, none, "ż", {0xBF});
        row("no-break space", Qt::Key_unknown, none, QString(QChar(0xA0)), {0xA0});
        // A character without a byte in the code page is replaced by a question mark, 63, and not
        // dropped.
        row("not in the code page", Qt::Key_unknown, none, "Ж", {'?'});
        // QString holds this character as two UTF-16 units, yet one question mark is expected: the
        // pair must be converted as a whole, not unit by unit.
        row("outside the BMP", Qt::Key_unknown, none, "😀", {'?'});
        // Function and arrow keys, whatever the modifiers.
        row("F1", Qt::Key_F1, none, "", {200});
        row("F2", Qt::Key_F2, none, "", {201});
        row("F3", Qt::Key_F3, none, "", {202});
        row("F4", Qt::Key_F4, none, "", {203});
        row("Up", Qt::Key_Up, none, "", {210});
        row("Down", Qt::Key_Down, none, "", {211});
        row("Left", Qt::Key_Left, none, "", {212});
        row("Right", Qt::Key_Right, none, "", {213});
        // The codes do not follow the key numbers: F9 has 220 and F8 has 222, while F5 to F7 below
        // have none.
        row("F9", Qt::Key_F9, none, "", {220});
        row("F8", Qt::Key_F8, none, "", {222});
        row("Shift+F1", Qt::Key_F1, shift, "", {200});
        row("Ctrl+F1", Qt::Key_F1, ctrl, "", {200});
        row("Alt+F1", Qt::Key_F1, alt, "", {200});
        row("Ctrl+Shift+Up", Qt::Key_Up, ctrl | shift, "", {210});
        // Keys that have no code and carry no text send nothing. Only the first pair names its
        // type; the braces after it take that type from it.
        for (auto [name, key] : {std::pair{"F5", Qt::Key_F5},
                                 {"F6", Qt::Key_F6},
                                 {"F7", Qt::Key_F7},
                                 {"F10", Qt::Key_F10},
                                 {"F11", Qt::Key_F11},
                                 {"F12", Qt::Key_F12},
                                 {"Home", Qt::Key_Home},
                                 {"Page Down", Qt::Key_PageDown},
                                 {"Insert", Qt::Key_Insert},
                                 {"Shift alone", Qt::Key_Shift}})
            row(name, key, none, "", {});
    }
    void keys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(QList<int>, codes);
        const auto mods = Qt::KeyboardModifiers(modifiers);
        // A local object is enough: Qt drops an event filter when the filter object is destroyed.
        KeyEventsSeen seen;
        // Installed before the key is sent, and on the form because a newly shown panel has the
        // focus there.
        panel->form->installEventFilter(&seen);
        // The placeholder is compared, never typed: such a row leaves the text to QTest, while any
        // other text, even an empty one, is passed on as it stands.
        if (text == QtTestText)
            QTest::keyClick(window(), Qt::Key(key), mods);
        else
            QTest::sendKeyEvent(QTest::Click, window(), Qt::Key(key), text, mods);
        QCOMPARE(sentKeys(), codes);
        // A key step composes the same codes of the key events the window got.
        QList<int> composed;
        // QTest also presses the modifier keys themselves, so a row can bring several presses;
        // those must add no code. The cast matters for bytes from 128 up: where char is signed,
        // 0x8A would become -118 instead of 138.
        for (const KeyPress &press : seen.presses)
            for (const char code : terminalCodes(press))
                composed << static_cast<unsigned char>(code);
        QCOMPARE(composed, codes);
    }

    // Text an input method composed (a dead key and a letter): its finished text goes to the
    // terminal a character at a time; text still being composed sends nothing.
    void composedText_data()
    {
        QTest::addColumn<QString>("preedit");
        QTest::addColumn<QString>("commit");
        QTest::addColumn<QList<int>>("codes");
        QTest::newRow("d caron") << ""
                                 << "ď" << QList<int>{0xEF};
        QTest::newRow("e acute") << ""
                                 << "é" << QList<int>{0xE9};
        QTest::newRow("several characters") << ""
                                            << "žá" << QList<int>{0x9E, 0xE1};
        QTest::newRow("composition in progress") << "ˇ"
                                                 << "" << QList<int>{};
        // One event can carry both texts. Only the committed one counts, so the accent still being
        // composed must add nothing.
        QTest::newRow("committed with the next in progress") << "´"
                                                             << "ň" << QList<int>{0xF2};
        QTest::newRow("not in the code page") << ""
                                              << "ǧ" << QList<int>{'?'};
        // Committed control characters follow the rules of keys(): the carriage return sends 13 as
        // Enter does, and the tab is dropped.
        QTest::newRow("control characters as typed keys") << ""
                                                          << "\r\t" << QList<int>{13};
    }
    void composedText()
    {
        QFETCH(QString, preedit);
        QFETCH(QString, commit);
        QFETCH(QList<int>, codes);
        // Checked on its own because the event below is sent by hand and would reach the form even
        // without the attribute.
        QVERIFY(panel->form->testAttribute(Qt::WA_InputMethodEnabled));
        QCOMPARE(QGuiApplication::focusObject(), panel->form.get());
        QInputMethodEvent event(preedit, {});
        event.setCommitString(commit);
        QCoreApplication::sendEvent(QGuiApplication::focusObject(), &event);
        QCOMPARE(sentKeys(), codes);
    }

    // Qt asks the focus object whether it takes composed text whenever the focus moves; the
    // answer decides whether dead keys compose for it at all.
    void inputMethodComposesForTheTerminalOnly()
    {
        // Each object that got the focus with its answer, in order, so that an unexpected stop on
        // the way shows up too.
        QList<std::pair<QObject *, bool>> asked;
        auto ask = [&asked](QObject *object) {
            QInputMethodQueryEvent query(Qt::ImEnabled);
            // The focus can move to no object at all. The query then stays unanswered, its value
            // reads as false, and the null is still recorded.
            if (object)
                QCoreApplication::sendEvent(object, &query);
            asked.append({object, query.value(Qt::ImEnabled).toBool()});
        };
        connect(qApp, &QGuiApplication::focusObjectChanged, this, ask);
        Ui::TForm1 &ui = panel->ui();
        // The form had the focus before the connection was made, so no signal will tell of it; it
        // is asked by hand.
        ask(QGuiApplication::focusObject());
        QTest::mouseClick(ui.Edit1, Qt::LeftButton);
        // This click adds two entries, the button and then the form, because the press takes the
        // focus and the completed click gives it back.
        QTest::mouseClick(ui.Button1, Qt::LeftButton);
        // Pressed here and released 20 pixels outside, the button is not clicked. It adds one
        // entry and keeps the focus.
        QTest::mousePress(ui.Button5, Qt::LeftButton);
        QTest::mouseRelease(ui.Button5, Qt::LeftButton, {}, QPoint(-20, -20));
        QTest::mouseClick(ui.Button3, Qt::LeftButton);
        // The connected function writes to the local list through a reference, so it must be cut
        // off before the list goes out of scope.
        disconnect(qApp, &QGuiApplication::focusObjectChanged, this, nullptr);
        QObject *form = panel->form.get();
        // The window itself (the terminal), the field, the terminal again after OK 1, the
        // About button that kept the focus, the terminal after Reactivate Keyboard.
        QList<std::pair<QObject *, bool>> expected{
            {form, true},        {ui.Edit1, true},    {ui.Button1, false}, {form, true},
            {ui.Button5, false}, {ui.Button3, false}, {form, true}};
        QCOMPARE(asked, expected);
    }

    // Composed text follows the same focus rule as keys. The one event is delivered twice, first
    // to the field and then to the form, and neither delivery may reach the terminal.
    void composedTextWhileAFieldHasTheFocusGoesToTheField()
    {
        Ui::TForm1 &ui = panel->ui();
        QTest::mouseClick(ui.Edit2, Qt::LeftButton);
        QInputMethodEvent event;
        event.setCommitString("ď");
        QCoreApplication::sendEvent(QGuiApplication::focusObject(), &event);
        QCOMPARE(ui.Edit2->text(), QString("ď"));
        // Sent to the window directly, as no input method would, it is still not the terminal's.
        QCoreApplication::sendEvent(panel->form.get(), &event);
        QCOMPARE(sentKeys(), QList<int>{});
    }

    // The last argument of each event marks it as an auto-repeat, and no release comes between
    // them. Three rounds of two keys must give six codes in the order typed, for characters and
    // function keys alike.
    void eachAutoRepeatSendsOneCode()
    {
        for (int i = 0; i < 3; ++i) {
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, "b", true);
            QApplication::sendEvent(panel->form.get(), &repeat);
            QKeyEvent f2(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier, "", true);
            QApplication::sendEvent(panel->form.get(), &f2);
        }
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        QCOMPARE(sentKeys(), (QList<int>{98, 201, 98, 201, 98, 201}));
    }

    void typingIntoAFieldSendsNothing()
    {
        Ui::TForm1 &ui = panel->ui();
        QTest::mouseClick(ui.Edit1, Qt::LeftButton);
        // Makes sure that the click moved the focus; otherwise the empty result below would prove
        // nothing about the field.
        QCOMPARE(QApplication::focusWidget(), ui.Edit1);
        type(Qt::Key_H);
        type(Qt::Key_I);
        type(Qt::Key_Return);
        type(Qt::Key_F1);
        type(Qt::Key_Escape);
        QCOMPARE(ui.Edit1->text(), QString("hi"));
        QCOMPARE(sentKeys(), QList<int>{});
        // Return in the field must not act as its OK button either, so the library's send calls
        // are checked apart from the key codes.
        QVERIFY(standin::calls(standin::Call::Send).empty());
    }

    // Tab and Shift+Tab are tried from both sides, first with the terminal holding the keyboard,
    // then with a field holding it.
    void tabMovesTheFocusNowhere()
    {
        Ui::TForm1 &ui = panel->ui();
        type(Qt::Key_Tab);
        type(Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY(keyboardWithTerminal(*panel));
        QTest::mouseClick(ui.Edit2, Qt::LeftButton);
        type(Qt::Key_Tab);
        type(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), ui.Edit2);
        QCOMPARE(sentKeys(), QList<int>{});
    }

    // Each action that hands the keyboard back, after the focus went to a field.
    void keyboardComesBack_data()
    {
        // The object name of the button, which the test looks up in the form; renaming a control
        // in the form breaks its row.
        QTest::addColumn<QString>("control");
        QTest::newRow("OK 1") << "Button1";
        QTest::newRow("OK 2") << "Button2";
        QTest::newRow("OK Int.") << "Button4";
        QTest::newRow("Reactivate Keyboard") << "Button3";
        QTest::newRow("Input 3") << "In3";
    }
    void keyboardComesBack()
    {
        QFETCH(QString, control);
        Ui::TForm1 &ui = panel->ui();
        QTest::mouseClick(ui.Edit3, Qt::LeftButton);
        // Shows that the keyboard really was away from the terminal before the button is clicked.
        type(Qt::Key_X);
        QCOMPARE(sentKeys(), QList<int>{});
        auto *clicked = panel->form->findChild<QAbstractButton *>(control);
        // The lookup gives null when no button has that name, and the row stops here instead of
        // clicking on nothing.
        QVERIFY(clicked);
        QTest::mouseClick(clicked, Qt::LeftButton);
        type(Qt::Key_Y);
        type(Qt::Key_F3);
        QCOMPARE(sentKeys(), (QList<int>{'y', 202}));
    }

    // The focus comes back on a completed click, not on a press. After an aborted click the button
    // keeps the keyboard, and keys are lost to the terminal until something hands it back.
    void pressReleasedOutsideAButtonKeepsTheFocus()
    {
        Ui::TForm1 &ui = panel->ui();
        QTest::mousePress(ui.Button1, Qt::LeftButton);
        QTest::mouseRelease(ui.Button1, Qt::LeftButton, {}, QPoint(-20, -20));
        QCOMPARE(QApplication::focusWidget(), ui.Button1);
        QVERIFY(standin::calls(standin::Call::Send).empty());
        type(Qt::Key_A);
        type(Qt::Key_F1);
        QCOMPARE(sentKeys(), QList<int>{});
        QTest::mouseClick(ui.Button3, Qt::LeftButton);
        type(Qt::Key_A);
        QCOMPARE(sentKeys(), QList<int>{'a'});
    }

    void clickIntoTheDisplayLastsOneTick()
    {
        Ui::TForm1 &ui = panel->ui();
        // The mouse event has to go to the viewport, the child that covers a scroll area; the
        // focus lands on the display itself.
        QTest::mouseClick(ui.disp->viewport(), Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), ui.disp);
        type(Qt::Key_A);
        QCOMPARE(sentKeys(), QList<int>{});
        // The refresh hands the keyboard back. The key typed before it is dropped, not kept for
        // later: two were typed and one arrives.
        panel->tick();
        type(Qt::Key_A);
        QCOMPARE(sentKeys(), QList<int>{'a'});
    }

    void activationReturnsTheFocusToTheLastControl()
    {
        Ui::TForm1 &ui = panel->ui();
        QWidget other;
        other.setFocusPolicy(Qt::StrongFocus);
        QTest::mouseClick(ui.Edit1, Qt::LeftButton);
        other.show();
        other.activateWindow();
        // Activation is asynchronous, so the test waits until the other window has it before it
        // calls the panel back.
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(panel->showActive());
        QCOMPARE(QApplication::focusWidget(), ui.Edit1);

        // The second round starts with the terminal as the last holder, so after the switch a key
        // must reach it without any click.
        QTest::mouseClick(ui.Button3, Qt::LeftButton);
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(panel->showActive());
        type(Qt::Key_Z);
        QCOMPARE(sentKeys(), QList<int>{'z'});
    }

    void keyboardGoesToTheTerminalWhenFirstShown()
    {
        QVERIFY(keyboardWithTerminal(*panel));
        type(Qt::Key_Q);
        QCOMPARE(sentKeys(), QList<int>{'q'});
    }
};

QTEST_MAIN(KeyboardTest)
#include "tst_keyboard.moc"
