// Keeps a key typed right after the window gets the keyboard from reaching the input method
// before the focus change does. On X, Qt hands each key press to the input method (which
// composes dead keys) as soon as it reads it, but queues the window's activation and delivers
// it later; a dead key read in the same batch as the focus-in then meets an input method
// still switched off for the window, passes uncomposed and is lost, and the letter after it
// comes out bare. This filter delivers the queued window events (not the queued input) before
// each key press is read, so the input method sees the focus as it was when the key was typed.
// It does nothing on other platforms.
#ifndef FOCUSBEFOREKEYS_H
#define FOCUSBEFOREKEYS_H

#include <QAbstractNativeEventFilter>

class FocusBeforeKeys : public QAbstractNativeEventFilter
{
public:
    // Installs itself on the application; removes itself when destroyed.
    FocusBeforeKeys();

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;
};

#endif // FOCUSBEFOREKEYS_H
