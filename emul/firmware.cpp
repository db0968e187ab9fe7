/*
 * Turns ticks, keys, input levels and received text into changes of the Hardware object and
 * reports their effects as lines on the internal port. Until the first tick at or after readyAt_,
 * commands are answered busy; goReady then draws the screen and goes online. Function keys and
 * host commands meet in setOutput and setRelay, which trace a line only when the state really
 * changed. A command runs through execute, the parser and run, whose returned string is the
 * answer. now_, stored by onStart and onTick, is the time base of relay pulses, so it must be
 * current before a pulse command arrives.
 */
#include "firmware.h"

#include "version.h"

#include <cstdio>
#include <type_traits>

namespace emul
{
namespace
{

std::string_view portName(Port port)
{
    switch (port) {
    case Port::Com1:
        return "COM1";
    case Port::Com2:
        return "COM2";
    case Port::Internal:
        return "INT";
    }
    return "?";
}

std::string_view onOffText(bool on)
{
    return on ? "ON" : "OFF";
}

std::string clockLine(const LocalTime &time)
{
    // Room for any int values an odd clock might deliver; the display cuts at 20 anyway.
    char text[96];
    // With a four-digit year this gives 10 + 2 + 8 = 20 characters, exactly the width of the
    // display.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d  %02d:%02d:%02d", time.year, time.month,
                  time.day, time.hour, time.minute, time.second);
    return text;
}

} // namespace

bool Firmware::isKeyCode(std::uint8_t code)
{
    switch (code) {
    case Firmware::Backspace:
    case Firmware::Enter:
    case Firmware::Escape:
    case Firmware::Up:
    case Firmware::Down:
    case Firmware::Left:
    case Firmware::Right:
    case Firmware::F9:
    case Firmware::F8:
        return true;
    default:
        // The output keys follow Hardware::Outputs: with four outputs, codes 200 to 203 count as
        // keys.
        return code >= Firmware::F1 && code < Firmware::F1 + Hardware::Outputs;
    }
}

// Code page 1250 prints everything from 32 up except DEL.
bool Firmware::isCharacter(std::uint8_t code)
{
    // The key test is needed because codes such as 200 or 213 lie in the printable range and would
    // otherwise be typed into the input line.
    return code >= 32 && code != 127 && !isKeyCode(code);
}

void Firmware::onStart(MonoTime now)
{
    now_ = now;
    readyAt_ = now + StartUpTime;
    showRow(Row::Title, ProductName);
    showRow(Row::Clock, "Firmware " + std::string(FirmwareVersion));
    showRow(Row::Message, message_);
    showRow(Row::Input, "Starting...");
    trace("START " + std::string(FirmwareVersion));
}

void Firmware::onTick(MonoTime now)
{
    now_ = now;
    if (!ready_) {
        if (now < readyAt_)
            return;
        // No return follows, so the tick that ends the start-up also goes through the pulses and
        // the clock below.
        goReady();
    }
    for (int i = 0; i < Hardware::Relays; ++i) {
        const auto &end = pulseEnds_[static_cast<std::size_t>(i)];
        // The end is compared with >=, so a late tick still switches the relay off; setRelay also
        // clears the entry, which keeps this from firing again.
        if (end && now >= *end)
            setRelay(i, false);
    }
    updateClock(false);
}

Application::Due Firmware::nextDue() const
{
    Due due;
    // Until the start-up ends nothing else can happen: the keyboard is locked and commands
    // are answered busy, so no relay pulses, and the clock line is not shown yet.
    if (!ready_) {
        due.at = readyAt_;
        return due;
    }
    for (const auto &end : pulseEnds_)
        if (end)
            due.atOrBefore(*end);
    due.nextWallSecond = true;
    return due;
}

void Firmware::onKey(std::optional<std::uint8_t> code)
{
    if (!code) {
        trace("KEY ? IGNORED");
        return;
    }
    // The key is traced before it takes effect, so its KEY line precedes the OUT or RELAY line it
    // causes.
    const std::string key = "KEY " + std::to_string(*code);
    // Offline the keyboard is locked; the start-up counts as offline.
    if (!hw_.online() || !(isKeyCode(*code) || isCharacter(*code))) {
        trace(key + " IGNORED");
        return;
    }
    trace(key);
    if (*code >= F1 && *code < F1 + Hardware::Outputs) {
        // Code 202 gives index 2, which toggles the third output and is traced as OUT 3.
        const int index = *code - F1;
        setOutput(index, !hw_.output(index));
    } else if (*code == F9) {
        setRelay(0, !hw_.relay(0));
    } else if (*code == F8) {
        setRelay(1, !hw_.relay(1));
    } else if (editInput(*code)) {
        showInput();
    }
}

// Reports one line per changed level, lowest input first. Going from 0001 to 0100 in binary sends
// "IN 1 OFF" and then "IN 3 ON".
void Firmware::onInputs(std::uint8_t previous, std::uint8_t current)
{
    for (int i = 0; i < 4; ++i) {
        const bool was = (previous >> i) & 1;
        const bool is = (current >> i) & 1;
        if (was == is)
            continue;
        const std::string report = "IN " + std::to_string(i + 1) + " " + std::string(onOffText(is));
        hw_.transmit(Port::Com1, report);
        trace(report);
    }
}

void Firmware::onReceive(Port port, std::string_view text, bool cut)
{
    if (cut)
        trace("RX " + std::string(portName(port)) + " CUT TO " +
              std::to_string(Hardware::ReceiveBufferSize) + " BYTES");
    switch (port) {
    case Port::Com1:
    case Port::Internal: {
        // A blank line gets no answer and no trace, so an empty line from the host is silent.
        if (command::isBlank(text))
            return;
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
            text.remove_suffix(1);
        // The command runs before its answer is sent, so the lines it traces itself, such as OUT 1
        // ON, come before the CMD or SVC line.
        const std::string answer = execute(text);
        if (port == Port::Com1) {
            hw_.transmit(Port::Com1, answer);
            trace("CMD " + std::string(text) + " -> " + answer);
        } else {
            // The service port's answer is its trace line.
            trace("SVC " + std::string(text) + " -> " + answer);
        }
        break;
    }
    case Port::Com2:
        // The stored copy is cut to the display width and kept so that showOwnScreen can draw it
        // again; the echo below carries the whole text. This also works during the start-up.
        message_ = text.substr(0, Display::Columns);
        showRow(Row::Message, message_);
        hw_.transmit(Port::Com2, text);
        break;
    }
}

void Firmware::showRow(Row row, std::string_view text)
{
    hw_.display().showLine(static_cast<int>(row), text);
}

void Firmware::goReady()
{
    ready_ = true;
    showOwnScreen();
    if (hw_.setOnline(true))
        trace("ONLINE ON");
}

void Firmware::showOwnScreen()
{
    showRow(Row::Title, ProductName);
    updateClock(true);
    showRow(Row::Message, message_);
    showInput();
    hw_.display().showCursor(true);
}

// force is for rows that were overwritten: clockTime_ may still equal the current second while the
// row shows something else, and the comparison alone would then leave it.
void Firmware::updateClock(bool force)
{
    // Runs on every call: formatting waits until the shown second changes.
    const LocalTime now = wallNow();
    if (!force && now == clockTime_)
        return;
    clockTime_ = now;
    showRow(Row::Clock, clockLine(now));
}

void Firmware::showInput()
{
    showRow(Row::Input, input_);
    hw_.display().setCursor(static_cast<int>(Row::Input), static_cast<int>(caret_));
}

// Returns true for every handled code, even when nothing changed, such as Left at the start; the
// caller then redraws the input row, replacing what a host command may have written there.
bool Firmware::editInput(std::uint8_t code)
{
    switch (code) {
    case Backspace:
        if (caret_ > 0)
            input_.erase(--caret_, 1);
        break;
    case Enter:
        if (!input_.empty()) {
            hw_.transmit(Port::Com1, input_);
            // Repeating the newest entry does not store it again, while an equal older entry does
            // not prevent storing. Beyond 16 entries the oldest is dropped.
            if (history_.empty() || history_.back() != input_)
                history_.push_back(input_);
            if (history_.size() > HistoryLength)
                history_.pop_front();
        }
        [[fallthrough]];
    case Escape:
        input_.clear();
        caret_ = 0;
        // This has to follow the changes to history_ above, so that the next Up starts from the
        // newest entry.
        historyPosition_ = history_.size();
        break;
    case Left:
        if (caret_ > 0)
            --caret_;
        break;
    case Right:
        if (caret_ < input_.size())
            ++caret_;
        break;
    case Up:
        recall(-1);
        break;
    case Down:
        recall(+1);
        break;
    default:
        if (!isCharacter(code))
            return false;
        // A full line ignores further characters; otherwise the character goes in at the caret,
        // which moves past it.
        if (input_.size() < InputLength)
            input_.insert(caret_++, 1, static_cast<char>(code));
        break;
    }
    return true;
}

// Steps through history_, where the position one past the end stands for an empty line. With two
// entries, Up goes from 2 to 1 (the newest), then to 0, and stays there; Down from 1 reaches 2 and
// empties the line. A line being typed is replaced and not kept, and editing a recalled entry
// changes only input_.
void Firmware::recall(int step)
{
    if (step < 0) {
        if (historyPosition_ == 0)
            return;
        --historyPosition_;
    } else {
        if (historyPosition_ >= history_.size())
            return;
        ++historyPosition_;
    }
    input_ = historyPosition_ < history_.size() ? history_[historyPosition_] : std::string();
    caret_ = input_.size();
}

void Firmware::setOutput(int index, bool on)
{
    if (hw_.setOutput(index, on))
        trace("OUT " + std::to_string(index + 1) + " " + std::string(onOffText(on)));
}

void Firmware::setRelay(int index, bool on)
{
    // Any explicit switching cancels a running pulse, even if the relay already has the wanted
    // state; otherwise the old end would later switch it off.
    pulseEnds_[static_cast<std::size_t>(index)].reset();
    if (hw_.setRelay(index, on))
        trace("RELAY " + std::to_string(index + 1) + " " + std::string(onOffText(on)));
}

std::string Firmware::execute(std::string_view text)
{
    // Checked before parsing, so even a malformed command is answered busy during the start-up.
    if (!ready_)
        return "ERR busy";
    return run(command::parse(text));
}

// Picks the branch for the parsed command's type at compile time. Errors and queries return their
// own answer; the other branches fall through to the common "OK", which also covers commands that
// changed nothing.
std::string Firmware::run(const command::Parsed &parsed)
{
    using namespace command;
    return std::visit(
        [this](const auto &c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Error>) {
                return std::string(answer(c));
            } else if constexpr (std::is_same_v<C, Cls>) {
                // The message is cleared before redrawing, or the old text would reappear. The
                // operator's input line survives.
                message_.clear();
                showOwnScreen();
            } else if constexpr (std::is_same_v<C, Text>) {
                hw_.display().write(c.row, c.column, c.text);
            } else if constexpr (std::is_same_v<C, CursorAt>) {
                hw_.display().setCursor(c.row, c.column);
            } else if constexpr (std::is_same_v<C, CursorShow>) {
                hw_.display().showCursor(c.on);
            } else if constexpr (std::is_same_v<C, Output>) {
                setOutput(c.index, c.on);
            } else if constexpr (std::is_same_v<C, Relay>) {
                setRelay(c.index, c.on);
            } else if constexpr (std::is_same_v<C, RelayPulse>) {
                setRelay(c.index, true);
                // Must come after setRelay, which clears the end. With now_ at 5000 ms and a
                // duration of 300 ms, the first tick at 5300 or later switches the relay off. A
                // new pulse during an old one replaces its end.
                pulseEnds_[static_cast<std::size_t>(c.index)] = now_ + c.duration;
            } else if constexpr (std::is_same_v<C, Online>) {
                if (hw_.setOnline(c.on))
                    trace("ONLINE " + std::string(onOffText(c.on)));
            } else if constexpr (std::is_same_v<C, QueryInputs>) {
                std::string levels;
                // Input 1 is written first, so levels of 0101 in binary are answered as "1010".
                for (int i = 0; i < 4; ++i)
                    levels += ((hw_.inputs() >> i) & 1) ? '1' : '0';
                return "OK INPUTS " + levels;
            } else if constexpr (std::is_same_v<C, QueryVersion>) {
                return "OK VERSION " + std::string(FirmwareVersion);
            } else if constexpr (std::is_same_v<C, QueryNumber>) {
                return "OK NUMBER " + std::to_string(hw_.number());
            } else if constexpr (std::is_same_v<C, Send>) {
                hw_.transmit(c.port, c.text);
            }
            return "OK";
        },
        parsed);
}

std::unique_ptr<Application> makeFirmware(Hardware &hardware)
{
    // The firmware keeps a reference to hardware, which must therefore outlive it.
    return std::make_unique<Firmware>(hardware);
}

} // namespace emul
