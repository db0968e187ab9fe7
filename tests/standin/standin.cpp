#include "standin.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{

// With STANDIN_STATUS set (a number: "0xFD", "5"), the status word starts there instead of 0,
// for tests that run the whole program.
int32_t statusFromEnvironment()
{
    const char *text = std::getenv("STANDIN_STATUS");
    // Base 0 lets the prefix pick the radix: "0xFD" gives 253, "5" gives 5 and "010" gives 8. Text
    // without a leading number gives 0.
    return text ? static_cast<int32_t>(std::strtol(text, nullptr, 0)) : 0;
}

struct State {
    std::string version = "1.0";
    std::string info = "Stand-in\rtest library";
    std::array<std::string, 4> lines;
    int32_t column = 0;
    int32_t row = 0;
    int32_t status = statusFromEnvironment();
    std::array<std::string, 3> ports;
    std::array<standin::PortMode, 3> portModes{};
    std::vector<standin::Call> calls;
};

State &state()
{
    // Built on first use, which is when STANDIN_STATUS is read, so the variable has to be set
    // before then.
    static State s;
    return s;
}

void copyRaw(char *to, std::size_t size, const std::string &bytes)
{
    const std::size_t n = std::min(size, bytes.size());
    std::memcpy(to, bytes.data(), n);
    // Bytes that fill the buffer get no NUL: with size 4, "abc" is ended at to[3], while "abcd" is
    // copied whole and left unended.
    if (n < size)
        to[n] = 0;
}

// With STANDIN_LOG set, the program's calls also go to that file, a line each, for tests
// that run the whole program.
void record(standin::Call call)
{
    const char *path = call.kind != standin::Call::Data ? std::getenv("STANDIN_LOG") : nullptr;
    if (path) {
        if (std::FILE *log = std::fopen(path, "a")) {
            // Indexed by Call::Kind, so the order has to follow that enum.
            static const char *const names[] = {"INIT", "VERSION", "DATA", "KEY", "PINS", "SEND"};
            std::fprintf(log, "%s %d", names[call.kind], static_cast<int>(call.number));
            // Bytes go out as numbers, so a line break in the text can't split the entry: key "a"
            // is logged as KEY 0 97.
            for (unsigned char c : call.text)
                std::fprintf(log, " %u", c);
            std::fputc('\n', log);
            std::fclose(log);
        }
    }
    state().calls.push_back(std::move(call));
}

} // namespace

namespace standin
{

void reset()
{
    // The new State reads STANDIN_STATUS again, so a set variable decides the status here too.
    state() = State{};
}

void setVersion(const std::string &version, const std::string &info)
{
    state().version = version;
    state().info = info;
}

void setLine(int line, const std::string &bytes)
{
    // at() throws std::out_of_range for a line outside 0 to 3; a negative one becomes a huge index
    // and throws as well.
    state().lines.at(static_cast<std::size_t>(line)) = bytes;
}

void setCursor(int32_t column, int32_t row)
{
    state().column = column;
    state().row = row;
}

void setStatus(int32_t status)
{
    state().status = status;
}

void setPort(int port, const std::string &bytes, PortMode mode)
{
    state().ports.at(static_cast<std::size_t>(port)) = bytes;
    state().portModes.at(static_cast<std::size_t>(port)) = mode;
}

const std::vector<Call> &calls()
{
    return state().calls;
}

void clearCalls()
{
    state().calls.clear();
}

std::vector<Call> calls(Call::Kind kind)
{
    std::vector<Call> out;
    std::copy_if(state().calls.begin(), state().calls.end(), std::back_inserter(out),
                 [kind](const Call &c) { return c.kind == kind; });
    return out;
}

} // namespace standin

extern "C" {

void InitEmulator(int32_t mode)
{
    record({standin::Call::Init, mode, {}});
}

void GetEmulVersion(char *version, char *info)
{
    record({standin::Call::Version, 0, {}});
    copyRaw(version, EMUL_VERSION_SIZE, state().version);
    copyRaw(info, EMUL_INFO_SIZE, state().info);
}

void GetTerminalData(char *line0, char *line1, char *line2, char *line3, int32_t *column,
                     int32_t *row, int32_t *status, char *com1, char *com2, char *internal)
{
    State &s = state();
    record({standin::Call::Data, 0, {}});
    char *lines[] = {line0, line1, line2, line3};
    for (std::size_t i = 0; i < 4; ++i)
        copyRaw(lines[i], EMUL_LINE_SIZE, s.lines[i]);
    *column = s.column;
    *row = s.row;
    *status = s.status;
    char *ports[] = {com1, com2, internal};
    for (std::size_t i = 0; i < 3; ++i) {
        switch (s.portModes[i]) {
        case standin::PortMode::Empty:
            ports[i][0] = 0;
            break;
        case standin::PortMode::Once:
            copyRaw(ports[i], EMUL_PORT_BUF_SIZE, s.ports[i]);
            // The text stays stored but is no longer written; setPort() with Once arms it again.
            s.portModes[i] = standin::PortMode::Empty;
            break;
        case standin::PortMode::Every:
            copyRaw(ports[i], EMUL_PORT_BUF_SIZE, s.ports[i]);
            break;
        case standin::PortMode::LeaveAlone:
            break;
        }
    }
}

void TerminalKeyPress(const char *key)
{
    record({standin::Call::Key, 0, key});
}

void SetPinState(int32_t mask)
{
    record({standin::Call::Pins, mask, {}});
}

#ifndef STANDIN_WITHOUT_DATASENDTOPORT
void DataSendToPort(int32_t port, const char *text)
{
    record({standin::Call::Send, port, text});
    // With STANDIN_HANG_ON set, handing over exactly that text is a call that never returns,
    // for tests of a library stuck in a call (only SIGKILL ends the process then). A line on
    // stderr says when, so that a test can act on a process known to be stuck.
    const char *hang = std::getenv("STANDIN_HANG_ON");
    if (hang && text && std::strcmp(hang, text) == 0) {
        std::fprintf(stderr, "standin: stuck in DataSendToPort\n");
        std::fflush(stderr);
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
}
#endif

} // extern "C"
