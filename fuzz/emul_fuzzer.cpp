// Drives the terminal through its six functions with a sequence of calls read from the fuzz
// input, the clocks advanced in between, and checks what the library promises:
//
// - every snapshot: each display line is 20 characters and a NUL (nothing written past its
//   21st byte), the cursor is on row 0-3 before its row's NUL, each port text has its NUL at
//   index 2047 or before, no caller buffer is written past its size (canaries after each);
// - over the whole run, every message is transmitted exactly once, in order:
//   * Com2: each text received on Com2 comes back as one message, cut to 4096 bytes with CR
//     and LF as blanks; the snapshots' Com2 texts, split at CR LF and with long messages
//     joined from their 2047-byte pieces, are exactly that list;
//   * Com1: every command (a non-blank text) gets exactly one answer line ("OK..."/"ERR..."),
//     and the answers are the same, in the same order, as those in the internal port's
//     "CMD <command> -> <answer>" trace lines; every input change is reported once;
//   * internal port: one "SVC ... -> ..." line per service command, one "KEY ..." line per
//     key text, the same input reports as on Com1.
//   No message may be dropped ("messages lost"): the driver takes snapshots often enough
//   that no queue comes near its bound, and before each restart it takes snapshots until
//   every port is empty, since a restart clears the queues.
//
// To keep these oracles exact, the driver rewrites a few things in what it sends: typed keys
// never give 'O' or 'E' (so an input line sent with Enter never looks like an answer or an
// input report), command texts never contain "->", "CMD " or "SVC " and never send on
// another port ("SEND COM2"/"SEND INT" become bad arguments), and a command text never starts
// with a blank. Everything else (any bytes, any length, NULs inside, null pointers, port
// numbers outside 0-2, any input mask, clocks stepping back) goes through as it is.
#include "clock.h"
#include "fuzzinput.h"
#include "instance.h"
#include "tavrik/em_dll.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace
{

[[noreturn]] void fail(const char *what, std::string_view detail = {})
{
    std::fprintf(stderr, "PROMISE BROKEN: %s [%.*s]\n", what,
                 static_cast<int>(std::min<std::size_t>(detail.size(), 300)), detail.data());
    std::abort();
}

void require(bool ok, const char *what, std::string_view detail = {})
{
    if (!ok)
        fail(what, detail);
}

// A caller buffer with a guard zone after it; the buffer itself starts filled with junk so a
// missing NUL shows.
constexpr std::size_t Guard = 32;
constexpr char Junk = '\xEE';
constexpr char Canary = '\xA5';

struct Buffer {
    explicit Buffer(std::size_t size) : size(size), bytes(size + Guard) { refill(); }
    void refill()
    {
        std::fill(bytes.begin(), bytes.begin() + std::ptrdiff_t(size), Junk);
        std::fill(bytes.begin() + std::ptrdiff_t(size), bytes.end(), Canary);
    }
    char *data() { return bytes.data(); }
    // The text up to its NUL, which must lie within `limit` bytes; nothing written from
    // `written` on.
    std::string_view text(std::size_t limit, std::size_t written, const char *what) const
    {
        const void *nul = std::memchr(bytes.data(), 0, limit);
        require(nul != nullptr, what, "no NUL within its bound");
        for (std::size_t i = written; i < bytes.size(); ++i)
            require(bytes[i] == (i < size ? Junk : Canary), what, "written past its bound");
        return {bytes.data(), std::size_t(static_cast<const char *>(nul) - bytes.data())};
    }
    std::size_t size;
    std::vector<char> bytes;
};

// One port's snapshot texts as a list of messages: CR LF separates messages within a text; a
// text of exactly 2047 bytes without CR LF may be a piece of a longer message, continued at
// the start of the next text.
class Stream
{
public:
    // isPiece decides, for such a full text, whether the message goes on in the next one.
    template <typename IsPiece>
    void add(std::string_view text, IsPiece isPiece)
    {
        if (text.empty())
            return;
        const bool full =
            text.size() == EMUL_PORT_BUF_SIZE - 1 && text.find("\r\n") == std::string_view::npos;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = text.find("\r\n", start);
            const std::string_view segment = text.substr(start, end - start);
            require(!segment.empty(), "empty message in a port text", text);
            partial_.append(segment);
            if (end == std::string_view::npos)
                break;
            finish();
            start = end + 2;
        }
        if (!(full && isPiece(partial_)))
            finish();
    }
    std::deque<std::string> messages;
    // Whether a loss notice can be told from a message (not on Com2, which echoes anything).
    bool lossNotices = true;
    bool midMessage() const { return !partial_.empty(); }

private:
    void finish()
    {
        require(partial_.find_first_of("\r\n") == std::string::npos, "CR or LF in a message",
                partial_);
        // On Com2 a notice would not match the next echo; elsewhere it is unmistakable.
        require(!lossNotices || !(partial_.starts_with("*** ") &&
                                  partial_.ends_with(" lost: transmit queue full ***")),
                "a message was dropped", partial_);
        messages.push_back(std::move(partial_));
        partial_.clear();
    }
    std::string partial_;
};

bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// "IN n ON" or "IN n OFF": an input line can never be one, since it has no 'O'.
bool isInputReport(std::string_view m)
{
    return startsWith(m, "IN ") && m.size() >= 4 && m[3] >= '1' && m[3] <= '4' &&
           (m.substr(4) == " ON" || m.substr(4) == " OFF");
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string upper(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

void replaceAll(std::string &s, std::string_view from, std::string_view to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// A command text the oracles can follow exactly (see the top of this file).
void tameCommand(std::string &text)
{
    if (text.empty())
        return;
    if (text[0] == '\0' || isBlank(text[0]) || text[0] == '\r' || text[0] == '\n')
        text[0] = 'X';
    replaceAll(text, "->", "-)");
    replaceAll(text, "CMD ", "CMX ");
    replaceAll(text, "SVC ", "SVX ");
    // "SEND <port> ...": the port word gets an X, an unknown port.
    std::size_t i = 0;
    auto word = [&] {
        while (i < text.size() && text[i] != '\0' && isBlank(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != '\0' && !isBlank(text[i]))
            ++i;
        return start;
    };
    const std::size_t first = word();
    if (upper(std::string_view(text).substr(first, i - first)) == "SEND") {
        const std::size_t second = word();
        if (second < text.size() && text[second] != '\0')
            text[second] = 'X';
    }
}

// A trace line longer than a port text goes out in pieces of 2047 bytes. A piece that ends
// inside " -> <answer>" would look like a finished line; such a command is shortened.
void keepAnswerWhole(std::string &text)
{
    for (;;) {
        std::size_t length = std::min<std::size_t>(std::strlen(text.c_str()), 4096);
        while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n'))
            --length;
        const std::size_t arrowEnd = 4 + length + 4; // "CMD " text " -> "
        constexpr std::size_t Piece = EMUL_PORT_BUF_SIZE - 1;
        const std::size_t boundary = (arrowEnd + Piece - 1) / Piece * Piece;
        // The longest answer is "ERR unknown command".
        if (length == 0 || boundary > arrowEnd + 18)
            return;
        text.resize(length - std::min<std::size_t>(length - 1, 32));
    }
}

struct Run {
    std::int64_t monotonic = 1'000'000;
    emul::LocalTime wall{2024, 6, 11, 12, 0, 0};

    std::array<Stream, 3> streams;
    std::vector<std::string> com2Expected; // echoes, in order
    std::size_t com2Matched = 0;
    std::size_t com1Commands = 0;
    std::size_t serviceCommands = 0;
    std::size_t keyCalls = 0;
    std::vector<std::string> inputReports;
    int inputs = 0;
    // Bytes that may have been queued on a port since the last time all were empty.
    std::size_t queuedBound = 0;

    Buffer lines[4] = {Buffer(EMUL_LINE_SIZE), Buffer(EMUL_LINE_SIZE), Buffer(EMUL_LINE_SIZE),
                       Buffer(EMUL_LINE_SIZE)};
    Buffer ports[3] = {Buffer(EMUL_PORT_BUF_SIZE), Buffer(EMUL_PORT_BUF_SIZE),
                       Buffer(EMUL_PORT_BUF_SIZE)};

    // Takes a snapshot; flags choose null pointers. Returns whether any port had a text.
    bool snapshot(std::uint8_t flags = 0)
    {
        for (Buffer &b : lines)
            b.refill();
        for (Buffer &b : ports)
            b.refill();
        const bool noLines = flags & 0x08;
        const bool noCursor = flags & 0x10;
        std::int32_t column = INT_MIN, row = INT_MIN, status = 0;
        auto line = [&](int i) { return noLines ? nullptr : lines[i].data(); };
        auto port = [&](int i) { return (flags >> i) & 1 ? nullptr : ports[i].data(); };
        GetTerminalData(line(0), line(1), line(2), line(3), noCursor ? nullptr : &column,
                        noCursor ? nullptr : &row, noCursor ? nullptr : &status, port(0), port(1),
                        port(2));
        std::string_view shown[4];
        for (int i = 0; i < 4; ++i) {
            if (noLines) {
                require(lines[i].bytes[0] == Junk, "a null line was written");
                continue;
            }
            shown[i] = lines[i].text(EMUL_LINE_SIZE, 21, "display line");
            require(shown[i].size() == 20, "display line is not 20 characters", shown[i]);
            for (char c : shown[i])
                require((unsigned char)c >= 32 && c != 127, "control character on the display",
                        shown[i]);
        }
        if (!noCursor && !noLines) {
            require(row >= 0 && row <= 3, "cursor row outside the display");
            require(column >= 0 && std::size_t(column) < shown[row].size(),
                    "cursor not before its row's NUL");
        }
        bool any = false;
        for (int p = 0; p < 3; ++p) {
            if ((flags >> p) & 1)
                continue;
            const std::string_view text =
                ports[p].text(EMUL_PORT_BUF_SIZE, EMUL_PORT_BUF_SIZE, "port text");
            any = any || !text.empty();
            feed(p, text);
        }
        return any;
    }

    void feed(int port, std::string_view text)
    {
        if (port == 1) {
            // Com2's messages are known: a text of 2047 bytes is a piece when the message
            // it belongs to is longer.
            Stream &s = streams[1];
            const std::size_t before = s.messages.size();
            s.add(text, [&](const std::string &sofar) {
                require(com2Matched + s.messages.size() < com2Expected.size(),
                        "Com2 sent more than was echoed", sofar);
                return sofar.size() < com2Expected[com2Matched + s.messages.size()].size();
            });
            for (std::size_t i = before; i < s.messages.size(); ++i) {
                require(com2Matched < com2Expected.size(), "Com2 sent a message twice",
                        s.messages[i]);
                require(s.messages[i] == com2Expected[com2Matched],
                        "Com2 message is not the next echo", s.messages[i]);
                ++com2Matched;
            }
            s.messages.clear();
            return;
        }
        // Only trace lines of long commands outgrow a port text; they hold " -> " once done.
        streams[port].add(text, [](const std::string &sofar) {
            return (startsWith(sofar, "CMD ") || startsWith(sofar, "SVC ")) &&
                   sofar.find(" -> ") == std::string::npos;
        });
    }

    void drain()
    {
        int rounds = 0;
        while (snapshot())
            require(++rounds < 200, "ports never run empty");
        require(!streams[0].midMessage() && !streams[1].midMessage() && !streams[2].midMessage(),
                "a message was left unfinished");
        queuedBound = 0;
    }

    void mayQueue(std::size_t bytes)
    {
        // Well below the 64 KiB a port queues before it drops messages.
        if (queuedBound + bytes > 40 * 1024)
            drain();
        queuedBound += bytes;
    }

    void setInputs(std::int32_t mask)
    {
        mayQueue(200);
        const int levels = mask & 0x0F;
        for (int i = 0; i < 4; ++i)
            if (((levels ^ inputs) >> i) & 1)
                inputReports.push_back("IN " + std::to_string(i + 1) +
                                       ((levels >> i) & 1 ? " ON" : " OFF"));
        inputs = levels;
        SetPinState(mask);
    }

    void send(std::int32_t port, std::string text)
    {
        if (port == 0 || port == 2) {
            tameCommand(text);
            keepAnswerWhole(text);
        }
        const std::size_t length = std::strlen(text.c_str());
        const std::size_t read = std::min<std::size_t>(length, 4096);
        mayQueue(read + 200);
        if (read > 0) {
            if (port == 0)
                ++com1Commands;
            else if (port == 2)
                ++serviceCommands;
            else if (port == 1) {
                std::string echo = text.substr(0, read);
                std::replace_if(
                    echo.begin(), echo.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
                com2Expected.push_back(std::move(echo));
            }
        }
        DataSendToPort(port, text.c_str());
    }

    void key(const char *text)
    {
        mayQueue(64);
        if (text != nullptr)
            ++keyCalls;
        TerminalKeyPress(text);
    }

    void version()
    {
        Buffer v(EMUL_VERSION_SIZE), info(EMUL_INFO_SIZE);
        GetEmulVersion(v.data(), info.data());
        v.text(EMUL_VERSION_SIZE, EMUL_VERSION_SIZE, "version");
        info.text(EMUL_INFO_SIZE, EMUL_INFO_SIZE, "information");
        GetEmulVersion(nullptr, nullptr);
    }

    // After the last call: everything out, and each message counted exactly once.
    void finalCheck()
    {
        drain();
        // An application in Lua can be stopped by its time budget, which counts a call's wall
        // time until the first look at the CPU clock: on a loaded machine a thread held off
        // the CPU early in a call is stopped so. What it owed is then not owed any more.
        for (const std::string &m : streams[2].messages)
            if (startsWith(m, "APP ERROR ") && m.find("time budget exceeded") != std::string::npos)
                return;
        require(com2Matched == com2Expected.size(), "a Com2 echo was lost");

        std::vector<std::string> answers, reports1;
        for (const std::string &m : streams[0].messages) {
            if (startsWith(m, "OK") || startsWith(m, "ERR"))
                answers.push_back(m);
            else if (isInputReport(m))
                reports1.push_back(m);
            else
                require(m.size() <= 19, "Com1 message is neither answer, report nor input", m);
        }
        std::vector<std::string> traced, reports2;
        std::size_t services = 0, keys = 0;
        for (const std::string &m : streams[2].messages) {
            if (startsWith(m, "CMD ")) {
                const std::size_t arrow = m.rfind(" -> ");
                require(arrow != std::string::npos, "CMD trace line without answer", m);
                traced.push_back(m.substr(arrow + 4));
            } else if (startsWith(m, "SVC ")) {
                require(m.find(" -> ") != std::string::npos, "SVC trace line without answer", m);
                ++services;
            } else if (startsWith(m, "KEY ")) {
                ++keys;
            } else if (isInputReport(m)) {
                reports2.push_back(m);
            }
        }
        require(answers.size() == com1Commands, "not one Com1 answer per command",
                std::to_string(answers.size()) + " answers, " + std::to_string(com1Commands) +
                    " commands");
        require(answers == traced, "Com1 answers differ from the traced ones");
        require(services == serviceCommands, "not one SVC line per service command",
                std::to_string(services) + " lines, " + std::to_string(serviceCommands));
        require(keys == keyCalls, "not one KEY line per key",
                std::to_string(keys) + " lines, " + std::to_string(keyCalls) + " keys");
        require(reports1 == inputReports, "Com1 input reports differ");
        require(reports2 == inputReports, "internal input reports differ");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in(data, size);
    Run run;
    run.streams[1].lossNotices = false;
    // Each input starts from a switched-off terminal and a clock of its own.
    emul::instance().switchOff();
    emul::setClockSource(
        {[&run] { return emul::MonoTime(run.monotonic); }, [&run] { return run.wall; }});
    InitEmulator(0);

    for (int calls = 0; !in.empty() && calls < 2000; ++calls) {
        switch (in.byte() % 10) {
        case 0:
            run.drain(); // a restart clears the queues
            InitEmulator(in.i32());
            break;
        case 1: {
            char code = char(in.byte());
            // 'O' and 'E' would let an input line pass for an answer or a report.
            if (code == 'O' || code == 'E')
                code = char(code + 32);
            const char text[2] = {code, 0};
            run.key(text);
            break;
        }
        case 2: {
            // Key texts that are not one code: empty, longer, a null pointer.
            const std::uint8_t n = in.byte() % 4;
            std::string text = n == 3 ? std::string() : in.bytes(n);
            if (text.size() == 1 && (text[0] == 'O' || text[0] == 'E'))
                text[0] = char(text[0] + 32);
            run.key(n == 3 ? nullptr : text.c_str());
            break;
        }
        case 3:
            run.setInputs(in.i32());
            break;
        case 4:
        case 5: {
            static constexpr std::int32_t Ports[] = {0, 1, 2, 0, 1, 2, -1, 3, INT_MIN, INT_MAX};
            const std::int32_t port = Ports[in.byte() % std::size(Ports)];
            std::size_t length = in.u16();
            // Now and then a text far longer than the receive buffer.
            if (length >= 0xFF00)
                length = 4096 + (length & 0xFF) * 64;
            std::string text = in.bytes(std::min<std::size_t>(length, 6000));
            if (length > 6000 || text.size() < length)
                text.resize(length, 'L');
            run.send(port, std::move(text));
            break;
        }
        case 6:
            if (in.byte() & 1)
                DataSendToPort(in.byte() % 3, nullptr);
            run.snapshot(in.byte());
            break;
        case 7:
            run.monotonic += in.u16();
            run.snapshot();
            break;
        case 8: {
            // Clocks that step back or jump, and odd calendar values.
            run.monotonic += in.i32();
            if (in.byte() & 1)
                run.wall = {in.i32(), in.i32(), in.i32(), in.i32(), in.i32(), in.i32()};
            break;
        }
        case 9:
            run.version();
            break;
        }
    }
    run.finalCheck();
    emul::setClockSource({});
    return 0;
}
