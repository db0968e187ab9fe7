// The whole terminal: its hardware, the application running on it and the passing of
// time. Its member functions are the six library functions in C++ form; all run on the
// caller's thread, one at a time. This is the emulated device inside the library; the
// programs' Qt Core folder terminal/ holds what a front end sees of it through the six
// functions, and the Python class tavrik.Terminal is a client of a program's control link.
#ifndef EMUL_TERMINAL_H
#define EMUL_TERMINAL_H

#include "application.h"
#include "hardware.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace emul
{

class Terminal
{
public:
    using ApplicationFactory = std::function<std::unique_ptr<Application>(Hardware &)>;

    // Until start() the terminal is switched off: its display is blank and offline, and
    // keys and received texts are ignored. Input levels are taken at any time.
    explicit Terminal(ApplicationFactory factory);
    // Runs the application chosen by EMUL_APP (see luaapp.h), the firmware by default.
    Terminal();

    // Switches on, or restarts: the hardware is reset and a fresh application starts.
    void start();
    // Back to the state before the first start, input levels cleared too.
    void switchOff();
    bool running() const { return app_ != nullptr; }

    // A key text: one key code followed by a NUL. Anything else reaches the application
    // as an unreadable key; a null pointer is no key at all.
    void key(const char *text);
    // Bits 0-3 are Inputs 1-4; higher bits are not wired and are ignored.
    void setInputs(std::int32_t mask);
    // A NUL-terminated text received on port 0 (Com1), 1 (Com2) or 2 (internal). Other
    // ports, null pointers and empty texts are ignored; texts longer than the receive
    // buffer are cut.
    void receive(std::int32_t port, const char *text);

    // Fills whichever of the caller's buffers are not null; see em_dll.h for the sizes.
    // A port whose buffer is null keeps its queued messages for a later call.
    void snapshot(char *line0, char *line1, char *line2, char *line3, std::int32_t *column,
                  std::int32_t *row, std::int32_t *status, char *com1, char *com2, char *internal);

    // Milliseconds from now until the application next acts on its own, 0 when something is
    // due now, -1 when switched off (em_nextdue.h). Runs nothing.
    std::int64_t untilDue() const;

    Hardware &hardware() { return hw_; }

private:
    void advance();

    ApplicationFactory factory_;
    Hardware hw_;
    std::unique_ptr<Application> app_;
};

} // namespace emul

#endif // EMUL_TERMINAL_H
