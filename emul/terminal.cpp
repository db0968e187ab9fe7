/*
 * Joins the hardware to the application running on it. Time passes only inside calls: key,
 * setInputs, receive and snapshot first let the application catch up through advance, so that what
 * fell due earlier happens before the new event. A null app_ means switched off.
 */
#include "terminal.h"

#include "luaapp.h"
#include "terminalnumber.h"

#include "tavrik/em_dll.h"
#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace emul
{

Terminal::Terminal(ApplicationFactory factory) : factory_(std::move(factory)) {}

Terminal::Terminal() : Terminal(makeChosenApplication) {}

void Terminal::start()
{
    hw_.reset();
    // Set after the reset and before the factory runs, so the new application finds its number in
    // place.
    hw_.setNumber(terminalNumberFromEnvironment());
    app_.reset(); // the old application goes before the new one starts on the hardware
    app_ = factory_(hw_);
    app_->onStart(monotonicNow());
}

// The application goes first because it was created with a reference to the hardware.
void Terminal::switchOff()
{
    app_.reset();
    hw_ = Hardware{};
}

void Terminal::advance()
{
    if (app_)
        app_->onTick(monotonicNow());
}

// The nearer of two times wins: a timer 400 ms away and a wall second 250 ms away give 250. An
// overdue timer gives 0, and -1 also stands for an application with nothing planned.
std::int64_t Terminal::untilDue() const
{
    if (!app_)
        return -1;
    const Application::Due due = app_->nextDue();
    std::optional<std::int64_t> until;
    if (due.at)
        until = *due.at <= monotonicNow() ? 0 : (*due.at - monotonicNow()).count();
    if (due.nextWallSecond) {
        const std::int64_t second = untilNextWallSecond();
        until = until ? std::min(*until, second) : second;
    }
    return until.value_or(-1);
}

void Terminal::key(const char *text)
{
    advance();
    if (!app_ || text == nullptr)
        return;
    // Only the first two bytes are read: a single code is followed by the NUL.
    if (text[0] != '\0' && text[1] == '\0')
        app_->onKey(static_cast<std::uint8_t>(text[0]));
    else
        app_->onKey(std::nullopt);
}

void Terminal::setInputs(std::int32_t mask)
{
    advance();
    // Read after advance, so both levels passed on belong to the same moment. Without a change the
    // application is not called.
    const std::uint8_t previous = hw_.inputs();
    hw_.setInputs(static_cast<std::uint8_t>(mask & 0x0F));
    if (app_ && previous != hw_.inputs())
        app_->onInputs(previous, hw_.inputs());
}

void Terminal::receive(std::int32_t port, const char *text)
{
    advance();
    if (!app_ || text == nullptr || port < 0 || port >= PortCount)
        return;
    // Reads at most one byte past the receive buffer, so a huge text is never walked to its end.
    std::size_t length = 0;
    // Stopping one past the buffer size tells a text that just fits from one that must be cut.
    while (length <= Hardware::ReceiveBufferSize && text[length] != '\0')
        ++length;
    if (length == 0)
        return;
    const bool cut = length > Hardware::ReceiveBufferSize;
    app_->onReceive(static_cast<Port>(port),
                    std::string_view(text, std::min(length, Hardware::ReceiveBufferSize)), cut);
}

void Terminal::snapshot(char *line0, char *line1, char *line2, char *line3, std::int32_t *column,
                        std::int32_t *row, std::int32_t *status, char *com1, char *com2,
                        char *internal)
{
    advance();
    const Display &display = hw_.display();
    char *lines[Display::Rows] = {line0, line1, line2, line3};
    static_assert(Display::Columns < EMUL_LINE_SIZE);
    for (int i = 0; i < Display::Rows; ++i) {
        if (lines[i] == nullptr)
            continue;
        const std::string_view text = display.line(i);
        // The line carries no NUL of its own; the assertion above guarantees room for the one
        // added next.
        std::memcpy(lines[i], text.data(), text.size());
        lines[i][text.size()] = '\0';
    }
    if (column != nullptr)
        *column = display.cursorColumn();
    if (row != nullptr)
        *row = display.cursorRow();
    if (status != nullptr)
        *status = hw_.status();
    // In the order of the Port values, as the loop casts the index.
    char *ports[PortCount] = {com1, com2, internal};
    for (int i = 0; i < PortCount; ++i)
        hw_.transmitQueue(static_cast<Port>(i)).take(ports[i], EMUL_PORT_BUF_SIZE);
}

} // namespace emul
