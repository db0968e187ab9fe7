// The real window over a stand-in library that hands out arbitrary snapshots: lines without a
// NUL, cursors anywhere (negative, INT_MIN, INT_MAX), any status word, transmit buffers full
// to the last byte, buffers left untouched; with keys, clicks, field texts and the About box
// in between. Seeded, so a failing row replays exactly; TAVRIK_RANDOM_STEPS runs it longer.
//
// After every tick: the display has exactly four lines of at most 26 characters each, showing
// what the snapshot said; the selection stays inside the display; the lamps are all black or
// all show the status; each log holds exactly what the panel's buffer held on every tick it
// was not empty, bounded to its 2048 bytes, with CR LF after each. Every field text sent
// reaches the library whole.
#include "codepage.h"
#include "emul1.h"
#include "standin.h"
#include "ui_emul1.h"

#include <QMessageBox>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <random>

using standin::PortMode;

namespace
{

constexpr int Lines = 4;

// Values at and around every boundary the panel tests, mixed with plain random ones.
constexpr int32_t EdgeValues[] = {
    INT_MIN, INT_MIN + 1, -65536, -21, -20, -2, -1, 0,  1,  2,  3,     4,           5,
    19,      20,          21,     24,  25,  26, 27, 79, 80, 81, 65535, INT_MAX - 1, INT_MAX};

class Random
{
public:
    explicit Random(std::uint32_t seed) : engine(seed) {}
    std::uint32_t below(std::uint32_t n)
    {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(engine);
    }
    bool chance(int percent) { return below(100) < std::uint32_t(percent); }
    int32_t anyInt()
    {
        if (chance(70))
            return EdgeValues[below(std::size(EdgeValues))];
        return static_cast<int32_t>(engine());
    }
    // Any bytes, with line ends, NULs and code page 1250's unassigned bytes more often than
    // chance would give them.
    std::string bytes(std::size_t length, bool allowNul)
    {
        static constexpr char Special[] = {'\r',   '\n',   '\t', '\x1b', '\x7f', '\x81',
                                           '\x98', '\xff', '#',  ' ',    '\0'};
        std::string out(length, ' ');
        for (char &c : out) {
            c = chance(15) ? Special[below(std::size(Special) - (allowNul ? 0 : 1))]
                           : char(below(256));
            if (!allowNul && c == 0)
                c = 'x';
        }
        return out;
    }
    // A length near a buffer size, or any below it.
    std::size_t length(std::size_t bufferSize)
    {
        const std::size_t edges[] = {
            0, 1, bufferSize - 2, bufferSize - 1, bufferSize, bufferSize + 1, bufferSize * 2};
        return chance(50) ? edges[below(std::size(edges))] : below(std::uint32_t(bufferSize));
    }
    std::mt19937 engine;
};

// What the stand-in wrote into a buffer of `size` bytes: the bytes up to the size, with a NUL
// after them only if there is room.
std::string delivered(const std::string &bytes, std::size_t size)
{
    return bytes.substr(0, std::min(bytes.size(), size));
}

std::string_view upToNul(const std::string &bytes)
{
    return boundedText(bytes.data(), bytes.size());
}

} // namespace

class PanelRandomTest : public QObject
{
    Q_OBJECT

private slots:
    void run_data()
    {
        QTest::addColumn<std::uint32_t>("seed");
        for (std::uint32_t seed : {1u, 2u, 3u, 20240611u, 0xDEADBEEFu})
            QTest::newRow(qPrintable(QString("seed %1").arg(seed))) << seed;
    }

    void run()
    {
        QFETCH(std::uint32_t, seed);
        int steps = 1500;
        if (const int fromEnv = qEnvironmentVariableIntValue("TAVRIK_RANDOM_STEPS"); fromEnv > 0)
            steps = fromEnv;

        standin::reset();
        Random rnd(seed);
        std::uint32_t ticks = 0;
        auto form = std::make_unique<TForm1>();
        form->timer().stop();
        form->setBlinkClock([&ticks] { return ticks; });
        Ui::TForm1 &ui = form->form();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));

        QStringList designLines;
        for (int i = 0; i < Lines; ++i)
            designLines << ui.disp->document()->findBlockByNumber(i).text();
        std::array<bool, Lines> everShown{};

        // The panel's own transmit buffers, as the stand-in leaves them after each snapshot.
        std::array<std::string, 3> panelBuffers;
        panelBuffers.fill(std::string(EMUL_PORT_BUF_SIZE, '\0'));
        std::array<QByteArray, 3> expectedLogs;
        const std::array<TransmitLog *, 3> logs{ui.Port1, ui.Port2, ui.Port3};
        const std::array<Shape *, 7> lamps{ui.Shape1, ui.Out1, ui.Out2, ui.Out3,
                                           ui.Out4,   ui.rel1, ui.rel2};
        constexpr int32_t LampBit[] = {0x01, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
        std::vector<std::string> fieldTextsSent;

        for (int step = 0; step < steps; ++step) {
            // The next snapshot.
            std::array<std::string, Lines> lines;
            for (int i = 0; i < Lines; ++i) {
                lines[i] = rnd.bytes(rnd.length(EMUL_LINE_SIZE), true);
                standin::setLine(i, lines[i]);
            }
            const int32_t column = rnd.anyInt();
            const int32_t row = rnd.anyInt();
            const int32_t status = rnd.chance(50) ? rnd.anyInt() : int32_t(rnd.below(256));
            standin::setCursor(column, row);
            standin::setStatus(status);
            for (int p = 0; p < 3; ++p) {
                const auto mode = PortMode(rnd.below(4));
                const std::string text = rnd.bytes(rnd.length(EMUL_PORT_BUF_SIZE), rnd.chance(20));
                standin::setPort(p, text, mode);
                // Once is the same as Every for a single snapshot.
                if (mode == PortMode::Empty)
                    panelBuffers[p][0] = 0;
                else if (mode != PortMode::LeaveAlone) {
                    const std::string bytes = delivered(text, EMUL_PORT_BUF_SIZE);
                    std::memcpy(panelBuffers[p].data(), bytes.data(), bytes.size());
                    if (bytes.size() < EMUL_PORT_BUF_SIZE)
                        panelBuffers[p][bytes.size()] = 0;
                }
            }
            ticks = rnd.chance(30) ? std::uint32_t(rnd.anyInt()) : ticks + rnd.below(300);

            form->Timer1Timer();

            // Four lines, each what the snapshot said, with the cursor mark where it fits.
            QTextDocument &doc = *ui.disp->document();
            QCOMPARE(doc.blockCount(), Lines);
            for (int i = 0; i < Lines; ++i) {
                std::string bytes(upToNul(delivered(lines[i], EMUL_LINE_SIZE)));
                if ((status & 0x02) && (ticks & 0x80) == 0 && row == i && column >= 0) {
                    // On the text, or right after a text shorter than the display.
                    if (std::size_t(column) < bytes.size())
                        bytes[std::size_t(column)] = '#';
                    else if (std::size_t(column) == bytes.size() && column < 20)
                        bytes += '#';
                }
                const QString expected = decodeDisplayLine(bytes);
                const QString shown = doc.findBlockByNumber(i).text();
                QVERIFY2(shown.size() <= EMUL_LINE_SIZE, qPrintable(shown));
                everShown[i] = everShown[i] || !expected.isEmpty();
                // A line that only ever had an empty text keeps its design text.
                QCOMPARE(shown, everShown[i] ? expected : designLines[i]);
            }
            const QTextCursor selection = ui.disp->textCursor();
            QVERIFY(selection.selectionStart() >= 0);
            QVERIFY(selection.selectionEnd() <= doc.characterCount() - 1);

            // Lamps: black until painted, then all showing the status.
            bool black = true;
            for (Shape *lamp : lamps)
                black = black && lamp->brushColor() == QColor(Qt::black);
            if (!black)
                for (std::size_t l = 0; l < lamps.size(); ++l)
                    QCOMPARE(lamps[l]->brushColor(),
                             status & LampBit[l] ? QColor(0, 255, 0) : QColor(255, 0, 0));

            for (int p = 0; p < 3; ++p) {
                if (panelBuffers[p][0] != 0) {
                    const std::string_view text = upToNul(panelBuffers[p]);
                    expectedLogs[p].append(text.data(), qsizetype(text.size()));
                    expectedLogs[p].append("\r\n");
                }
                QCOMPARE(logs[p]->store().byteCount(), std::int64_t(expectedLogs[p].size()));
            }
            if (step % 100 == 99)
                for (int p = 0; p < 3; ++p)
                    QVERIFY(logs[p]->store().text() == expectedLogs[p]);

            operatorActs(rnd, *form, fieldTextsSent);
            if (step % 25 == 0)
                form->grab(); // paints every part, the logs' long lines included
            if (QTest::currentTestFailed())
                return;
        }

        for (int p = 0; p < 3; ++p)
            QVERIFY(logs[p]->store().text() == expectedLogs[p]);
        std::vector<std::string> sent;
        for (const standin::Call &call : standin::calls(standin::Call::Send))
            sent.push_back(std::to_string(call.number) + ":" + call.text);
        QVERIFY(sent == fieldTextsSent);
    }

private:
    // Some of what an operator does between two ticks.
    void operatorActs(Random &rnd, TForm1 &form, std::vector<std::string> &fieldTextsSent)
    {
        Ui::TForm1 &ui = form.form();
        static constexpr Qt::Key Keys[] = {
            Qt::Key_F1,     Qt::Key_F4,        Qt::Key_F8,  Qt::Key_F9,     Qt::Key_F12,
            Qt::Key_Up,     Qt::Key_Left,      Qt::Key_A,   Qt::Key_0,      Qt::Key_Return,
            Qt::Key_Escape, Qt::Key_Backspace, Qt::Key_Tab, Qt::Key_Delete, Qt::Key_Space};
        static constexpr Qt::KeyboardModifiers Mods[] = {Qt::NoModifier, Qt::ShiftModifier,
                                                         Qt::ControlModifier, Qt::AltModifier};
        switch (rnd.below(10)) {
        case 0:
        case 1:
        case 2:
            QTest::keyClick(&form, Keys[rnd.below(std::size(Keys))], Mods[rnd.below(4)]);
            break;
        case 3: {
            QCheckBox *inputs[] = {ui.In1, ui.In2, ui.In3, ui.In4};
            QTest::mouseClick(inputs[rnd.below(4)], Qt::LeftButton);
            break;
        }
        case 4: {
            // A field text of any bytes but NUL (a field cannot hold one), sent with its OK.
            const std::pair<QLineEdit *, QPushButton *> fields[] = {
                {ui.Edit1, ui.Button1}, {ui.Edit2, ui.Button2}, {ui.Edit3, ui.Button4}};
            const auto port = rnd.below(3);
            const auto [edit, button] = fields[port];
            QTest::mouseClick(edit, Qt::LeftButton);
            edit->setText(decodeCp1250(rnd.bytes(rnd.below(3000), false)));
            const QByteArray encoded = encodeCp1250(edit->text());
            fieldTextsSent.push_back(std::to_string(port) + ":" + encoded.toStdString());
            QTest::mouseClick(button, Qt::LeftButton);
            break;
        }
        case 5:
            QTest::mouseClick(rnd.chance(50) ? ui.Button3 : static_cast<QWidget *>(ui.disp),
                              Qt::LeftButton);
            break;
        case 6:
            if (rnd.chance(10)) {
                QTimer::singleShot(0, [] {
                    if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                        box->accept();
                });
                QTest::mouseClick(ui.Button5, Qt::LeftButton);
            }
            break;
        default:
            break;
        }
    }
};

QTEST_MAIN(PanelRandomTest)
#include "tst_panel_random.moc"
