// What a key sends to the terminal: typed characters as their code page 1250 byte, the
// function and arrow keys as terminal key codes. One composition of a key press, which the
// window's key handlers and a scenario's or control request's key step both go through, so
// that a key step sends exactly what the operator's key does.
#ifndef KEYRULES_H
#define KEYRULES_H

#include <QByteArray>
#include <QString>
#include <Qt>
#include <cstdint>

// A typed character goes to the terminal when it is 32 or above, backspace, carriage return
// or escape; other control characters are dropped.
bool isTerminalCharacter(unsigned char code);

// The terminal key code of a function or arrow key, by its virtual-key code (F1 112 ... as
// the keyboard reports it on Windows); 0 for a key that sends nothing.
unsigned char functionKeyCode(std::uint16_t virtualKey);

// The virtual-key code of a Qt key (Qt::Key); 0 for keys that have none here.
std::uint16_t virtualKeyOf(int qtKey);

// The characters a key types, in code page 1250, as Windows produces them: Ctrl with a
// letter gives its control code, Alt with a key gives nothing (AltGr, which is Ctrl+Alt there,
// types its character). Worked out from the key (Qt::Key) and the modifiers for these keys,
// since the text that Qt's key events carry for them differs between window systems; any
// other key types text, its event text, as it is.
QByteArray typedCharacters(int qtKey, Qt::KeyboardModifiers modifiers, const QString &text);

// A key press as the terminal takes it, in this order: first the key going down, by its
// virtual-key code (a function or arrow key sends its code, functionKeyCode), then each
// character it types (sent if isTerminalCharacter). The window hands the first to FormKeyDown
// and each character to FormKeyPress.
struct KeyPress {
    std::uint16_t virtualKey = 0;
    QByteArray characters;
};
KeyPress keyPressOf(int qtKey, Qt::KeyboardModifiers modifiers, const QString &text);

// Hands a key press on in the order above: keyDown(virtualKey), then keyPress(character) for
// each character typed.
template <typename KeyDown, typename KeyPressed>
void deliverKeyPress(const KeyPress &press, KeyDown &&keyDown, KeyPressed &&keyPress)
{
    keyDown(press.virtualKey);
    for (const char character : press.characters)
        keyPress(character);
}

// The codes a key press sends to the terminal, in the order they go.
QByteArray terminalCodes(const KeyPress &press);

#endif // KEYRULES_H
