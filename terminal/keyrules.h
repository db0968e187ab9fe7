// What a key sends to the terminal: typed characters as their code page 1250 byte, the
// function and arrow keys as terminal key codes.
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

#endif // KEYRULES_H
