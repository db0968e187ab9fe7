/*
 * Turns the text of the command line into checked settings and writes links back as text.
 * CommandLine::parse drives it: Qt's parser splits the arguments, help and version end the run
 * early, and the remaining options are checked one after another until the first error. A LINK
 * goes through parseLink, which hands serial and TCP bodies to their own parsers. The helpers
 * report failure by a false or null result with the reason in *error, and parse adds the option's
 * name and turns it into exit status 2. The accept functions must run before parse, since they
 * register options or relax checks it relies on.
 */
#include "options.h"

#include "codepage.h"
#include "inputfile.h"
#include "safefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <cstdio>
#include <limits>

#ifndef TAVRIK_VERSION
#error "TAVRIK_VERSION must be defined (the project's version)"
#endif

namespace
{

// The reason parseLink gives when the body matches none of its kinds. It is kept by hand, so a new
// kind there needs a word here and in the help text.
constexpr const char *LinkSyntax =
    "expected pty, serial:DEVICE[:SPEED], tcp:PORT, tcp:ADDRESS:PORT or none, "
    "optionally followed by ,raw and line conditions ,NAME=VALUE";

// Gives back false in every case, so that a parser returning bool can report and leave in one
// statement. Functions returning an optional must return std::nullopt themselves.
bool setError(QString *error, const QString &text)
{
    // A caller that does not want the reason may pass null.
    if (error)
        *error = text;
    return false;
}

// Reads a port from 0 to 65535, plain digits only. Leading zeros pass within the five characters:
// "00080" is 80.
std::optional<std::uint16_t> parseTcpPort(const QString &text)
{
    // Five characters hold at most 99999, so toInt below cannot overflow and its result needs no
    // separate check.
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    // isDigit also accepts the digits of other scripts, which lie above '9' and are refused by the
    // second test. Signs and spaces fail the first one.
    for (QChar c : text)
        if (!c.isDigit() || c.unicode() > '9')
            return std::nullopt;
    const int value = text.toInt();
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Fills speed and device from the text after "serial:". "/dev/ttyS0:9600" gives /dev/ttyS0 at
// 9600, while "/dev/ttyS0" keeps the speed LinkSpec starts with, 115200. On failure link may be
// half filled, so the caller must drop it.
bool parseSerial(const QString &rest, LinkSpec &link, QString *error)
{
    // The speed is the part after the last colon when it is a number, so that a device name
    // may hold colons of its own (rare, but legal on Linux).
    QString device = rest;
    // The first group is greedy and so runs up to the last colon: "a:1:9600" is device "a:1" at
    // speed 9600. A device whose own name ends in a colon and digits therefore needs its speed
    // written out.
    static const QRegularExpression speedPart(QStringLiteral("^(.+):([0-9]+)$"));
    if (const QRegularExpressionMatch match = speedPart.match(rest); match.hasMatch()) {
        bool ok = false;
        const qlonglong speed = match.captured(2).toLongLong(&ok);
        // ok is false when the digits exceed a qlonglong. The upper bound keeps the cast to int32
        // below from losing anything.
        if (!ok || speed < 1 || speed > std::numeric_limits<std::int32_t>::max())
            return setError(error,
                            QStringLiteral("bad serial speed \"%1\"").arg(match.captured(2)));
        device = match.captured(1);
        link.speed = static_cast<std::int32_t>(speed);
    } else if (rest.endsWith(u':')) {
        return setError(error, QStringLiteral("serial speed missing after the colon"));
    }
    // Catches texts the pattern does not match because nothing stands before the colon: ":9600"
    // arrives here whole, as a device starting with a colon.
    if (device.isEmpty() || device.startsWith(u':'))
        return setError(error, QStringLiteral("serial device missing"));
    link.device = device;
    return true;
}

// Fills address, port and perTerminal from the text after "tcp:". A bare port such as "5000" keeps
// the loopback address set first. On failure perTerminal may already be set, so the caller must
// drop link.
bool parseTcp(const QString &rest, LinkSpec &link, QString *error)
{
    QString address = QStringLiteral("127.0.0.1");
    QString port = rest;
    // In "[::1]:5000" the "]:" is at index 4, so the address is the 3 characters from index 1,
    // "::1", and the port starts at index 6. The brackets are not stored; linkText puts them back.
    if (rest.startsWith(u'[')) {
        const qsizetype close = rest.indexOf(QStringLiteral("]:"));
        if (close < 0)
            return setError(error, QStringLiteral("bad TCP address \"%1\"").arg(rest));
        address = rest.mid(1, close - 1);
        port = rest.mid(close + 2);
    } else if (const qsizetype colon = rest.lastIndexOf(u':'); colon >= 0) {
        // Splitting at the last colon lets an IPv6 address without brackets through as well:
        // "::1:5000" is address "::1", port 5000.
        address = rest.left(colon);
        port = rest.mid(colon + 1);
    }
    // The one host name understood. Other names fail the address check below, as no lookup is
    // made.
    if (address == QStringLiteral("localhost"))
        address = QStringLiteral("127.0.0.1");
    // Four dotted numbers or an IPv6 address: Qt would also take "1.2.3" as 1.2.0.3.
    const bool dotted = address.count(u'.') == 3 || address.contains(u':');
    // The shape is tested first, so an address without three dots or a colon is refused whatever
    // setAddress would make of it. This also refuses the empty address of ":5000".
    if (QHostAddress host; !dotted || !host.setAddress(address))
        return setError(error, QStringLiteral("bad TCP address \"%1\"").arg(address));
    // Only one plus is taken off: "5000+" leaves "5000", but "5000++" leaves "5000+", which
    // parseTcpPort refuses.
    if (port.endsWith(u'+')) {
        port.chop(1);
        link.perTerminal = true;
    }
    const std::optional<std::uint16_t> number = parseTcpPort(port);
    if (!number)
        return setError(error, QStringLiteral("bad TCP port \"%1\" (0-65535)").arg(port));
    // Terminal n listens on the port plus n, which needs a fixed port to count from; 0 means any
    // free port and gives none.
    if (link.perTerminal && *number == 0)
        return setError(error, QStringLiteral("a port per terminal starts at 1 or more, found "
                                              "\"%1+\" (tcp:0 gives each terminal any free "
                                              "port)")
                                   .arg(port));
    link.address = address;
    link.tcpPort = *number;
    return true;
}

// Options a QApplication takes for itself: with a value, and without.
const char *const GuiValueOptions[] = {"platform",      "platformpluginpath",
                                       "platformtheme", "plugin",
                                       "qmljsdebugger", "qwindowgeometry",
                                       "qwindowicon",   "qwindowtitle",
                                       "session",       "display",
                                       "geometry",      "style",
                                       "stylesheet",    "name",
                                       "title",         "visual",
                                       "fontengine"};
const char *const GuiFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

} // namespace

// Settled when the program is built. parseLink and defaultLink both ask here, so the default never
// names a link that parseLink would refuse.
bool pseudoTerminalsAvailable()
{
#ifdef TAVRIK_HAVE_PTY
    return true;
#else
    return false;
#endif
}

namespace
{
// Unit letters with the number of bits to shift by: for 64M, 64 << 20 is 67108864 bytes.
constexpr std::pair<char, int> SizeUnits[] = {{'T', 40}, {'G', 30}, {'M', 20}, {'K', 10}};
} // namespace

std::optional<std::int64_t> parseByteSize(const QString &text, std::int64_t least,
                                          std::int64_t most, QString *error)
{
    // Only the unit letter is captured, not the "B" or "iB" after it, so "64k", "64KB" and "64KiB"
    // read alike. A lone "B" leaves the second group empty, hence a shift of 0.
    static const QRegularExpression size(QStringLiteral("^([0-9]+)(?:([KMGT])(?:i?B)?|B)?$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = size.match(text);
    if (!match.hasMatch()) {
        setError(error, QStringLiteral("bad size \"%1\": a number of bytes, optionally followed "
                                       "by K, M, G or T")
                            .arg(text));
        // Returning setError's false here would compile, but it would become an optional holding
        // 0, a valid size to the caller.
        return std::nullopt;
    }
    int shift = 0;
    if (const QString unit = match.captured(2).toUpper(); !unit.isEmpty())
        for (const auto &[letter, bits] : SizeUnits)
            if (unit[0] == QLatin1Char(letter))
                shift = bits;
    bool ok = false;
    const qulonglong number = match.captured(1).toULongLong(&ok);
    // Anything past the largest int64 (or past what toULongLong reads) is simply too large.
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // The limit is shifted down rather than the number up, so the test itself cannot overflow.
    // With T, largest >> 40 is 8388607: 8388607T is computed exactly, and 8388608T becomes
    // largest, which the range of --log-limit then refuses.
    const std::int64_t bytes =
        ok && number <= (qulonglong(largest) >> shift) ? std::int64_t(number << shift) : largest;
    // Both ends belong to the range. A forgotten unit is caught here for --log-limit: "64" is 64
    // bytes, below its 1 MiB minimum.
    if (bytes < least || bytes > most) {
        setError(error, QStringLiteral("size %1 out of range: from %2 to %3")
                            .arg(text, byteSizeText(least), byteSizeText(most)));
        return std::nullopt;
    }
    return bytes;
}

// Works in three steps: cuts the text at commas into the link's body and its extras, reads the
// body by its prefix, then checks the extras against the kind found. The extras come in any order,
// but ,raw may be given only once.
std::optional<LinkSpec> parseLink(const QString &text, QString *error)
{
    LinkSpec link;
    // Adds the whole LINK to the reason and yields nullopt, so that callers can return it
    // directly. Reasons from parseSerial and parseTcp are passed on without this prefix. Both
    // texts go into one arg call, so that a percent sign typed by the user is not taken for a
    // place marker.
    const auto bad = [&](const QString &why) {
        setError(error, QStringLiteral("bad link \"%1\": %2").arg(text, why));
        return std::nullopt;
    };
    QStringList parts = text.split(u',');
    // split gives at least one part even for an empty text, so there is always a first one to
    // take. For "serial:/dev/a,b:9600,raw" it is "serial:/dev/a", and the loop below joins
    // "b:9600" back on, leaving "raw".
    QString body = parts.takeFirst();
    // A serial device's name may hold commas: what follows the link starts at ,raw or at
    // the first NAME=VALUE.
    if (body.startsWith(QStringLiteral("serial:")))
        while (!parts.isEmpty() && parts.constFirst() != QLatin1String("raw") &&
               !looksLikeLineCondition(parts.constFirst()))
            body += u',' + parts.takeFirst();
    QStringList conditions;
    for (const QString &part : parts) {
        if (part == QLatin1String("raw")) {
            if (link.raw)
                return bad(QStringLiteral(",raw given twice"));
            link.raw = true;
        } else if (looksLikeLineCondition(part)) {
            conditions << part;
        } else {
            return bad(QStringLiteral("unknown part \"%1\" after the link (expected ,raw or line "
                                      "conditions such as ,baud=9600)")
                           .arg(part));
        }
    }
    // Stays false when no branch below recognises the body, which leads to the syntax message.
    bool ok = false;
    if (body == QStringLiteral("none")) {
        link.kind = LinkKind::None;
        ok = true;
    } else if (body == QStringLiteral("pty")) {
        if (!pseudoTerminalsAvailable()) {
            // The LINK is well formed but this build cannot serve it, so the message does not call
            // it bad.
            setError(error, QStringLiteral("pseudo-terminals are not available on this system"));
            return std::nullopt;
        }
        link.kind = LinkKind::Pty;
        ok = true;
    } else if (body.startsWith(QStringLiteral("serial:"))) {
        link.kind = LinkKind::Serial;
        // 7 is the length of "serial:"; the 4 in the tcp branch is that of "tcp:".
        ok = parseSerial(body.mid(7), link, error);
        if (!ok)
            return std::nullopt;
    } else if (body.startsWith(QStringLiteral("tcp:"))) {
        link.kind = LinkKind::Tcp;
        ok = parseTcp(body.mid(4), link, error);
        if (!ok)
            return std::nullopt;
    }
    if (!ok)
        return bad(QLatin1String(LinkSyntax));
    // This can be checked only now, as the extras were read before the kind was known. linkText
    // relies on it: it writes "none" and nothing after it.
    if (link.raw && link.kind == LinkKind::None)
        return bad(QStringLiteral("none takes no ,raw"));
    if (!conditions.isEmpty()) {
        if (link.kind == LinkKind::None)
            return bad(QStringLiteral("none takes no line conditions"));
        QString why;
        // Called only when conditions were given; otherwise link.line keeps its default and
        // linkText has none to add.
        const std::optional<LineConditions> line = parseLineConditions(conditions, &why);
        if (!line)
            return bad(why);
        link.line = *line;
    }
    return link;
}

// Writes the text in the form parseLink takes, with the speed and the address spelled out even
// when they are the defaults.
QString linkText(const LinkSpec &link)
{
    QString text;
    switch (link.kind) {
    case LinkKind::None:
        return QStringLiteral("none");
    case LinkKind::Pty:
        text = QStringLiteral("pty");
        break;
    case LinkKind::Serial:
        // The speed is always written, which keeps a device name ending in a colon and digits
        // intact: "x:5" becomes "serial:x:5:115200", where only the last number reads back as the
        // speed.
        text = QStringLiteral("serial:%1:%2").arg(link.device).arg(link.speed);
        break;
    case LinkKind::Tcp: {
        // A colon marks an IPv6 address, whose brackets parseTcp took off.
        const QString address =
            link.address.contains(u':') ? u'[' + link.address + u']' : link.address;
        text = QStringLiteral("tcp:%1:%2%3")
                   .arg(address)
                   .arg(link.tcpPort)
                   .arg(link.perTerminal ? QStringLiteral("+") : QString());
        break;
    }
    }
    if (link.raw)
        text += QStringLiteral(",raw");
    if (const QString line = lineConditionsText(link.line); !line.isEmpty())
        text += u',' + line;
    return text;
}

LinkSpec defaultLink()
{
    LinkSpec link;
    link.kind = pseudoTerminalsAvailable() ? LinkKind::Pty : LinkKind::None;
    return link;
}

// The options stand in port order, Com1, Com2, internal: parse uses one index for both
// linkOptions_ and options_.links, so the order must not change alone. defaultLink is shown in the
// help and is also the value of a port that no option names.
CommandLine::CommandLine(QString program, const QString &description, const LinkSpec &defaultLink)
    : program_(std::move(program)),
      linkOptions_{
          QCommandLineOption(QStringLiteral("com1"),
                             QStringLiteral("Link of Com1, the host port (default: %1).")
                                 .arg(linkText(defaultLink)),
                             QStringLiteral("LINK")),
          QCommandLineOption(QStringLiteral("com2"),
                             QStringLiteral("Link of Com2, the device port (default: %1).")
                                 .arg(linkText(defaultLink)),
                             QStringLiteral("LINK")),
          QCommandLineOption(
              QStringLiteral("int"),
              QStringLiteral("Link of the internal port (default: %1).").arg(linkText(defaultLink)),
              QStringLiteral("LINK"))},
      record_(QStringLiteral("record"),
              QStringLiteral("Append every port's traffic to DIR/com1.log, DIR/com2.log and "
                             "DIR/int.log (DIR is created if missing)."),
              QStringLiteral("DIR")),
      app_(QStringLiteral("app"),
           QStringLiteral("Run the terminal application in the Lua file FILE instead of the "
                          "built-in one (the library reads it from EMUL_APP; it reloads the "
                          "file when it changes). An application error is printed on stderr."),
           QStringLiteral("FILE"))
{
    parser_.setApplicationDescription(
        description + QStringLiteral("\n\nLINK is one of:\n"
                                     "  pty                    a new pseudo-terminal\n"
                                     "  serial:DEVICE[:SPEED]  a serial port, 8N1, "
                                     "115200 unless given\n"
                                     "  tcp:[ADDRESS:]PORT     a TCP server, one client at a "
                                     "time, on 127.0.0.1 unless given\n"
                                     "  none                   no link\n"
                                     "followed by ,raw to pass bytes on as they arrive instead "
                                     "of in lines, and by the line's conditions, ,NAME=VALUE "
                                     "each (rx.NAME from the host alone, tx.NAME to it):\n"
                                     "  baud=N frame=8N1       speed (1-4000000 bit/s) and bits "
                                     "a byte takes\n"
                                     "  delay=D jitter=D       each piece's delay, plus or minus "
                                     "(0-60s)\n"
                                     "  slice=N gap=D          pieces of N bytes (1-65536), D "
                                     "apart (1ms unless given)\n"
                                     "  loss=P damage=P        per byte: dropped, one bit flipped "
                                     "(0-1)\n"
                                     "  hangup-after=N         hang up after N bytes "
                                     "(1-10^15)\n"
                                     "  hangup-at=D seed=N     hang up D after the start (0 to "
                                     "a day); the faults' seed\n"
                                     "such as --com1 tcp:5000,baud=9600,delay=50ms,rx.loss=0.001; "
                                     "a chosen seed is printed with the link."));
    parser_.addHelpOption();
    parser_.addVersionOption();
    for (const QCommandLineOption &option : linkOptions_)
        parser_.addOption(option);
    parser_.addOption(record_);
    parser_.addOption(app_);
    options_.links.fill(defaultLink);
}

// Registers Qt's own options only so that the parser does not refuse them; their values are not
// read here.
void CommandLine::acceptGuiOptions()
{
    // Without this mode "-platform" would be read as a row of one-letter options. It applies to
    // the whole parser, so "-com1" then works like "--com1".
    parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const char *name : GuiValueOptions) {
        // The value name tells the parser that an argument follows. Without it "xcb" in "-platform
        // xcb" would be left over as a positional argument.
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser_.addOption(option);
    }
    for (const char *name : GuiFlagOptions) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser_.addOption(option);
    }
}

// An engaged logLimitOption_ is also what tells parse to look for the option; without this call
// --log-limit is unknown. The default is stored as given, without a check against the range.
void CommandLine::acceptLogLimit(std::int64_t defaultBytes)
{
    logLimit_ = defaultBytes;
    logLimitOption_.emplace(
        QStringLiteral("log-limit"),
        QStringLiteral("The memory the three TX logs may take together (default %1, from %2 to "
                       "%3; K, M, G, T are binary units). Past it the oldest lines are dropped "
                       "and one line at the top of a log counts them; a recording keeps "
                       "everything.")
            .arg(byteSizeText(defaultBytes), byteSizeText(MinLogLimit), byteSizeText(MaxLogLimit)),
        QStringLiteral("SIZE"));
    parser_.addOption(*logLimitOption_);
}

// The text in when follows "to FILE" in the help sentence, so it must read on from there. As with
// the log limit, the engaged option makes parse look for it.
void CommandLine::acceptCoverage(const QString &when)
{
    coverageOption_.emplace(
        QStringLiteral("coverage"),
        QStringLiteral("Count which lines of the Lua application run (the library's coverage "
                       "extension) and write them as an LCOV tracefile to FILE %1 (FILE is "
                       "replaced; genhtml makes a report of it).")
            .arg(when),
        QStringLiteral("FILE"));
    parser_.addOption(*coverageOption_);
}

int CommandLine::fail(const QString &message) const
{
    QString line = program_ + QStringLiteral(": ") + message;
    // A message may quote what the user typed, line breaks included; replacing them keeps the
    // promise of one line.
    line.replace(u'\n', u' ');
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
    return 2;
}

// Results are stored as they are read, so after an error some options may already be set: use them
// only when null is returned. Help and version are answered before any value is checked, so they
// work beside a bad LINK, but an unknown option is reported ahead of them.
std::optional<int> CommandLine::parse(const QStringList &arguments, const VersionText &versionText)
{
    // The parser's parse only reports an error, where its process would print the message and exit
    // by itself.
    if (!parser_.parse(arguments))
        return fail(parser_.errorText());
    if (parser_.isSet(QStringLiteral("help")) || parser_.isSet(QStringLiteral("help-all"))) {
        QString help = parser_.helpText();
        // Qt puts this marker in the usage line when no application object exists to give the
        // program's name.
        help.replace(QStringLiteral("<executable_name>"), program_);
        std::fputs(help.toLocal8Bit().constData(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (parser_.isSet(QStringLiteral("version"))) {
        // An empty function is allowed; the program's name is printed alone then.
        QString text = versionText ? versionText() : program_;
        if (!text.endsWith(u'\n'))
            text += u'\n';
        std::fputs(text.toLocal8Bit().constData(), stdout);
        std::fflush(stdout);
        return 0;
    }
    // Positional arguments only where the program asked for them.
    if (!acceptsPositional_ && !parser_.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument \"%1\"")
                        .arg(parser_.positionalArguments().constFirst()));
    for (int port = 0; port < LinkPortCount; ++port) {
        // values returns every occurrence, where value would quietly give the last one, so a
        // repeated option can be refused. The options below are read the same way.
        const QStringList values = parser_.values(linkOptions_[port]);
        if (values.size() > 1)
            return fail(QStringLiteral("--%1 given more than once").arg(portKey(port)));
        if (values.isEmpty())
            continue;
        QString error;
        const std::optional<LinkSpec> link = parseLink(values.constFirst(), &error);
        if (!link)
            return fail(QStringLiteral("--%1: %2").arg(portKey(port), error));
        // parseLink accepts "5000+" for any program; whether it makes sense here is known only to
        // the CommandLine.
        if (link->perTerminal && !acceptsPortsPerTerminal_)
            return fail(QStringLiteral("--%1: a port per terminal (%2) is for a program that "
                                       "runs several terminals")
                            .arg(portKey(port), values.constFirst()));
        options_.links[port] = *link;
    }
    const QStringList records = parser_.values(record_);
    if (records.size() > 1)
        return fail(QStringLiteral("--record given more than once"));
    if (!records.isEmpty()) {
        // An empty recordDirectory means no recording, so an empty name would silently switch it
        // off.
        if (records.constFirst().isEmpty())
            return fail(QStringLiteral("--record: empty folder name"));
        options_.recordDirectory = records.constFirst();
    }
    const QStringList apps = parser_.values(app_);
    if (apps.size() > 1)
        return fail(QStringLiteral("--app given more than once"));
    if (!apps.isEmpty()) {
        const QString &file = apps.constFirst();
        if (file.isEmpty())
            return fail(QStringLiteral("--app: empty file name"));
        const QFileInfo info(file);
        if (info.isDir())
            return fail(QStringLiteral("--app: %1 is a folder").arg(file));
        if (const std::optional<QString> problem = inputFileProblem(file, MaxApplicationFileBytes))
            return fail(QStringLiteral("--app: cannot read %1: %2").arg(file, *problem));
        // Made absolute so that a later change of the current directory does not matter to the
        // library or to appFile's callers.
        appFile_ = QDir::cleanPath(info.absoluteFilePath());
        // The library reads it at every InitEmulator, the first one included.
        qputenv("EMUL_APP", QFile::encodeName(appFile_));
    }
    if (coverageOption_) {
        const QStringList files = parser_.values(*coverageOption_);
        if (files.size() > 1)
            return fail(QStringLiteral("--coverage given more than once"));
        if (!files.isEmpty()) {
            if (files.constFirst().isEmpty())
                return fail(QStringLiteral("--coverage: empty file name"));
            // A tracefile that could not be written at the end would lose the counts.
            QFile file;
            // Opened only as a trial: the local QFile is closed at the end of this block and just
            // the name is kept, as typed and not made absolute.
            if (QString why; !openRegularFile(file, files.constFirst(), WriteMode::Append, &why))
                return fail(QStringLiteral("--coverage: cannot write \"%1\": %2")
                                .arg(files.constFirst(), why));
            coverageFile_ = files.constFirst();
        }
    }
    if (logLimitOption_) {
        const QStringList limits = parser_.values(*logLimitOption_);
        if (limits.size() > 1)
            return fail(QStringLiteral("--log-limit given more than once"));
        if (!limits.isEmpty()) {
            QString error;
            const std::optional<std::int64_t> bytes =
                parseByteSize(limits.constFirst(), MinLogLimit, MaxLogLimit, &error);
            if (!bytes)
                return fail(QStringLiteral("--log-limit: ") + error);
            // Without the option logLimit_ keeps the default from acceptLogLimit.
            logLimit_ = *bytes;
        }
    }
    return std::nullopt;
}

QStringList CommandLine::arguments(int argc, char **argv)
{
    QStringList list;
    list.reserve(argc);
    // The program's path at index 0 is kept, because QCommandLineParser::parse skips the first
    // entry.
    for (int i = 0; i < argc; ++i)
        list.append(QString::fromLocal8Bit(argv[i]));
    return list;
}

void printNotice(const QString &message)
{
    // The name falls back to "tavrik" both without an application object and when the object has
    // no name.
    QString name = QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
    if (name.isEmpty())
        name = QStringLiteral("tavrik");
    QString line = name + QStringLiteral(": ") + message;
    line.replace(u'\n', u' ');
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

void printApplicationError(const QString &message)
{
    printNotice(QStringLiteral("application error: ") + message);
}

QString versionText(const QString &program, std::string_view libraryVersion,
                    std::string_view libraryInfo)
{
    QString text =
        QStringLiteral("%1 %2\nlibrary %3\n")
            .arg(program, QStringLiteral(TAVRIK_VERSION), decodeDisplayLine(libraryVersion));
    // The information "A\rB" gives two indented lines, "  A" and "  B". split returns one empty
    // part for an empty text, so a line of two spaces is written then.
    for (const QString &part : decodeCp1250(libraryInfo).split(u'\r'))
        text += QStringLiteral("  ") + part + u'\n';
    return text;
}
