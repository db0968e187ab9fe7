// Any bytes as a scenario file, through the file check emulator-run makes before anything
// runs: it must answer with a scenario or with its mistakes, each placed in the file and
// free of control characters, and a valid scenario's regular expressions must match a port
// line of the longest kind in bounded time (libFuzzer's -timeout catches one that does not).
#include "inputfile.h"
#include "scenario.h"

#include <QByteArray>
#include <QRegularExpression>
#include <cstdint>
#include <cstdlib>

namespace
{

void require(bool holds)
{
    if (!holds)
        std::abort();
}

// The subjects a matcher is tried on: nothing, a display line, a port line of the longest
// kind with something of everything in it.
const QString &subject(int which)
{
    static const QString subjects[] = {
        QString(),
        QStringLiteral("Tavrik T4 Terminal"),
        QString::fromUtf8("OK 12:30 ŠšČč€ a\\b ").repeated(90).left(2048),
    };
    return subjects[which];
}

void tryMatchers(const Scenario &scenario)
{
    for (const Step &step : scenario.steps) {
        for (const DisplayPart &part : step.expect.display)
            for (int i = 0; i < 3; ++i)
                part.matcher.test(subject(i));
        for (const PortPart &part : step.expect.ports) {
            for (int i = 0; i < 3; ++i)
                part.matcher.test(subject(i));
            require(!part.matcher.describe().isEmpty());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Larger files are refused before they are parsed.
    if (size > static_cast<std::size_t>(MaxScenarioFileBytes))
        return 0;
    const ParsedScenario parsed =
        parseScenario(QStringLiteral("fuzz.yaml"), QByteArray(reinterpret_cast<const char *>(data),
                                                              static_cast<qsizetype>(size)));
    // Either a scenario or its mistakes, never both, never neither.
    require(parsed.scenario.has_value() == parsed.errors.isEmpty());
    static const QRegularExpression placed(QStringLiteral("^fuzz\\.yaml:[0-9]+:[0-9]+: \\S"));
    for (const QString &error : parsed.errors) {
        require(placed.match(error).hasMatch());
        for (const QChar c : error)
            require(c.unicode() >= 0x20 && (c.unicode() < 0x7f || c.unicode() > 0x9f));
    }
    if (parsed.scenario) {
        require(parsed.scenario->timeout.count() > 0);
        for (const Step &step : parsed.scenario->steps)
            require(step.line >= 1);
        tryMatchers(*parsed.scenario);
    }
    return 0;
}
