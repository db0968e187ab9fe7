// What a front-end hands the terminal library, one way for every front-end: keys, texts on a
// port, the input levels, a restart. The scenario player's steps and the control link's
// requests both act through it, so that a request does exactly what the matching step does.
#ifndef TERMINALACTIONS_H
#define TERMINALACTIONS_H

#include <QByteArray>
#include <functional>
#include <string_view>

class TerminalActions
{
public:
    using Sent = std::function<void(int port, std::string_view text)>;

    // Called with each text handed to the library on a port (for the recording and the
    // terminal state's received lines).
    void setSent(Sent sent) { m_sent = std::move(sent); }

    // Each code handed over as one key text, as the panel hands over a key.
    void pressKeys(const QByteArray &codes);
    // A text in code page 1250, as received on the port.
    void send(int port, const QByteArray &text);
    // The mask of the inputs that are on (bit 0 is input 1).
    void setInputs(int mask);
    int inputs() const { return m_inputs; }
    // A fresh terminal: all inputs off, then InitEmulator(0) (or the restart set). The input
    // levels are wired from outside and survive a restart, so they are turned off first.
    void reset();
    // How reset() starts the terminal again, for a front-end that plays the start-up its own
    // way (emulator-run --serve plays it at once); InitEmulator(0) unless set.
    void setRestart(std::function<void()> restart) { m_restart = std::move(restart); }

private:
    Sent m_sent;
    std::function<void()> m_restart;
    int m_inputs = 0;
};

#endif // TERMINALACTIONS_H
