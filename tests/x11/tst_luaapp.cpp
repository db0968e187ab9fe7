// The window over the real library running a Lua application (EMUL_APP, as --app sets it), in
// a real X window with real key events: the application runs in the window, an edit of its
// file shows without a restart, and a broken edit shows the error screen.
#include "emul1.h"
#include "ui_emul1.h"
#include "x11window.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

class LuaAppTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    std::unique_ptr<TForm1> form;
    Ui::TForm1 &ui() const { return form->form(); }
    QString displayLine(int i) const
    {
        return ui().disp->document()->findBlockByNumber(i).text().remove('#').trimmed();
    }
    QString path() const { return dir.filePath("app.lua"); }

    // Writes the application; its write time moves on by a second each time, so that the
    // library sees a change even on a file system with a coarse clock.
    void writeApp(const QByteArray &script)
    {
        static QDateTime written = QDateTime::currentDateTime();
        written = written.addSecs(1);
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(script);
        QVERIFY(file.setFileTime(written, QFileDevice::FileModificationTime));
        file.close();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        writeApp("terminal.display.write(0, 0, 'FIRST VERSION')\n"
                 "function on_key(code) terminal.display.write(1, 0, 'key ' .. code) end\n");
        qputenv("EMUL_APP", QFile::encodeName(path()));
        form = std::make_unique<TForm1>();
        form->show();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }

    void runsInTheWindow()
    {
        QTRY_COMPARE_WITH_TIMEOUT(displayLine(0), QString("FIRST VERSION"), 10000);
        QTRY_COMPARE(ui().Shape1->brushColor(), Green);
        xdotool({"key", "a"});
        QTRY_COMPARE(displayLine(1), QString("key 97"));
    }

    void anEditShowsWithoutARestart()
    {
        writeApp("terminal.display.write(0, 0, 'SECOND VERSION')\n"
                 "function on_key(code) terminal.display.write(2, 0, 'now ' .. code) end\n");
        QTRY_COMPARE_WITH_TIMEOUT(displayLine(0), QString("SECOND VERSION"), 10000);
        QVERIFY(lines(*ui().Port3).contains("APP RELOAD app.lua"));
        QCOMPARE(displayLine(1), QString()); // the terminal started afresh
        xdotool({"key", "b"});
        QTRY_COMPARE(displayLine(2), QString("now 98"));
    }

    void aBrokenEditShowsTheErrorScreen()
    {
        writeApp("terminal.display.write(0, 0, 'THIRD'\n");
        QTRY_COMPARE_WITH_TIMEOUT(displayLine(0), QString("APPLICATION ERROR"), 10000);
        QCOMPARE(displayLine(1), QString("app.lua:2: ')' expec"));
        QTRY_COMPARE(ui().Shape1->brushColor(), Red);
        QVERIFY(lines(*ui().Port3).filter("APP ERROR app.lua:2:").size() == 1);
    }

    void cleanupTestCase()
    {
        form.reset();
        qunsetenv("EMUL_APP");
    }
};

QTEST_MAIN(LuaAppTest)
#include "tst_luaapp.moc"
