/*
 * Works out the bytes a key press sends, from Qt's key, modifiers and event text. keyPressOf
 * splits the press into a virtual-key code and the typed characters, each derived separately.
 * terminalCodes passes both through deliverKeyPress and filters them: functionKeyCode lets through
 * the listed keys, isTerminalCharacter the accepted characters. No state is kept between presses.
 */
#include "keyrules.h"

#include "codepage.h"

#include <Qt>

namespace
{

// The terminal's function and arrow keys by virtual-key code.
struct FunctionKey {
    std::uint16_t virtualKey;
    unsigned char code;
};
// A key missing here sends no key code: F5 has the virtual key 116 but no entry. A code must not
// be 0, which functionKeyCode returns for no match.
constexpr FunctionKey FunctionKeys[] = {
    {112, 200}, {113, 201}, {114, 202}, {115, 203}, // F1-F4
    {38, 210},  {40, 211},  {37, 212},  {39, 213},  // Up Down Left Right
    {120, 220},                                     // F9
    {119, 222},                                     // F8
};

} // namespace

// Unsigned, because code page 1250 bytes from 0x80 up would be negative as signed char and fail
// the comparison.
bool isTerminalCharacter(unsigned char code)
{
    return code >= 32 || code == 8 || code == 13 || code == 27;
}

unsigned char functionKeyCode(std::uint16_t virtualKey)
{
    for (const FunctionKey &entry : FunctionKeys)
        if (entry.virtualKey == virtualKey)
            return entry.code;
    return 0;
}

std::uint16_t virtualKeyOf(int key)
{
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return static_cast<std::uint16_t>(112 + (key - Qt::Key_F1));
    // Qt's values for letters and digits equal their virtual-key codes, A being 65 in both. Other
    // printable keys must not be cast likewise: Qt::Key_Percent is 37, the left arrow's code
    // below.
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        return static_cast<std::uint16_t>(key);
    switch (key) {
    case Qt::Key_Backspace:
        return 8;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return 9;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Shift:
        return 16;
    case Qt::Key_Control:
        return 17;
    case Qt::Key_Alt:
        return 18;
    case Qt::Key_Escape:
        return 27;
    case Qt::Key_Space:
        return 32;
    case Qt::Key_PageUp:
        return 33;
    case Qt::Key_PageDown:
        return 34;
    case Qt::Key_End:
        return 35;
    case Qt::Key_Home:
        return 36;
    case Qt::Key_Left:
        return 37;
    case Qt::Key_Up:
        return 38;
    case Qt::Key_Right:
        return 39;
    case Qt::Key_Down:
        return 40;
    case Qt::Key_Insert:
        return 45;
    case Qt::Key_Delete:
        return 46;
    default:
        return 0;
    }
}

QByteArray typedCharacters(int key, Qt::KeyboardModifiers mods, const QString &eventText)
{
    const bool ctrl = mods & Qt::ControlModifier;
    const bool alt = mods & Qt::AltModifier;
    if (alt && !ctrl)
        return {};
    if (ctrl && !alt) {
        // A gives 1 and Z gives 26. Ctrl+H thus types 8, which passes isTerminalCharacter, while
        // Ctrl+A types 1, which does not.
        if (key >= Qt::Key_A && key <= Qt::Key_Z)
            return QByteArray(1, char(key - Qt::Key_A + 1));
        switch (key) {
        case Qt::Key_BracketLeft:
            return QByteArray(1, '\x1b');
        case Qt::Key_Backslash:
            return QByteArray(1, '\x1c');
        case Qt::Key_BracketRight:
            return QByteArray(1, '\x1d');
        case Qt::Key_AsciiCircum:
            return QByteArray(1, '\x1e');
        case Qt::Key_Underscore:
            return QByteArray(1, '\x1f');
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return QByteArray(1, '\n');
        case Qt::Key_Backspace:
            return QByteArray(1, '\x7f');
        case Qt::Key_Space:
            return QByteArray(1, ' ');
        default:
            return {};
        }
    }
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return QByteArray(1, '\r');
    case Qt::Key_Backspace:
        return QByteArray(1, '\b');
    case Qt::Key_Escape:
        return QByteArray(1, '\x1b');
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return QByteArray(1, '\t');
    // Kept away from the event text: a 0x7f there would pass isTerminalCharacter and be sent.
    case Qt::Key_Delete:
        return {};
    default:
        break;
    }
    // What the keyboard layout produced, as it is: Shift and Caps Lock are its business.
    return encodeCp1250(eventText);
}

KeyPress keyPressOf(int qtKey, Qt::KeyboardModifiers modifiers, const QString &text)
{
    return {virtualKeyOf(qtKey), typedCharacters(qtKey, modifiers, text)};
}

// Enter's virtual key 13 is not in the table, but its typed 13 passes, so one byte results.
// Ctrl+Enter types 10, which is dropped, and the result is empty.
QByteArray terminalCodes(const KeyPress &press)
{
    QByteArray codes;
    deliverKeyPress(
        press,
        [&codes](std::uint16_t virtualKey) {
            if (const unsigned char code = functionKeyCode(virtualKey))
                codes.append(static_cast<char>(code));
        },
        [&codes](char character) {
            if (isTerminalCharacter(static_cast<unsigned char>(character)))
                codes.append(character);
        });
    return codes;
}
