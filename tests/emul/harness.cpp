/*
 * Runs the emulated terminal as its host would: tests move a fake clock and pass in keys and port
 * texts, then read the display, status and ports back through GetTerminalData. The two clock
 * values sit at file scope because the clock source reads them through lambdas without captures,
 * and SetUp resets them for each test. Every snapshot adds what the ports sent to per-port logs,
 * which log() hands over and empties, so a snapshot taken in between does not lose lines for a
 * later log().
 */
#include "harness.h"

#include "instance.h"

#include <algorithm>
#include <cstring>

namespace emultest
{
namespace
{

emul::MonoTime fakeNow{0};
emul::LocalTime fakeWall{};

constexpr std::size_t CanaryBytes = 64;
constexpr char Canary = '\x5A';

// A caller buffer of the documented size followed by canary bytes.
struct Buffer {
    // Fills the documented part with the canary too, so a text left without its NUL is noticed
    // instead of being ended by a zero that was already there.
    explicit Buffer(std::size_t documented)
        : documented(documented), bytes(documented + CanaryBytes, Canary)
    {
    }

    // The text up to its NUL; fails the test if the NUL or the canary is missing.
    std::string text(const char *what) const
    {
        const auto canaryStart = bytes.begin() + static_cast<std::ptrdiff_t>(documented);
        EXPECT_TRUE(std::all_of(canaryStart, bytes.end(), [](char c) { return c == Canary; }))
            << what << ": written past its " << documented << " bytes";
        // The search stops at the canary, so a NUL written beyond the documented size does not
        // count.
        const auto nul = std::find(bytes.begin(), canaryStart, '\0');
        EXPECT_NE(nul, canaryStart) << what << ": no NUL within " << documented << " bytes";
        return std::string(bytes.begin(), nul);
    }

    char *data() { return bytes.data(); }

    std::size_t documented;
    std::vector<char> bytes;
};

} // namespace

std::string padded(std::string_view text)
{
    std::string line(text);
    // Also cuts a text longer than 20 characters.
    line.resize(20, ' ');
    return line;
}

std::vector<std::string> splitLines(std::string_view text)
{
    std::vector<std::string> lines;
    if (text.empty())
        return lines;
    for (;;) {
        const std::size_t end = text.find("\r\n");
        // Without a further CR LF, end is npos and substr takes the whole rest. A text ending in
        // CR LF therefore gives a last empty line.
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return lines;
        text.remove_prefix(end + 2);
    }
}

void TerminalTest::SetUp()
{
    fakeNow = emul::MonoTime{50'000};
    fakeWall = {2024, 3, 15, 9, 30, 0};
    emul::setClockSource({[] { return fakeNow; }, [] { return fakeWall; }});
    emul::instance().switchOff();
}

void TerminalTest::TearDown()
{
    emul::instance().switchOff();
    emul::setClockSource({});
}

void TerminalTest::advance(int milliseconds)
{
    // Nothing happens in the terminal yet; it notices the new time at the next library call.
    fakeNow += emul::MonoTime{milliseconds};
}

void TerminalTest::setWall(const emul::LocalTime &time)
{
    fakeWall = time;
}

emul::LocalTime TerminalTest::wall()
{
    return fakeWall;
}

Snapshot TerminalTest::snapshot()
{
    std::array<Buffer, 4> lines{Buffer(EMUL_LINE_SIZE), Buffer(EMUL_LINE_SIZE),
                                Buffer(EMUL_LINE_SIZE), Buffer(EMUL_LINE_SIZE)};
    std::array<Buffer, 3> ports{Buffer(EMUL_PORT_BUF_SIZE), Buffer(EMUL_PORT_BUF_SIZE),
                                Buffer(EMUL_PORT_BUF_SIZE)};
    Snapshot shot;
    GetTerminalData(lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(),
                    &shot.column, &shot.row, &shot.status, ports[0].data(), ports[1].data(),
                    ports[2].data());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        shot.lines[i] = lines[i].text("display line");
        EXPECT_EQ(shot.lines[i].size(), 20u) << "line " << i;
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        shot.ports[i] = ports[i].text("port buffer");
        // An empty port text splits into no lines, so a silent port adds nothing to its log.
        for (std::string &line : splitLines(shot.ports[i]))
            logs_[i].push_back(std::move(line));
    }
    return shot;
}

std::vector<std::string> TerminalTest::log(PortIndex port)
{
    // Fetches what is still waiting in the library; without it the log would end at the previous
    // snapshot.
    snapshot();
    return std::exchange(logs_[port], {});
}

void TerminalTest::clearLogs()
{
    snapshot();
    for (auto &log : logs_)
        log.clear();
}

void TerminalTest::startOnline()
{
    InitEmulator(0);
    // The snapshot inside clearLogs() is the first call to see this second gone by.
    advance(1000);
    clearLogs();
}

void TerminalTest::press(std::uint8_t code)
{
    const char text[2] = {static_cast<char>(code), '\0'};
    TerminalKeyPress(text);
}

void TerminalTest::type(std::string_view text)
{
    for (const char c : text)
        press(static_cast<std::uint8_t>(c));
}

void TerminalTest::receive(PortIndex port, std::string_view text)
{
    // A string_view need not end in a NUL, which the library's C string needs.
    const std::string terminated(text);
    DataSendToPort(port, terminated.c_str());
}

std::string TerminalTest::ask(std::string_view command)
{
    receive(Com1, command);
    // Holds everything Com1 sent since its last log(), so unread earlier lines also break the
    // count of one.
    const std::vector<std::string> answers = log(Com1);
    EXPECT_EQ(answers.size(), 1u) << "answers to " << command;
    return answers.empty() ? std::string() : answers.back();
}

} // namespace emultest
