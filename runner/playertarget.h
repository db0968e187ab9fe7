// The player's terminal, as the control link drives it: quitting on request only while
// serving.
#ifndef PLAYERTARGET_H
#define PLAYERTARGET_H

#include "controllink.h"
#include "player.h"

#include <QCoreApplication>

// Forwards state, actions, time and wake-ups to a Player held by reference, which must outlive
// this object; quitting goes to the application's event loop instead.
class PlayerTarget : public ControlTarget
{
public:
    PlayerTarget(Player &player, bool serving) : m_player(player), m_serving(serving) {}

    const TerminalState &state() const override { return m_player.state(); }
    TerminalActions &actions() override { return m_player.actions(); }
    qint64 elapsed() const override { return m_player.elapsed(); }
    void wake() override { m_player.wake(); }
    // Empty while serving, which stands for no refusal.
    QString quitRefusal() const override
    {
        return m_serving ? QString()
                         : QStringLiteral("a scenario run ends with its files; only "
                                          "emulator-run --serve quits on request");
    }
    // Does not look at quitRefusal itself, and returns to its caller: the event loop ends
    // afterwards, with code 0.
    void quit() override { QCoreApplication::exit(0); }

private:
    Player &m_player;
    bool m_serving;
};

#endif // PLAYERTARGET_H
