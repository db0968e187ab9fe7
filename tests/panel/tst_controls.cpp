// The inputs, the port data fields with their OK buttons, and the About box, clicked with
// the mouse on the real window.
#include "panelfixture.h"

#include <QMessageBox>
#include <QTimer>

class ControlsTest : public QObject
{
    Q_OBJECT

private:
    // Built by init and destroyed by cleanup around every test and data row, so no test meets
    // another's focus, field text or boxes. ui() and typeKey() are valid only in between.
    std::unique_ptr<Panel> panel;
    Ui::TForm1 &ui() const { return panel->ui(); }
    // Sends the key to the window and not to a widget, so it goes where the keyboard focus really
    // is. The focus checks in the tests rely on this.
    void typeKey(Qt::Key key) { QTest::keyClick(panel->form->windowHandle(), key); }

private slots:
    // When the check fails, Qt Test skips the test function, so the tests need not test panel for
    // null.
    void init()
    {
        panel = shownPanel();
        QVERIFY(panel);
    }
    void cleanup() { panel.reset(); }

    void inputsSendTheWholeMask()
    {
        QList<int> masks;
        for (QCheckBox *box : {ui().In2, ui().In4, ui().In2, ui().In1, ui().In3}) {
            QTest::mouseClick(box, Qt::LeftButton);
            QVERIFY(keyboardWithTerminal(*panel));
        }
        for (const standin::Call &call : standin::calls(standin::Call::Pins))
            masks << call.number;
        // Each click sends the state of all four boxes, with In1 to In4 worth 1, 2, 4 and 8: In2
        // gives 2, In4 makes 10, In2 off leaves 8, In1 makes 9 and In3 13.
        QCOMPARE(masks, (QList<int>{2, 10, 8, 9, 13}));
    }

    void noMaskBeforeTheFirstClick()
    {
        panel->tick();
        typeKey(Qt::Key_A);
        QVERIFY(standin::calls(standin::Call::Pins).empty());
    }

    void sendButtons_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("OK 1") << "Button1"
                              << "Edit1" << 0 << "CLS" << QByteArray("CLS");
        QTest::newRow("OK 2") << "Button2"
                              << "Edit2" << 1 << "hello there" << QByteArray("hello there");
        QTest::newRow("OK Int.") << "Button4"
                                 << "Edit3" << 2 << "x" << QByteArray("x");
        QTest::newRow("empty field") << "Button1"
                                     << "Edit1" << 0 << "" << QByteArray("");
        QTest::newRow("blanks kept") << "Button2"
                                     << "Edit2" << 1 << "  a b  " << QByteArray("  a b  ");
        QTest::newRow("central european") << "Button4"
                                          << "Edit3" << 2 << "Příliš žluťoučký kůň"
                                          << QByteArray("P\xF8\xED\x6C\x69\x9A \x9Elu\x9Dou\xE8"
                                                        "k\xFD k\xF9\xF2");
        QTest::newRow("not in the code page") << "Button1"
                                              << "Edit1" << 0 << "Жx→" << QByteArray("?x?");
    }
    void sendButtons()
    {
        QFETCH(QString, button);
        QFETCH(QString, field);
        QFETCH(int, port);
        QFETCH(QString, typed);
        QFETCH(QByteArray, sent);
        auto *edit = panel->form->findChild<QLineEdit *>(field);
        QTest::mouseClick(edit, Qt::LeftButton);
        edit->insert(typed);
        QTest::mouseClick(panel->form->findChild<QPushButton *>(button), Qt::LeftButton);

        const auto sends = standin::calls(standin::Call::Send);
        QCOMPARE(sends.size(), 1u);
        QCOMPARE(sends[0].number, port);
        QCOMPARE(QByteArray::fromStdString(sends[0].text), sent);
        QCOMPARE(edit->text(), QString());
        // Only what the terminal transmits goes into the logs.
        panel->tick();
        for (const TransmitLog *log : {ui().Port1, ui().Port2, ui().Port3})
            QCOMPARE(log->store().lineCount(), 0);
        typeKey(Qt::Key_K);
        QCOMPARE(sentKeys(), QList<int>{'k'});
    }

    void aMegabyteReachesTheLibraryWhole()
    {
        const QString big(1 << 20, u'm');
        QTest::mouseClick(ui().Edit2, Qt::LeftButton);
        ui().Edit2->insert(big);
        // A line edit holds 32767 characters unless its limit is raised. Checking the field first
        // tells a cut there from a cut on the way to the library.
        QCOMPARE(ui().Edit2->text().size(), big.size());
        QTest::mouseClick(ui().Button2, Qt::LeftButton);
        const auto sends = standin::calls(standin::Call::Send);
        QCOMPARE(sends.size(), 1u);
        QCOMPARE(sends[0].text.size(), std::size_t(1 << 20));
    }

    void enterInAFieldSendsNothing()
    {
        QTest::mouseClick(ui().Edit1, Qt::LeftButton);
        ui().Edit1->insert("text");
        typeKey(Qt::Key_Return);
        typeKey(Qt::Key_Enter);
        QVERIFY(standin::calls(standin::Call::Send).empty());
        QVERIFY(sentKeys().isEmpty());
        QCOMPARE(ui().Edit1->text(), QString("text"));
    }

    void aboutText_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QByteArray>("text");
        // The project's web address as the build states it everywhere else.
        const QByteArray tail =
            "\r\r" TAVRIK_HOMEPAGE
            "\rFree software under the MIT License, provided as is, without warranty.";
        QTest::newRow("two parts")
            << QByteArray("1.0") << QByteArray("T4 firmware\remulated")
            << "Tavrik\rTerminal Emulator v1.0\rVersion: T4 firmware\remulated" + tail;
        QTest::newRow("empty") << QByteArray() << QByteArray()
                               << "Tavrik\rTerminal Emulator v\rVersion: " + tail;
        // Version and info fill their 17 and 65 bytes to the last, so the text must be bounded by
        // the length and not by a search for a NUL.
        QTest::newRow("full buffers without NUL")
            << QByteArray(17, 'v') << QByteArray(65, 'i')
            << "Tavrik\rTerminal Emulator v" + QByteArray(17, 'v') +
                   "\rVersion: " + QByteArray(65, 'i') + tail;
    }
    void aboutText()
    {
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, info);
        QFETCH(QByteArray, text);
        standin::setVersion(version.toStdString(), info.toStdString());
        QCOMPARE(TForm1::aboutText(), text);
    }

    void aboutBox()
    {
        // Lets the refresh run by itself, as the test cannot call tick() while the box is open.
        panel->form->timer().start();
        standin::setVersion("2.1", "first\rsecond");
        QTest::mouseClick(ui().Edit1, Qt::LeftButton);

        QString title, text;
        int buttons = 0;
        // Starts with an icon the box must not have, so the check below fails if the value is
        // never filled in.
        QMessageBox::Icon icon = QMessageBox::Warning;
        std::size_t ticksBefore = 0, ticksWhileOpen = 0;
        bool formBlocked = false;
        // Queued before the click, because the click does not return until the box is closed. The
        // lambda runs in the box's own event loop and closes it at its end, so the captured locals
        // are still alive.
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            ticksBefore = standin::calls(standin::Call::Data).size();
            QTest::qWait(100);
            // Only the calls made during the 100 ms wait count, not those from before the box
            // opened.
            ticksWhileOpen = standin::calls(standin::Call::Data).size() - ticksBefore;
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = int(box->buttons().size());
            formBlocked = !panel->form->isEnabled() || QApplication::activeModalWidget() == box;
            QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
        });
        QTest::mouseClick(ui().Button5, Qt::LeftButton);

        QCOMPARE(title, QString("About..."));
        QCOMPARE(text,
                 QString("Tavrik\nTerminal Emulator v2.1\nVersion: first\nsecond\n\n"
                         "https://tavrik.example.org/\n"
                         "Free software under the MIT License, provided as is, without warranty."));
        QCOMPARE(icon, QMessageBox::NoIcon);
        QCOMPARE(buttons, 1);
        QVERIFY(formBlocked);
        QVERIFY2(ticksWhileOpen > 0, "the panel keeps refreshing behind the box");
        // Keys go to the active window, so the test waits until the form is active again before it
        // types.
        QVERIFY(QTest::qWaitForWindowActive(panel->form.get()));
        QVERIFY(keyboardWithTerminal(*panel));
        standin::clearCalls();
        typeKey(Qt::Key_F4);
        QCOMPARE(sentKeys(), QList<int>{203});
    }

    void aboutReadsTheVersionAtEveryPress()
    {
        QStringList texts;
        for (const char *version : {"1.0", "1.1"}) {
            standin::setVersion(version, "a\rb");
            QTimer::singleShot(0, [&] {
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                QVERIFY(box);
                // Section 1 is the second line of the text, the one with the version.
                texts << box->text().section(u'\n', 1, 1);
                box->accept();
            });
            QTest::mouseClick(ui().Button5, Qt::LeftButton);
        }
        QCOMPARE(texts, (QStringList{"Terminal Emulator v1.0", "Terminal Emulator v1.1"}));
        // The caption was composed once, at start.
        QVERIFY(panel->form->windowTitle().endsWith(" v1.0 (test library)"));
    }
};

QTEST_MAIN(ControlsTest)
#include "tst_controls.moc"
