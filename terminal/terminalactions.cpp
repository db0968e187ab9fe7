/*
 * Passes keys, texts and input levels to the library's C functions, remembering the input mask
 * alone.
 */
#include "terminalactions.h"

#include "tavrik/em_dll.h"

void TerminalActions::pressKeys(const QByteArray &codes)
{
    for (const char code : codes) {
        // Each code needs a terminator of its own, as the library takes a zero-terminated text.
        const char keyText[2] = {code, 0};
        TerminalKeyPress(keyText);
    }
}

void TerminalActions::send(int port, const QByteArray &text)
{
    DataSendToPort(port, text.constData());
    if (m_sent)
        m_sent(port, std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}

void TerminalActions::setInputs(int mask)
{
    m_inputs = mask;
    SetPinState(mask);
}

void TerminalActions::reset()
{
    setInputs(0);
    if (m_restart)
        m_restart();
    else
        InitEmulator(0);
}
