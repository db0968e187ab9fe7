// What runs on the terminal's hardware. The terminal calls these as things happen; the
// application acts through the Hardware it was given when created.
#ifndef EMUL_APPLICATION_H
#define EMUL_APPLICATION_H

#include "clock.h"
#include "hardware.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace emul
{

class Application
{
public:
    virtual ~Application() = default;

    // Power on or restart; the hardware has just been reset.
    virtual void onStart(MonoTime now) = 0;
    // Time passed. Called before every other event and on every snapshot.
    virtual void onTick(MonoTime now) = 0;
    // One key from the keyboard; nullopt when the key text was not a single key code.
    virtual void onKey(std::optional<std::uint8_t> code) = 0;
    // The input levels changed (bit 0 Input 1 ... bit 3 Input 4).
    virtual void onInputs(std::uint8_t previous, std::uint8_t current) = 0;
    // A text arrived on a port, never empty; cut tells that it was longer than the receive
    // buffer and only its beginning arrived.
    virtual void onReceive(Port port, std::string_view text, bool cut) = 0;

    // When the application next acts on its own (em_nextdue.h): until then onTick changes
    // nothing. An application that cannot tell is due on every tick.
    struct Due {
        // The earliest moment of the monotonic clock something is due at; none: nothing is.
        std::optional<MonoTime> at;
        // Something is done when the wall clock's second changes (the clock line, on_clock).
        bool nextWallSecond = false;
        // The earlier of at and moment.
        void atOrBefore(MonoTime moment) { at = at ? std::min(*at, moment) : moment; }
    };
    virtual Due nextDue() const { return {MonoTime::min()}; }
};

} // namespace emul

#endif // EMUL_APPLICATION_H
