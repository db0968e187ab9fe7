// What a key sends to the terminal: typed characters as their code page 1250 byte, the
// function and arrow keys as terminal key codes.
#ifndef KEYRULES_H
#define KEYRULES_H

#include <cstdint>

// A typed character goes to the terminal when it is 32 or above, backspace, carriage return
// or escape; other control characters are dropped.
bool isTerminalCharacter(unsigned char code);

// The terminal key code of a function or arrow key, by its virtual-key code (F1 112 ... as
// the keyboard reports it on Windows); 0 for a key that sends nothing.
unsigned char functionKeyCode(std::uint16_t virtualKey);

// The virtual-key code of a Qt key (Qt::Key); 0 for keys that have none here.
std::uint16_t virtualKeyOf(int qtKey);

#endif // KEYRULES_H
