// The window over the real emulator library, in a real X window, driven by real X key and
// mouse events (xdotool): what the operator does reaches the terminal, and what the
// terminal does shows on the display, the lamps and the logs.
#include "emul1.h"
#include "ui_emul1.h"
#include "x11window.h"

#include <QProcess>
#include <QTest>
#include <QTextBlock>

// The slots run in declaration order on one window and build on what earlier ones left: text on
// the display, lines in the port logs, the input focus. Moving or dropping one can break those
// after it.
class ScenarioTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TForm1> form;
    Ui::TForm1 &ui() const { return form->form(); }
    QString displayLine(int i) const { return ui().disp->document()->findBlockByNumber(i).text(); }
    void click(QWidget *w)
    {
        // Window coordinates plus the window's place on the screen: with the window at 253,21, a
        // centre at 100,50 is clicked at 353,71.
        const QPoint at = w->mapTo(form.get(), w->rect().center()) + form->geometry().topLeft();
        xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    }
    void type(const QString &text) { xdotool({"type", "--delay", "30", text}); }
    void key(const QString &name) { xdotool({"key", name}); }

private slots:
    void initTestCase()
    {
        // The Central European letters typed below, on keys of their own.
        QProcess map;
        map.start(QStringLiteral(SOURCE_DIR "/map-keys.sh"),
                  {"zcaron Zcaron", "tcaron Tcaron", "ccaron Ccaron", "yacute Yacute",
                   "uring Uring", "ncaron Ncaron"});
        QVERIFY(map.waitForFinished(10000) && map.exitCode() == 0);
        form = std::make_unique<TForm1>();
        form->show();
        form->activateWindow();
        // Key events go to the window with the focus, so nothing may be typed before it is active.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QCOMPARE(form->geometry().topLeft(), QPoint(253, 21));
    }

    void startsAndGoesOnline()
    {
        QCOMPARE(form->windowTitle(),
                 QString("Tavrik Terminal Emulator v1.0 (4 x 20 display, 3 ports)"));
        QTRY_COMPARE_WITH_TIMEOUT(ui().Shape1->brushColor(), Green, 10000);
        for (const Shape *lamp : {ui().Out1, ui().Out2, ui().Out3, ui().Out4, ui().rel1, ui().rel2})
            QCOMPARE(lamp->brushColor(), Red);
        QCOMPARE(displayLine(0).trimmed(), QString("Tavrik T4 Terminal"));
        QTRY_VERIFY(lines(*ui().Port3).contains("ONLINE ON"));
    }

    void typedLineGoesToTheHost()
    {
        type("hello");
        // A '#' may stand in place of the last letter, so both readings pass.
        QTRY_VERIFY(displayLine(3).startsWith("hello") || displayLine(3).startsWith("hell#"));
        key("Return");
        // value(0) gives an empty string while the log has no line yet, so the retries can go on.
        QTRY_COMPARE(lines(*ui().Port1).value(0), QString("hello"));
        QTRY_COMPARE(displayLine(3).trimmed().remove('#'), QString());
        const QStringList trace = lines(*ui().Port3);
        // 104 is the code of 'h' and 13 that of Return.
        QVERIFY(trace.contains("KEY 104"));
        QVERIFY(trace.contains("KEY 13"));
    }

    void hostCommandThroughOk1()
    {
        click(ui().Edit1);
        type("OUT 2 ON");
        // The keys arrive as events, so the whole command has to be in the field before the button
        // is clicked.
        QTRY_COMPARE(ui().Edit1->text(), QString("OUT 2 ON"));
        click(ui().Button1);
        QTRY_COMPARE(lines(*ui().Port1).last(), QString("OK"));
        QTRY_COMPARE(ui().Out2->brushColor(), Green);
        QCOMPARE(ui().Out1->brushColor(), Red);
        QVERIFY(lines(*ui().Port3).contains("CMD OUT 2 ON -> OK"));
        QCOMPARE(ui().Edit1->text(), QString());
    }

    void centralEuropeanTextToTheDisplay()
    {
        click(ui().Edit1);
        type("TEXT 0 0 Žluťoučký kůň");
        click(ui().Button1);
        // The 13 new characters cover columns 0 to 12 of "Tavrik T4 Terminal", which leaves
        // "minal" from column 13 and two blanks to fill 20.
        QTRY_COMPARE(displayLine(0), QString("Žluťoučký kůňminal  "));
    }

    void inputsReachTheTerminal()
    {
        click(ui().In3);
        QTRY_COMPARE(lines(*ui().Port1).last(), QString("IN 3 ON"));
        QVERIFY(ui().In3->isChecked());
        click(ui().Edit1);
        type("INPUTS?");
        click(ui().Button1);
        // The third digit stands for input 3, switched on by the click above.
        QTRY_COMPARE(lines(*ui().Port1).last(), QString("OK INPUTS 0010"));
    }

    void deviceTextOnCom2()
    {
        click(ui().Edit2);
        type("scale 12.5 kg");
        click(ui().Button2);
        QTRY_COMPARE(lines(*ui().Port2).value(0), QString("scale 12.5 kg"));
        QTRY_COMPARE(displayLine(2), QString("scale 12.5 kg       "));
    }

    void keyboardBackWithTheTerminal()
    {
        key("F1");
        key("F9");
        QTRY_COMPARE(ui().Out1->brushColor(), Green);
        QTRY_COMPARE(ui().rel1->brushColor(), Green);
        type("ok");
        QTRY_VERIFY(displayLine(3).startsWith("ok") || displayLine(3).startsWith("o#"));
    }
};

QTEST_MAIN(ScenarioTest)
#include "tst_scenario.moc"
