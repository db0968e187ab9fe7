// Drives the terminal through the six library functions with a clock the test controls.
#ifndef EMUL_TESTS_HARNESS_H
#define EMUL_TESTS_HARNESS_H

#include "clock.h"
#include "tavrik/em_dll.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace emultest
{

enum PortIndex { Com1 = 0, Com2 = 1, Internal = 2 };

// Key codes besides the characters.
enum Key : std::uint8_t {
    Backspace = 8,
    Enter = 13,
    Escape = 27,
    F1 = 200,
    F2 = 201,
    F3 = 202,
    F4 = 203,
    Up = 210,
    Down = 211,
    Left = 212,
    Right = 213,
    F9 = 220,
    F8 = 222,
};

struct Snapshot {
    std::array<std::string, 4> lines;
    std::int32_t column = -1;
    std::int32_t row = -1;
    std::int32_t status = -1;
    std::array<std::string, 3> ports; // what each port sent since the previous snapshot
};

// A display line as the library hands it out: padded with blanks to 20 columns.
std::string padded(std::string_view text);
// Splits a port text at CR LF.
std::vector<std::string> splitLines(std::string_view text);

class TerminalTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    static void advance(int milliseconds);
    static void setWall(const emul::LocalTime &time);
    static emul::LocalTime wall();

    // GetTerminalData into buffers larger than documented, failing the test if anything
    // past the documented sizes was written or a text lacks its NUL. Port texts are also
    // added to the logs.
    Snapshot snapshot();
    // Takes a snapshot and returns the lines the port sent since the last log() of it.
    std::vector<std::string> log(PortIndex port);
    void clearLogs();

    // InitEmulator(0), then the one second of start-up, with the logs emptied.
    void startOnline();

    void press(std::uint8_t code);
    void type(std::string_view text);
    void receive(PortIndex port, std::string_view text);
    // Sends a command on Com1 and returns the answer, expecting exactly one line.
    std::string ask(std::string_view command);

private:
    std::array<std::vector<std::string>, 3> logs_;
};

} // namespace emultest

#endif // EMUL_TESTS_HARNESS_H
