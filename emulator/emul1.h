// The front panel: the one window of the program, mirroring the emulated terminal and
// passing on what the operator does.
#ifndef EMUL1_H
#define EMUL1_H

#include "focusbeforekeys.h"
#include "tavrik/em_dll.h"
#include "terminalactions.h"
#include "terminalstate.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

class QLineEdit;
class PortLinks;
class ScenarioRecorder;

namespace Ui
{
class TForm1;
}

class TForm1 : public QWidget
{
    Q_OBJECT

public:
    // Milliseconds of a monotonic clock; the cursor mark blinks on its bit 7.
    using BlinkClock = std::function<std::uint32_t()>;

    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // Replaces the clock of the cursor blink (for tests).
    void setBlinkClock(BlinkClock clock) { CursorBlinkClock = std::move(clock); }

    // The ports' links to host software: each refresh hands them what the terminal
    // transmitted (after the logs) and lets them deliver what hosts sent; the OK buttons'
    // texts are recorded. The TX labels and logs show where each port's link is.
    void setLinks(PortLinks *links);
    // Writes the session as a scenario: each action and each snapshot reach it.
    void setRecorder(ScenarioRecorder *recorder) { Recorder = recorder; }

    // The memory the three transmit logs may take together (LogBudget); the default is
    // LogBudget::DefaultLimit.
    void setLogLimit(std::int64_t bytes);

    // The terminal as the refresh reads it, and what the window hands it: the same state and
    // actions the scenario player and the control link use. The state keeps the ports' lines
    // only when asked (TerminalState::setPortLinesKept), as for a control link.
    TerminalState &state() { return State; }
    const TerminalState &state() const { return State; }
    TerminalActions &actions() { return Actions; }
    // Milliseconds since the window started the terminal.
    qint64 elapsed() const { return Started.elapsed(); }
    // A text a host sent, handed to the library by the links: kept with the received lines.
    void hostSent(int port, std::string_view text) { State.received(port, text, elapsed()); }
    // Shows the inputs as the actions last set them (after a change from outside the window).
    void showInputs();
    // The window as drawn now, as a PNG; its size in pixels in *width and *height.
    QByteArray screenshot(int *width, int *height);

    Ui::TForm1 &form() const { return *ui; }
    // The terminal's cursor as the window last took it: column, row.
    QPoint cursorCell() const { return {LastX, LastY}; }
    QTimer &timer() { return Timer1; }
    // Held while a debugger has the terminal's application stopped inside a library call:
    // the refresh calls nothing in the library (the window goes on painting what it showed).
    void setHeld(bool held) { Held = held; }

    // The About box's text, with carriage returns between its lines.
    static QByteArray aboutText();

    // Handlers. The key handlers take what a key produced: a single-byte character, or a
    // virtual-key code with the modifier keys held.
    void FormCreate();
    void Timer1Timer();
    void FormKeyPress(char &Key);
    void FormKeyDown(std::uint16_t &Key, Qt::KeyboardModifiers Shift);
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void In1Click();
    void Button4Click();
    void Button5Click();

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

signals:
    // At the end of each refresh, the snapshot taken and shown.
    void refreshed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // Text composed by the input method (a dead key and a letter, say).
    void inputMethodEvent(QInputMethodEvent *event) override;

private:
    // The window's active control set to none: the keyboard goes to the terminal.
    void setActiveControlNone();
    // No control holds the focus: typed keys go to the terminal.
    bool keyboardWithTerminal() const;
    void sendToPort(int32_t port, QLineEdit &field);

    std::unique_ptr<Ui::TForm1> ui;
    // A dead key typed as the window gets the keyboard composes like any other.
    FocusBeforeKeys KeyOrder;
    QTimer Timer1;
    bool Held = false;
    BlinkClock CursorBlinkClock;
    PortLinks *Links = nullptr;
    ScenarioRecorder *Recorder = nullptr;
    TerminalState State;
    TerminalActions Actions;
    QElapsedTimer Started;

    // What the panel remembers between ticks. The transmit buffers are the state's, which
    // keeps them from snapshot to snapshot.
    char LastLines[4][EMUL_LINE_SIZE] = {};
    int32_t LastX = 0;
    int32_t LastY = 0;
    int32_t LastFlags = 0;
    const TerminalState::PortBuffer &PortBuf1 = State.portBuffer(0);
    const TerminalState::PortBuffer &PortBuf2 = State.portBuffer(1);
    const TerminalState::PortBuffer &PortBuf3 = State.portBuffer(2);
};

#endif // EMUL1_H
