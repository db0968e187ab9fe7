// The T4 firmware: the application the terminal normally runs. It shows a start screen,
// goes online after a second, runs the operator's input line and the host link on Com1,
// shows device text from Com2 and reports everything it does on the internal port.
#ifndef EMUL_FIRMWARE_H
#define EMUL_FIRMWARE_H

#include "application.h"
#include "command.h"

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace emul
{

class Firmware final : public Application
{
public:
    static constexpr MonoTime StartUpTime{1000};
    // One less than the line is wide, so that the cursor after the last character still
    // sits on the display.
    static constexpr std::size_t InputLength = Display::Columns - 1;
    static constexpr std::size_t HistoryLength = 16;

    // Key codes besides the characters.
    static constexpr std::uint8_t Backspace = 8;
    static constexpr std::uint8_t Enter = 13;
    static constexpr std::uint8_t Escape = 27;
    static constexpr std::uint8_t F1 = 200; // .. F4 = 203
    static constexpr std::uint8_t Up = 210;
    static constexpr std::uint8_t Down = 211;
    static constexpr std::uint8_t Left = 212;
    static constexpr std::uint8_t Right = 213;
    static constexpr std::uint8_t F9 = 220;
    static constexpr std::uint8_t F8 = 222;
    // The named keys above (Backspace ... F8); their codes are not characters.
    static bool isKeyCode(std::uint8_t code);
    // A code that types a character: 32 and up except 127 and the named keys.
    static bool isCharacter(std::uint8_t code);

    explicit Firmware(Hardware &hardware) : hw_(hardware) {}

    void onStart(MonoTime now) override;
    void onTick(MonoTime now) override;
    void onKey(std::optional<std::uint8_t> code) override;
    void onInputs(std::uint8_t previous, std::uint8_t current) override;
    void onReceive(Port port, std::string_view text, bool cut) override;
    Due nextDue() const override;

private:
    enum class Row { Title = 0, Clock = 1, Message = 2, Input = 3 };

    void trace(std::string_view line) { hw_.transmit(Port::Internal, line); }
    void showRow(Row row, std::string_view text);
    void goReady();
    void showOwnScreen();
    void updateClock(bool force);
    void showInput();

    bool editInput(std::uint8_t code);
    void recall(int step);
    void setOutput(int index, bool on);
    void setRelay(int index, bool on);

    std::string execute(std::string_view text);
    std::string run(const command::Parsed &parsed);

    Hardware &hw_;
    bool ready_ = false;
    MonoTime now_{0};
    MonoTime readyAt_{0};
    LocalTime clockTime_;
    std::string message_;
    std::string input_;
    std::size_t caret_ = 0;
    std::deque<std::string> history_;
    std::size_t historyPosition_ = 0; // history_.size() when not stepping through it
    std::array<std::optional<MonoTime>, Hardware::Relays> pulseEnds_{};
};

std::unique_ptr<Application> makeFirmware(Hardware &hardware);

} // namespace emul

#endif // EMUL_FIRMWARE_H
