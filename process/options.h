// The command line both programs take: --help, --version, a link for each of the terminal's
// three ports (--com1, --com2, --int), --record and --app. Qt Core only, and usable before any
// application object exists, so that --help and --version work without a display server.
//
//   CommandLine commandLine(QStringLiteral("emulator"), description, defaultLink());
//   if (const std::optional<int> status = commandLine.parse(CommandLine::arguments(argc, argv),
//                                                         versionText))
//       return *status; // --help, --version (0) or a bad option (2, one line on stderr)
//   const LinkOptions &options = commandLine.linkOptions();
#ifndef OPTIONS_H
#define OPTIONS_H

#include "lineconditions.h"
#include "ports.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

enum class LinkKind { None, Pty, Serial, Tcp };

// One port's link, as given on the command line.
struct LinkSpec {
    LinkKind kind = LinkKind::None;
    QString device;              // Serial: the device (/dev/ttyUSB0, COM3)
    std::int32_t speed = 115200; // Serial: bits per second
    QString address;             // Tcp: the address listened on (127.0.0.1 unless given)
    std::uint16_t tcpPort = 0;   // Tcp: 0 takes any free port (the printed line names it)
    bool perTerminal = false;    // Tcp "PORT+": terminal number n of a fleet listens on PORT+n
    bool raw = false;            // ",raw": bytes passed on as they arrive, no line framing
    LineConditions line;         // ",baud=9600,...": the line's conditions (lineconditions.h)

    bool operator==(const LinkSpec &) const = default;
};

// Whether this build has pseudo-terminals (not on Windows).
bool pseudoTerminalsAvailable();

// A LINK: pty | serial:DEVICE[:SPEED] | tcp:PORT | tcp:ADDRESS:PORT | none, each optionally
// followed by ",raw" and by line conditions ",NAME=VALUE" (lineconditions.h), in any order. A
// TCP port followed by "+" (tcp:5000+, from 1) is a port per terminal, which only a program that
// takes them accepts (CommandLine::acceptPortsPerTerminal). An IPv6 address goes in brackets:
// tcp:[::1]:5000. Null with *error set (one line, without the option's name) when the text is
// not a valid LINK.
std::optional<LinkSpec> parseLink(const QString &text, QString *error);

// A SIZE: a number of bytes in ASCII digits, optionally followed by K, M, G or T (binary:
// 1K = 1024 bytes; "KiB" and "KB" read the same, in any case; a lone "B" is bytes). Null with
// *error set (one line, without the option's name) when it is not a size or lies outside
// [least, most]; a number too large for any unit is outside.
std::optional<std::int64_t> parseByteSize(const QString &text, std::int64_t least,
                                          std::int64_t most, QString *error);

// The range of --log-limit: below 1 MiB is more likely a forgotten unit ("64" for 64M) than
// meant; 1 TiB is past any machine the window runs on. There is no unbounded log.
constexpr std::int64_t MinLogLimit = std::int64_t(1) << 20;
constexpr std::int64_t MaxLogLimit = std::int64_t(1) << 40;

// The LINK text of a link, as parseLink reads it back.
QString linkText(const LinkSpec &link);

// The default link of a program that links its ports: a pseudo-terminal where the platform
// has them, otherwise none.
LinkSpec defaultLink();

// What a program needs to open its links and its recording.
struct LinkOptions {
    std::array<LinkSpec, LinkPortCount> links; // by port: Com1, Com2, internal port
    QString recordDirectory;                   // empty: no recording
};

class CommandLine
{
public:
    // The version text of --version, asked for only when it is given.
    using VersionText = std::function<QString()>;

    // program names the program in messages and in the usage line; links default to
    // defaultLink for every port.
    CommandLine(QString program, const QString &description, const LinkSpec &defaultLink);

    // The parser, for a program to add options and positional arguments of its own before
    // parse(), and to read them after it.
    QCommandLineParser &parser() { return parser_; }

    // Lets parse() leave positional arguments to the program (by default they are errors).
    void acceptPositionalArguments() { acceptsPositional_ = true; }

    // Takes the options a QApplication takes for itself (-platform, -style, -geometry...),
    // so that they pass here and reach the application object unchanged.
    void acceptGuiOptions();

    // Takes a port per terminal in a LINK (tcp:5000+), for a program that runs several
    // terminals; without it such a LINK is an error.
    void acceptPortsPerTerminal() { acceptsPortsPerTerminal_ = true; }

    // Takes --log-limit SIZE, the memory the window's transmit logs may take together
    // (MinLogLimit to MaxLogLimit); logLimit() is defaultBytes without it.
    void acceptLogLimit(std::int64_t defaultBytes);
    std::int64_t logLimit() const { return logLimit_; }

    // Takes --coverage FILE: which lines of the Lua application ran, written as an LCOV
    // tracefile to FILE at the end (when says when, for the help). parse() makes sure FILE can
    // be written then: it is created if missing, never through a link, never a FIFO.
    void acceptCoverage(const QString &when);
    // Empty without --coverage.
    const QString &coverageFile() const { return coverageFile_; }

    // Parses the arguments (the program's path first). Null: go on and run. Otherwise the
    // exit status: 0 after --help or --version (printed on stdout), 2 after a bad option or
    // LINK (one line on stderr naming it).
    std::optional<int> parse(const QStringList &arguments, const VersionText &versionText);

    const LinkOptions &linkOptions() const { return options_; }

    // The Lua application --app named, as an absolute path; empty without --app. parse()
    // checks that the file can be read (a usage error otherwise) and puts it in the
    // environment variable EMUL_APP, where the library looks for it at InitEmulator.
    const QString &appFile() const { return appFile_; }

    // Prints "program: message" as one line on stderr and returns 2, the exit status of a
    // usage error: for the checks a program makes after parse().
    int fail(const QString &message) const;

    // The command line as Qt would decode it, without an application object.
    static QStringList arguments(int argc, char **argv);

private:
    QString program_;
    QCommandLineParser parser_;
    std::array<QCommandLineOption, LinkPortCount> linkOptions_;
    QCommandLineOption record_;
    QCommandLineOption app_;
    std::optional<QCommandLineOption> logLimitOption_;
    std::optional<QCommandLineOption> coverageOption_;
    QString coverageFile_;
    std::int64_t logLimit_ = 0;
    LinkOptions options_;
    QString appFile_;
    bool acceptsPositional_ = false;
    bool acceptsPortsPerTerminal_ = false;
};

// Prints "program: message" as one line on stderr, the program named by its application
// object (or "tavrik" before there is one).
void printNotice(const QString &message);
// "program: application error: <message>" as one line on stderr; message: the text as the
// reports show it (applicationErrorText).
void printApplicationError(const QString &message);

// The version lines of a program driving a terminal library: the program's own version,
// then the library's version text and its information text (its parts, split at carriage
// returns, one per line). The library's texts are in code page 1250.
QString versionText(const QString &program, std::string_view libraryVersion,
                    std::string_view libraryInfo);

#endif // OPTIONS_H
