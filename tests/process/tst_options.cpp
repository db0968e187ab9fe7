// The command line both programs take: LINK syntax and the outcome of whole command lines.
#include "options.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Runs the command-line code against tables of input and expected outcome. Qt Test calls the slot
// ending in _data first, then the slot of the same name once for each row, which reads its columns
// with QFETCH. The link and size tables drive the bare parsers. The others hand a whole argument
// list to a fresh CommandLine, whose optional features have to be switched on before parse() runs.
// An empty result from parse() means the program carries on, and a number is its exit status. The
// rows share no objects; what outlives a row is the environment variable EMUL_APP, which the --app
// test presets each time.
class TestOptions : public QObject
{
    Q_OBJECT

private slots:
    void parseLink_data();
    void parseLink();
    void badLink_data();
    void badLink();
    void commandLine_data();
    void commandLine();
    void appOption_data();
    void appOption();
    void byteSize_data();
    void byteSize();
    void logLimitOption_data();
    void logLimitOption();
    void versionLines();
};

void TestOptions::parseLink_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("where"); // device or address
    QTest::addColumn<int>("number");    // speed or TCP port
    QTest::addColumn<bool>("raw");
    QTest::addColumn<QString>("canonical");

    // The kinds travel through the table as plain int, so LinkKind needs no metatype declaration.
    // The test casts back the same way when it compares.
    const int none = int(LinkKind::None), pty = int(LinkKind::Pty), serial = int(LinkKind::Serial),
              tcp = int(LinkKind::Tcp);
    QTest::newRow("none") << "none" << none << "" << 0 << false << "none";
    QTest::newRow("pty") << "pty" << pty << "" << 0 << false << "pty";
    QTest::newRow("pty raw") << "pty,raw" << pty << "" << 0 << true << "pty,raw";
    // A device without a speed gets 115200, and the canonical text spells the default out.
    QTest::newRow("serial default speed") << "serial:/dev/ttyUSB0" << serial << "/dev/ttyUSB0"
                                          << 115200 << false << "serial:/dev/ttyUSB0:115200";
    QTest::newRow("serial speed") << "serial:COM3:9600" << serial << "COM3" << 9600 << false
                                  << "serial:COM3:9600";
    QTest::newRow("serial raw") << "serial:/dev/ttyS0:57600,raw" << serial << "/dev/ttyS0" << 57600
                                << true << "serial:/dev/ttyS0:57600,raw";
    // A colon alone does not start a speed. What follows the last one here is "b", not a number,
    // so the whole "/dev/a:b" is the device and the default speed is added behind it.
    QTest::newRow("serial colon in name")
        << "serial:/dev/a:b" << serial << "/dev/a:b" << 115200 << false << "serial:/dev/a:b:115200";
    // A port alone means loopback. Listening on other interfaces has to be asked for by address,
    // as in the row with 0.0.0.0.
    QTest::newRow("tcp port") << "tcp:5000" << tcp << "127.0.0.1" << 5000 << false
                              << "tcp:127.0.0.1:5000";
    QTest::newRow("tcp any port") << "tcp:0" << tcp << "127.0.0.1" << 0 << false
                                  << "tcp:127.0.0.1:0";
    QTest::newRow("tcp address") << "tcp:0.0.0.0:23" << tcp << "0.0.0.0" << 23 << false
                                 << "tcp:0.0.0.0:23";
    QTest::newRow("tcp localhost")
        << "tcp:localhost:65535" << tcp << "127.0.0.1" << 65535 << false << "tcp:127.0.0.1:65535";
    // The brackets keep the colons of an IPv6 address apart from the one before the port. They are
    // dropped in the stored address, "::1", and put back in the canonical text.
    QTest::newRow("tcp ipv6") << "tcp:[::1]:7000,raw" << tcp << "::1" << 7000 << true
                              << "tcp:[::1]:7000,raw";
    // A port per terminal: terminal n of a fleet on the port plus n.
    QTest::newRow("tcp per terminal")
        << "tcp:5000+" << tcp << "127.0.0.1" << 5000 << false << "tcp:127.0.0.1:5000+";
    QTest::newRow("tcp per terminal from 1")
        << "tcp:1+" << tcp << "127.0.0.1" << 1 << false << "tcp:127.0.0.1:1+";
    // The upper bound applies to the number as written, so 65535 still parses with a plus. The
    // plus comes before ",raw", in the input and in the canonical text alike.
    QTest::newRow("tcp per terminal, address, raw")
        << "tcp:[::1]:65535+,raw" << tcp << "::1" << 65535 << true << "tcp:[::1]:65535+,raw";
}

void TestOptions::parseLink()
{
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(QString, where);
    QFETCH(int, number);
    QFETCH(bool, raw);
    QFETCH(QString, canonical);

    QString error;
    // The leading :: is needed: inside the class, the plain name would find the test slot and not
    // the function under test.
    const std::optional<LinkSpec> link = ::parseLink(text, &error);
    // Where the platform has no pseudo-terminals, a pty link must be refused even though its
    // syntax is right. The rows stay in the table and expect the opposite result there.
    if (kind == int(LinkKind::Pty) && !pseudoTerminalsAvailable()) {
        QVERIFY(!link);
        return;
    }
    // This has to come before the first use of link->. QVERIFY2 leaves the function on failure, so
    // an empty optional is never dereferenced below.
    QVERIFY2(link, qPrintable(error));
    QCOMPARE(int(link->kind), kind);
    QCOMPARE(link->raw, raw);
    if (link->kind == LinkKind::Serial) {
        QCOMPARE(link->device, where);
        QCOMPARE(link->speed, number);
    }
    if (link->kind == LinkKind::Tcp) {
        QCOMPARE(link->address, where);
        QCOMPARE(int(link->tcpPort), number);
        // There is no column for this. In the TCP rows a plus appears just where a port per
        // terminal is meant, so the text itself gives the expected value.
        QCOMPARE(link->perTerminal, text.contains(u'+'));
    }
    QCOMPARE(linkText(*link), canonical);
    // The canonical text reads back as the same link.
    QCOMPARE(::parseLink(canonical, nullptr), link);
}

// The error column holds a part of the message, not all of it. Rows with the bare "bad link" leave
// the rest of the wording free.
void TestOptions::badLink_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");

    QTest::newRow("empty") << ""
                           << "bad link \"\"";
    QTest::newRow("unknown kind") << "usb"
                                  << "bad link \"usb\"";
    QTest::newRow("case") << "PTY"
                          << "bad link \"PTY\"";
    QTest::newRow("raw twice") << "pty,raw,raw"
                               << "bad link";
    QTest::newRow("other suffix") << "pty,cooked"
                                  << "bad link";
    QTest::newRow("none raw") << "none,raw"
                              << "none takes no ,raw";
    QTest::newRow("serial no device") << "serial:"
                                      << "serial device missing";
    // The text between the two colons is the device, and it is empty. The valid speed behind it
    // does not make up for that.
    QTest::newRow("serial only speed") << "serial::9600"
                                       << "serial device missing";
    QTest::newRow("serial zero speed") << "serial:/dev/ttyS0:0"
                                       << "bad serial speed";
    // The number does not fit in 32 bits. It must be refused as a speed and not wrap round to some
    // smaller value that looks usable.
    QTest::newRow("serial huge speed") << "serial:/dev/ttyS0:99999999999"
                                       << "bad serial speed";
    QTest::newRow("serial empty speed") << "serial:/dev/ttyS0:"
                                        << "serial speed missing";
    QTest::newRow("tcp no port") << "tcp:"
                                 << "bad TCP port";
    // One past the largest port. Cut down to 16 bits it would become 0, which is accepted above as
    // "any port", so the range has to be checked before the number is narrowed.
    QTest::newRow("tcp port too big") << "tcp:65536"
                                      << "bad TCP port";
    QTest::newRow("tcp negative port") << "tcp:-1"
                                       << "bad TCP port";
    QTest::newRow("tcp port not a number") << "tcp:http"
                                           << "bad TCP port";
    // Digits of other scripts are digits to Unicode, not to a port number.
    QTest::newRow("tcp Arabic-Indic digits")
        << QStringLiteral("tcp:\u0665\u0660\u0660\u0660") << "bad TCP port";
    QTest::newRow("tcp fullwidth digits")
        << QStringLiteral("tcp:\uFF15\uFF10\uFF10\uFF10") << "bad TCP port";
    QTest::newRow("tcp Devanagari digit in address port")
        << QStringLiteral("tcp:127.0.0.1:5\u0966") << "bad TCP port";
    // Host names are not looked up. Of the names in these tables, "localhost" is the one that is
    // taken, and it turns into 127.0.0.1.
    QTest::newRow("tcp bad address") << "tcp:example:80"
                                     << "bad TCP address";
    // Classic address parsers read three parts as a short form, 1.2.3 being 1.2.0.3. Here all four
    // parts are required.
    QTest::newRow("tcp short address") << "tcp:1.2.3:80"
                                       << "bad TCP address";
    QTest::newRow("tcp open bracket") << "tcp:[::1:80"
                                      << "bad TCP address";
    // Port 0 is a request for any port, so there is no fixed number to count up from. Without the
    // plus, the same 0 is accepted.
    QTest::newRow("tcp per terminal from 0") << "tcp:0+"
                                             << "a port per terminal starts at 1 or more";
    QTest::newRow("tcp per terminal past 65535") << "tcp:65536+"
                                                 << "bad TCP port";
    // One trailing plus is the per-terminal mark. With it taken off, "5000+" is left, which is not
    // a number.
    QTest::newRow("tcp plus twice") << "tcp:5000++"
                                    << "bad TCP port";
    QTest::newRow("tcp plus before") << "tcp:+5000"
                                     << "bad TCP port";
}

void TestOptions::badLink()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QString got;
    QVERIFY(!::parseLink(text, &got));
    QVERIFY2(got.contains(error), qPrintable(got));
    // The message has to stay on one line, whatever text it quotes.
    QVERIFY(!got.contains(u'\n'));
}

// The status column separates three outcomes: -1 when parsing succeeds and the program goes on, 0
// when help or version was asked for, 2 for a usage error. The links and record columns count only
// in rows with -1; elsewhere they are filler.
void TestOptions::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status"); // -1: runs on
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QString>("record");

    const QStringList defaults = {"none", "none", "none"};
    QTest::newRow("nothing") << QStringList{} << -1 << defaults << "";
    QTest::newRow("help") << QStringList{"--help"} << 0 << defaults << "";
    QTest::newRow("help short") << QStringList{"-h"} << 0 << defaults << "";
    QTest::newRow("version") << QStringList{"--version"} << 0 << defaults << "";
    // Asking for help wins over an error that stands earlier on the line, so option values cannot
    // be judged while the arguments are still being read.
    QTest::newRow("help beats a bad link")
        << QStringList{"--com1", "bad", "--help"} << 0 << defaults << "";
    // Covers both spellings of a value, after a blank and after "=". The expected list is in port
    // order: --com1 fills the first place, --int the third, and the one not named keeps its
    // default.
    QTest::newRow("links") << QStringList{"--com1", "tcp:5000", "--int=serial:/dev/ttyS1:9600,raw"}
                           << -1
                           << QStringList{"tcp:127.0.0.1:5000", "none",
                                          "serial:/dev/ttyS1:9600,raw"}
                           << "";
    QTest::newRow("record") << QStringList{"--record", "/tmp/x"} << -1 << defaults << "/tmp/x";
    QTest::newRow("bad link") << QStringList{"--com2", "tcp:x"} << 2 << defaults << "";
    // A repeated option is refused even when both values agree and equal the default, so the check
    // has to look at how often it was given, not at what it says.
    QTest::newRow("link twice") << QStringList{"--com2", "none", "--com2", "none"} << 2 << defaults
                                << "";
    QTest::newRow("record twice") << QStringList{"--record", "a", "--record", "b"} << 2 << defaults
                                  << "";
    QTest::newRow("empty record") << QStringList{"--record", ""} << 2 << defaults << "";
    QTest::newRow("missing value") << QStringList{"--com1"} << 2 << defaults << "";
    QTest::newRow("unknown option") << QStringList{"--baud", "9600"} << 2 << defaults << "";
    QTest::newRow("positional") << QStringList{"file"} << 2 << defaults << "";
    // A port per terminal, which only a program running several terminals takes ("+": it
    // takes them).
    QTest::newRow("port per terminal refused")
        << QStringList{"--com1", "tcp:5000+"} << 2 << defaults << "";
    QTest::newRow("port per terminal taken")
        << QStringList{"+", "--com1", "tcp:5000+"} << -1
        << QStringList{"tcp:127.0.0.1:5000+", "none", "none"} << "";
}

void TestOptions::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QStringList, links);
    QFETCH(QString, record);

    LinkSpec none;
    CommandLine commandLine(QStringLiteral("prog"), QStringLiteral("A test."), none);
    // The "+" is a mark for this test and not an argument. It has to be taken off before parse(),
    // which would otherwise see a positional argument and return 2. The emptiness check comes
    // first because constFirst() needs an element.
    if (!arguments.isEmpty() && arguments.constFirst() == QLatin1String("+")) {
        arguments.removeFirst();
        commandLine.acceptPortsPerTerminal();
    }
    // As in argv, the first entry is the program's own path, so the options start at the second.
    arguments.prepend(QStringLiteral("/usr/bin/prog"));
    const std::optional<int> got =
        commandLine.parse(arguments, [] { return QStringLiteral("prog 1\n"); });
    QCOMPARE(got.value_or(-1), status);
    // After an exit status the program would not go on to use the options, so their values are not
    // compared.
    if (status != -1)
        return;
    for (int port = 0; port < LinkPortCount; ++port)
        QCOMPARE(linkText(commandLine.linkOptions().links[port]), links[port]);
    QCOMPARE(commandLine.linkOptions().recordDirectory, record);
}

// --app FILE: a readable file goes into EMUL_APP as an absolute path before the library
// starts; anything else is a usage error that leaves EMUL_APP alone.
void TestOptions::appOption_data()
{
    QTest::addColumn<QStringList>("arguments"); // "@" stands for the test's folder
    QTest::addColumn<int>("status");            // -1: runs on
    QTest::addColumn<QString>("app");           // EMUL_APP afterwards, "@" for the folder

    QTest::newRow("no --app") << QStringList{} << -1 << "preset";
    QTest::newRow("readable file") << QStringList{"--app", "@/app.lua"} << -1 << "@/app.lua";
    // The variable gets a cleaned path: "sub/.." is folded away, leaving the same text as for the
    // plain file name.
    QTest::newRow("path with dots") << QStringList{"--app=@/sub/../app.lua"} << -1 << "@/app.lua";
    QTest::newRow("missing file") << QStringList{"--app", "@/missing.lua"} << 2 << "preset";
    QTest::newRow("folder") << QStringList{"--app", "@"} << 2 << "preset";
    QTest::newRow("empty name") << QStringList{"--app", ""} << 2 << "preset";
    // Both values name the same readable file, and still EMUL_APP must keep "preset". The variable
    // may therefore be set only once the whole line has been accepted.
    QTest::newRow("twice") << QStringList{"--app", "@/app.lua", "--app", "@/app.lua"} << 2
                           << "preset";
    QTest::newRow("missing value") << QStringList{"--app"} << 2 << "preset";
}

void TestOptions::appOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, app);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The folder has to exist for the row with "sub/..": on Unix a path through a missing folder
    // does not open, even if the next step leads out again.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    QFile file(dir.filePath(QStringLiteral("app.lua")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("print('hi')\n");
    file.close();
    for (QString &argument : arguments)
        argument.replace(u'@', dir.path());
    app.replace(u'@', dir.path());

    // A known value set before each row makes "left alone" something that can be checked. It
    // differs from an unset variable as well as from a path.
    qputenv("EMUL_APP", "preset");
    CommandLine commandLine(QStringLiteral("prog"), QStringLiteral("A test."), LinkSpec{});
    arguments.prepend(QStringLiteral("/usr/bin/prog"));
    const std::optional<int> got =
        commandLine.parse(arguments, [] { return QStringLiteral("prog 1\n"); });
    QCOMPARE(got.value_or(-1), status);
    QCOMPARE(QString::fromLocal8Bit(qgetenv("EMUL_APP")), app);
    // With no --app the variable still holds "preset", which did not come from the command line,
    // so appFile() is compared just in the rows that name a file.
    if (status == -1 && app != QStringLiteral("preset"))
        QCOMPARE(commandLine.appFile(), app);
    qunsetenv("EMUL_APP");
}

// A SIZE against a range of 1 MiB to 1 TiB, the range of --log-limit.
void TestOptions::byteSize_data()
{
    QTest::addColumn<QString>("text");
    // -1 cannot be mistaken for a result, since the smallest size accepted is 1048576. The rows
    // write it as qint64(-1) because a value streamed into a row must have exactly the column's
    // type.
    QTest::addColumn<qint64>("bytes"); // -1: refused
    QTest::addColumn<QString>("error");

    const qint64 mib = qint64(1) << 20;
    QTest::newRow("64M") << "64M" << 64 * mib << "";
    QTest::newRow("1G") << "1G" << 1024 * mib << "";
    // Units are powers of 1024 in either case of letters: 2048 * 1024 = 2097152 bytes, which is 2
    // MiB.
    QTest::newRow("KiB, lower case") << "2048kib" << 2 * mib << "";
    QTest::newRow("MB reads as M") << "3MB" << 3 * mib << "";
    QTest::newRow("bytes") << "1048576" << mib << "";
    QTest::newRow("bytes with B") << "1048576B" << mib << "";
    QTest::newRow("at the least") << "1M" << mib << "";
    QTest::newRow("just under the least") << "1048575" << qint64(-1) << "out of range";
    QTest::newRow("at the most") << "1T" << (qint64(1) << 40) << "";
    // 1 TiB is 2^40 = 1099511627776, and this is one more. Together with the rows at the limits it
    // shows that both ends of the range are included.
    QTest::newRow("just over the most") << "1099511627777" << qint64(-1) << "out of range";
    QTest::newRow("0") << "0" << qint64(-1) << "size 0 out of range: from 1 MiB to 1 TiB";
    // Without a unit the number is bytes, so 64 falls far below 1 MiB. The lower bound is what
    // catches a unit left out.
    QTest::newRow("a forgotten unit") << "64" << qint64(-1) << "out of range";
    // A sign is an error of syntax, so this is a bad size, while 0 is well formed and merely out
    // of range.
    QTest::newRow("-1") << "-1" << qint64(-1) << "bad size \"-1\"";
    QTest::newRow("garbage") << "lots" << qint64(-1) << "bad size \"lots\"";
    QTest::newRow("empty") << "" << qint64(-1) << "bad size";
    QTest::newRow("a fraction") << "1.5G" << qint64(-1) << "bad size";
    QTest::newRow("a blank") << "64 M" << qint64(-1) << "bad size";
    QTest::newRow("an unknown unit") << "64X" << qint64(-1) << "bad size";
    QTest::newRow("iB without a unit") << "100iB" << qint64(-1) << "bad size";
    QTest::newRow("a plus sign") << "+64M" << qint64(-1) << "bad size";
    QTest::newRow("fullwidth digits")
        << QStringLiteral("\uFF16\uFF14M") << qint64(-1) << "bad size";
    // The number fits in 64 bits but its product with 2^40, about 1.1e23, does not. The next row
    // differs in that the digits alone are already too large. Both count as out of range, not as
    // bad syntax.
    QTest::newRow("overflow in the unit") << "99999999999T" << qint64(-1) << "out of range";
    QTest::newRow("overflow of the number")
        << "99999999999999999999999" << qint64(-1) << "out of range";
    // 8388608 is 2^23, so the product is exactly 2^63, one more than the largest int64. A check
    // that is off by one would let it wrap to a negative size.
    QTest::newRow("just past int64 in the unit") << "8388608T" << qint64(-1) << "out of range";
}

void TestOptions::byteSize()
{
    QFETCH(QString, text);
    QFETCH(qint64, bytes);
    QFETCH(QString, error);
    QString got;
    const std::optional<std::int64_t> size = parseByteSize(text, MinLogLimit, MaxLogLimit, &got);
    if (bytes >= 0) {
        QVERIFY2(size, qPrintable(got));
        QCOMPARE(qint64(*size), bytes);
        return;
    }
    QVERIFY(!size);
    QVERIFY2(got.contains(error), qPrintable(got));
    QVERIFY(!got.contains(u'\n'));
}

// --log-limit in a whole command line of a program that takes it: the value, or exit status
// 2 with one line; a program that does not take it refuses it as unknown.
void TestOptions::logLimitOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("accepted"); // the program takes --log-limit
    QTest::addColumn<int>("status");    // -1: runs on
    QTest::addColumn<qint64>("limit");

    // Has to equal the value given to acceptLogLimit() in the test, 5 MiB. It is compared in the
    // row without the option; in rows with status 2 it only fills the column.
    const qint64 fallback = qint64(5) << 20;
    QTest::newRow("default") << QStringList{} << true << -1 << fallback;
    QTest::newRow("64M") << QStringList{"--log-limit", "64M"} << true << -1 << (qint64(64) << 20);
    QTest::newRow("1G, with =") << QStringList{"--log-limit=1G"} << true << -1 << (qint64(1) << 30);
    QTest::newRow("0") << QStringList{"--log-limit", "0"} << true << 2 << fallback;
    QTest::newRow("-1") << QStringList{"--log-limit", "-1"} << true << 2 << fallback;
    QTest::newRow("garbage") << QStringList{"--log-limit", "much"} << true << 2 << fallback;
    QTest::newRow("overflow") << QStringList{"--log-limit", "99999999999T"} << true << 2
                              << fallback;
    QTest::newRow("twice") << QStringList{"--log-limit", "64M", "--log-limit", "64M"} << true << 2
                           << fallback;
    QTest::newRow("missing value") << QStringList{"--log-limit"} << true << 2 << fallback;
    QTest::newRow("not taken") << QStringList{"--log-limit", "64M"} << false << 2 << fallback;
}

void TestOptions::logLimitOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, accepted);
    QFETCH(int, status);
    QFETCH(qint64, limit);
    CommandLine commandLine(QStringLiteral("prog"), QStringLiteral("A test."), LinkSpec{});
    // Taking the option is opt-in and must be declared before parse(). Without this call
    // --log-limit is an unknown option and gives status 2.
    if (accepted)
        commandLine.acceptLogLimit(qint64(5) << 20);
    arguments.prepend(QStringLiteral("/usr/bin/prog"));
    const std::optional<int> got =
        commandLine.parse(arguments, [] { return QStringLiteral("prog 1\n"); });
    QCOMPARE(got.value_or(-1), status);
    if (status == -1)
        QCOMPARE(qint64(commandLine.logLimit()), limit);
}

void TestOptions::versionLines()
{
    // A carriage return separates the lines of the library's text, and each comes out indented by
    // two blanks and ended by a newline. The byte 8A must become U+0160, as in Windows-1252; read
    // as Latin-1 it would be a control character.
    QCOMPARE(
        versionText(QStringLiteral("emulator"), "1.0", "First\rSecond \x8a"),
        QStringLiteral("emulator " TAVRIK_VERSION "\nlibrary 1.0\n  First\n  Second \u0160\n"));
}

QTEST_GUILESS_MAIN(TestOptions)
#include "tst_options.moc"
