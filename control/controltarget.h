// What the program behind a control link is: its terminal and the parts that differ between
// the programs (emulator-run's player, the window).
#ifndef CONTROLTARGET_H
#define CONTROLTARGET_H

#include "terminalactions.h"
#include "terminalstate.h"

#include <QByteArray>
#include <QString>

// What a client did to the terminal: what the scenario step of the same name does (key,
// type, inputs, send), or a restart (reset).
struct ClientAction {
    enum Kind { Key, Type, Inputs, Send, Reset };
    Kind kind = Key;
    QByteArray codes; // Key, Type: the key codes; Send: the text
    int value = 0;    // Inputs: the mask; Send: the port
};

class ControlTarget
{
public:
    virtual ~ControlTarget() = default;
    virtual const TerminalState &state() const = 0;
    virtual TerminalActions &actions() = 0;
    // Milliseconds since the terminal started.
    virtual qint64 elapsed() const = 0;
    // The inputs were set (a window shows them).
    virtual void inputsChanged() {}
    // The control link wants a snapshot within a tick period: a request came, or a client
    // waits on an expectation. For a program that sleeps while its terminal has nothing due.
    virtual void wake() {}
    // The window as a PNG; empty where there is no window.
    virtual QByteArray screenshot(int *width, int *height)
    {
        (void)width;
        (void)height;
        return {};
    }
    // Why quit is refused; empty: quit() may be called.
    virtual QString quitRefusal() const = 0;
    virtual void quit() = 0;
    // A client acted on the terminal, after the action (a recording of the session writes
    // it as its step).
    virtual void clientActed(const ClientAction &action) { (void)action; }
};

#endif // CONTROLTARGET_H
