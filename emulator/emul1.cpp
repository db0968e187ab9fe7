#include "emul1.h"
#include "ui_emul1.h"

#include "accessibility.h"
#include "applicationerror.h"
#include "codepage.h"
#include "displayrules.h"
#include "keyrules.h"
#include "portlinks.h"
#include "scenariorecorder.h"

#include <QApplication>
#include <QBuffer>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

namespace
{

const QColor LampOn(0, 255, 0);
const QColor LampOff(255, 0, 0);

std::uint32_t monotonicMilliseconds()
{
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void installFontFallbacks()
{
    // Metric-compatible stand-ins where the designed fonts are missing.
    QFont::insertSubstitutions("MS Sans Serif", {"Liberation Sans", "Arial", "DejaVu Sans"});
    QFont::insertSubstitutions("Courier New", {"Liberation Mono", "Cousine", "DejaVu Sans Mono"});
}

} // namespace

TForm1::TForm1(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::TForm1>()), CursorBlinkClock(monotonicMilliseconds)
{
    Started.start();
    // The terminal state keeps the port lines only for a control link that asks for them.
    State.setPortLinesKept(false);
    // A text handed over on a port is recorded and kept with the state's received lines.
    Actions.setSent([this](int port, std::string_view text) {
        if (Links)
            Links->received(port, text);
        State.received(port, text, elapsed());
    });
    installFontFallbacks();
    // Before the first widget exists: Qt keeps the interface it first makes for a widget.
    installPanelAccessibility();
    ui->setupUi(this);
    // The logs share one memory limit: a flood on one port may take what the others leave.
    // What they get and drop reaches assistive technology.
    const auto logBudget = std::make_shared<LogBudget>();
    for (TransmitLog *log : {ui->Port1, ui->Port2, ui->Port3}) {
        log->store().shareBudget(logBudget);
        announceLogChanges(*log);
    }
    // Composed characters (dead keys, input methods) come as input method text.
    setAttribute(Qt::WA_InputMethodEnabled);

    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(577, 633);
    move(253, 21);

    // Labels size themselves to their captions, whatever the font in use.
    for (QLabel *label : findChildren<QLabel *>())
        label->adjustSize();

    // The form description has no pixel sizes for fonts: the display's is 21 px.
    QFont displayFont = ui->disp->font();
    displayFont.setPixelSize(21);
    ui->disp->setFont(displayFont);
    // Four lines of 21 px fit the 100 px display only without a document margin.
    ui->disp->document()->setDocumentMargin(0);
    // The display hides its selection while it lacks the focus.
    QPalette displayPalette = ui->disp->palette();
    displayPalette.setBrush(QPalette::Inactive, QPalette::Highlight, Qt::transparent);
    displayPalette.setBrush(QPalette::Inactive, QPalette::HighlightedText,
                            displayPalette.brush(QPalette::Inactive, QPalette::Text));
    ui->disp->setPalette(displayPalette);

    connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(ui->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(ui->Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(ui->Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
    for (QCheckBox *input : {ui->In1, ui->In2, ui->In3, ui->In4})
        connect(input, &QCheckBox::clicked, this, &TForm1::In1Click);

    // Timer1 asks for the fastest rate the platform's timer delivers.
    Timer1.setTimerType(Qt::PreciseTimer);
    Timer1.setInterval(1);
    connect(&Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    Timer1.start();

    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::setLinks(PortLinks *links)
{
    Links = links;
    const std::pair<QWidget *, QWidget *> ports[] = {
        {ui->Label13, ui->Port1}, {ui->Label14, ui->Port2}, {ui->Label15, ui->Port3}};
    for (int port = 0; port < 3; ++port) {
        const QString where = links ? links->describe(port) : QString();
        ports[port].first->setToolTip(where);
        ports[port].second->setToolTip(where);
    }
}

void TForm1::setLogLimit(std::int64_t bytes)
{
    ui->Port1->store().budget().setLimit(bytes);
}

void TForm1::setActiveControlNone()
{
    if (QWidget *control = focusWidget(); control && control != this)
        control->clearFocus();
    // A composition begun in a field (a dead key typed there) ends with it, so that it
    // never completes at the terminal.
    QGuiApplication::inputMethod()->reset();
}

bool TForm1::keyboardWithTerminal() const
{
    // The window's own focus child: Qt asks the input method's questions while the focus
    // moves, before the application's focus widget follows.
    const QWidget *focus = focusWidget();
    return !focus || focus == this;
}

void TForm1::FormCreate()
{
    LastFlags = -1;
    InitEmulator(0);
    setActiveControlNone();

    char version[EMUL_VERSION_SIZE] = {};
    char info[EMUL_INFO_SIZE] = {};
    GetEmulVersion(version, info);
    std::string_view second = boundedText(info, sizeof info);
    if (const auto cr = second.find('\r'); cr != std::string_view::npos)
        second.remove_prefix(cr + 1);
    second = second.substr(0, 100);
    setWindowTitle(windowTitle() + QStringLiteral(" v") +
                   decodeCp1250(boundedText(version, sizeof version)) + QStringLiteral(" (") +
                   decodeCp1250(second) + QStringLiteral(")"));
}

void TForm1::Timer1Timer()
{
    if (Held)
        return;
    if (focusWidget() == ui->disp)
        setActiveControlNone();

    // The snapshot (GetTerminalData into the line buffers, the cursor, the status word and
    // PortBuf1 to PortBuf3), taken through the terminal state the control link reads too.
    // The clock only where port lines are kept with their time.
    State.take({}, State.portLinesKept() ? elapsed() : 0);
    const int32_t column = State.column();
    const int32_t row = State.row();
    const int32_t status = State.status();
    if (Recorder)
        Recorder->refreshed(State);

    // The lines as shown: the state's, or a copy with the cursor mark. The clock is read
    // last: it costs more than the rest of the tick.
    const DisplayLines *shown = &State.rawLines();
    DisplayLines marked;
    if (status & CursorShownBit) {
        std::memcpy(marked, *shown, sizeof marked);
        if (char *cell = cursorMarkCell(marked, column, row);
            cell && (CursorBlinkClock() & 0x80) == 0) {
            placeCursorMark(cell);
            shown = &marked;
        }
    }
    const DisplayLines &lines = *shown;

    for (int i = 0; i < DisplayLineCount; ++i) {
        // Equal buffers hold equal texts: the common case needs no search for the NULs.
        if (std::memcmp(lines[i], LastLines[i], EMUL_LINE_SIZE) == 0)
            continue;
        const std::string_view text = boundedText(lines[i], EMUL_LINE_SIZE);
        if (text != boundedText(LastLines[i], EMUL_LINE_SIZE)) {
            QTextCursor line(ui->disp->document()->findBlockByNumber(i));
            line.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            line.insertText(decodeDisplayLine(text));
        }
        std::memcpy(LastLines[i], lines[i], EMUL_LINE_SIZE);
    }

    if (column != LastX || row != LastY) {
        // Taken first: the selection's change tells assistive technology, which reads it.
        LastX = column;
        LastY = row;
        const qint64 end = ui->disp->document()->characterCount() - 1;
        const qint64 start = std::clamp<qint64>(qint64(row) * DisplayColumns + column, 0, end);
        QTextCursor selection = ui->disp->textCursor();
        selection.setPosition(static_cast<int>(start));
        selection.setPosition(static_cast<int>(std::min(start + 1, end)), QTextCursor::KeepAnchor);
        ui->disp->setTextCursor(selection);
    }

    const std::pair<const char *, TransmitLog *> logs[] = {
        {PortBuf1, ui->Port1}, {PortBuf2, ui->Port2}, {PortBuf3, ui->Port3}};
    for (int32_t port = 0; port < 3; ++port) {
        const auto &[buffer, log] = logs[port];
        if (buffer[0] == 0)
            continue;
        const std::string_view text = boundedText(buffer, EMUL_PORT_BUF_SIZE);
        log->appendLine(text);
        if (const std::optional<std::string_view> error = applicationErrorIn(port, text))
            printApplicationError(applicationErrorText(*error));
        if (Links)
            Links->transmitted(port, text);
    }
    if (Links)
        Links->deliverPending();

    if (((status ^ LastFlags) & LampBits) != 0) {
        Shape *const shapes[LampCount] = {ui->Shape1, ui->Out1, ui->Out2, ui->Out3,
                                          ui->Out4,   ui->rel1, ui->rel2};
        for (int i = 0; i < LampCount; ++i) {
            shapes[i]->setBrushColor(status & Lamps[i].bit ? LampOn : LampOff);
            shapes[i]->setState(status & Lamps[i].bit ? Shape::State::On : Shape::State::Off);
        }
        LastFlags = status;
    }
    emit refreshed();
}

void TForm1::keyPressEvent(QKeyEvent *event)
{
    // The window's key handlers act only while no control holds the focus; a key that a
    // focused control passed on is dropped here.
    if (!keyboardWithTerminal()) {
        event->ignore();
        return;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    deliverKeyPress(
        keyPressOf(event->key(), modifiers, event->text()),
        [this, modifiers](std::uint16_t virtualKey) { FormKeyDown(virtualKey, modifiers); },
        [this](char key) { FormKeyPress(key); });
}

void TForm1::inputMethodEvent(QInputMethodEvent *event)
{
    // Only finished text reaches the terminal, a character at a time, as if typed; a
    // composition still in progress (the pre-edit text) sends nothing.
    if (keyboardWithTerminal())
        for (char key : encodeCp1250(event->commitString()))
            FormKeyPress(key);
    event->accept();
}

QVariant TForm1::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        // The input method composes for the terminal while it has the keyboard.
        return keyboardWithTerminal();
    case Qt::ImHints:
        return int(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    case Qt::ImCursorRectangle:
        // Where the display's cursor stands, for an input method's candidate box.
        return QRectF(
            ui->disp->cursorRect().translated(ui->disp->viewport()->mapTo(this, QPoint())));
    default:
        return QWidget::inputMethodQuery(query);
    }
}

void TForm1::FormKeyPress(char &Key)
{
    if (isTerminalCharacter(static_cast<unsigned char>(Key))) {
        Actions.pressKeys(QByteArray(1, Key));
        if (Recorder)
            Recorder->typed(static_cast<unsigned char>(Key));
    }
}

void TForm1::FormKeyDown(std::uint16_t &Key, Qt::KeyboardModifiers)
{
    if (const unsigned char code = functionKeyCode(Key)) {
        Actions.pressKeys(QByteArray(1, static_cast<char>(code)));
        if (Recorder)
            Recorder->keyPressed(code);
    }
}

void TForm1::Button3Click()
{
    setActiveControlNone();
}

void TForm1::In1Click()
{
    setActiveControlNone();
    int32_t mask = 0;
    int32_t bit = 1;
    for (const QCheckBox *input : {ui->In1, ui->In2, ui->In3, ui->In4}) {
        if (input->isChecked())
            mask += bit;
        bit <<= 1;
    }
    Actions.setInputs(mask);
    if (Recorder)
        Recorder->inputsSet(mask);
}

void TForm1::showInputs()
{
    int bit = 1;
    for (QCheckBox *input : {ui->In1, ui->In2, ui->In3, ui->In4}) {
        // setChecked, not a click: the inputs are set already.
        input->setChecked((Actions.inputs() & bit) != 0);
        bit <<= 1;
    }
}

QByteArray TForm1::screenshot(int *width, int *height)
{
    const QPixmap pixels = grab();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!pixels.save(&buffer, "PNG"))
        return {};
    *width = pixels.width();
    *height = pixels.height();
    return png;
}

void TForm1::sendToPort(int32_t port, QLineEdit &field)
{
    setActiveControlNone();
    const QByteArray text = encodeCp1250(field.text());
    Actions.send(port, text);
    if (Recorder)
        Recorder->sent(port, std::string_view(text.constData(), text.size()));
    field.clear();
}

void TForm1::Button1Click()
{
    sendToPort(0, *ui->Edit1);
}

void TForm1::Button2Click()
{
    sendToPort(1, *ui->Edit2);
}

void TForm1::Button4Click()
{
    sendToPort(2, *ui->Edit3);
}

QByteArray TForm1::aboutText()
{
    char version[EMUL_VERSION_SIZE] = {};
    char info[EMUL_INFO_SIZE] = {};
    GetEmulVersion(version, info);
    const std::string_view versionText = boundedText(version, sizeof version);
    const std::string_view infoText = boundedText(info, sizeof info);
    QByteArray text = "Tavrik\rTerminal Emulator v";
    text.append(versionText.data(), static_cast<qsizetype>(versionText.size()));
    text.append("\rVersion: ");
    text.append(infoText.data(), static_cast<qsizetype>(infoText.size()));
    text.append("\r\rhttps://tavrik.example.org/"
                "\rFree software under the MIT License, provided as is, without warranty.");
    return text;
}

void TForm1::Button5Click()
{
    // Carriage returns separate the lines, as the terminal's texts do; Qt breaks at LF.
    const QByteArray about = aboutText();
    QString text = decodeCp1250(std::string_view(about.constData(), about.size()));
    text.replace(u'\r', u'\n');
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("About..."), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    setActiveControlNone();
    // Without a window manager nothing gives the window back the keyboard.
    activateWindow();
}
