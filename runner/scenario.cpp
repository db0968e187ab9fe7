/*
 * Turns the YAML text of a scenario file into a Scenario, or into messages that say where the text
 * is wrong. Loading reads the bytes and hands them to parsing, which builds the first document's
 * tree, counts documents in a second pass over the same text, and then lets a Parser walk the
 * tree. Problems found on that walk gather in one error list inherited from MappingReader, and the
 * walk goes on after a bad step or value, so one run can report several. A Scenario comes out only
 * when that list stayed empty, so callers never get a half-read one.
 */
#include "scenario.h"

#include "inputfile.h"
#include "mappingreader.h"
#include "tavrik/em_clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <sstream>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

// A fixed local moment, not the current time, so a scenario without a clock starts at the same
// date and hour in each run.
QDateTime defaultClockStart()
{
    return QDateTime(QDate(2026, 1, 1), QTime(8, 0));
}

namespace
{

// A step's kind is computed from its key's position in StepKeys, so the table must follow the
// order of Step::Kind. This check catches a missing or extra key, but not two that changed places.
static_assert(std::size(StepKeys) == Step::Line + 1, "a step kind for each step key");

// Reads one file: the error list grows over the parser's life and decides whether a scenario is
// returned, so each file needs a fresh one.
class Parser : public MappingReader
{
public:
    // The base is initialised before the member, so it takes a copy of the name first and the move
    // comes last.
    explicit Parser(QString file) : MappingReader(file), m_file(std::move(file)) {}

    std::optional<Scenario> scenario(const YAML::Node &root)
    {
        Scenario scenario;
        scenario.file = m_file;
        // The part after the last slash: "suites/login.yaml" gives "login.yaml". A name key
        // replaces it below.
        scenario.name = m_file.section(QLatin1Char('/'), -1);
        if (!root.IsMap()) {
            error(root, YAML::Mark(),
                  QStringLiteral("expected a scenario (a mapping with steps), found %1")
                      .arg(typeName(root)));
            return std::nullopt;
        }
        bool haveSteps = false;
        // The range check needs both clock and timeout, and the keys may come in either order, so
        // the clock's node and mark are kept until all entries are read.
        std::optional<std::pair<YAML::Node, YAML::Mark>> clockAt;
        bool timeoutGiven = false;
        entries(root, "the scenario", ScenarioKeys,
                [&](const QString &key, const YAML::Node &value, const YAML::Mark &at) {
                    if (key == QLatin1String("name")) {
                        if (const auto name = text(value, at, "name"))
                            scenario.name = *name;
                    } else if (key == QLatin1String("timeout")) {
                        if (const auto timeout = duration(value, at, "timeout")) {
                            if (timeout->count() == 0)
                                error(value, at, QStringLiteral("timeout must be more than 0"));
                            else
                                scenario.timeout = *timeout;
                            timeoutGiven = true;
                        }
                    } else if (key == QLatin1String("clock")) {
                        if (const auto start = clockStart(value, at)) {
                            scenario.clock = *start;
                            clockAt.emplace(value, at);
                        }
                        // yaml-cpp counts lines from 0, and clockLine counts from 1 because its 0
                        // means that no clock was given.
                        scenario.clockLine = at.line + 1;
                    } else if (key == QLatin1String("app")) {
                        if (const auto app = text(value, at, "app"))
                            scenario.app = application(*app, value, at);
                    } else {
                        // This branch takes whatever key the others left, so a new key in
                        // ScenarioKeys needs its own branch above or its value would be read as
                        // steps. The flag records that the key is there, so a malformed list isn't
                        // also reported as missing.
                        haveSteps = true;
                        steps(value, at, scenario.steps);
                    }
                });
        if (clockAt)
            clockRange(scenario, timeoutGiven, clockAt->first, clockAt->second);
        if (!haveSteps)
            error(root, YAML::Mark(), QStringLiteral("no steps: a scenario needs a 'steps' list"));
        if (!errors.isEmpty())
            return std::nullopt;
        return scenario;
    }

private:
    QString m_file;

    // A local date and time: YYYY-MM-DDTHH:MM:SS, a real day of years 1 to 9999.
    std::optional<QDateTime> clockStart(const YAML::Node &node, const YAML::Mark &at)
    {
        const auto value = text(node, at, "clock");
        if (!value)
            return std::nullopt;
        static const QRegularExpression form(QString::fromLatin1(ClockForm));
        const QDateTime start =
            form.match(*value).hasMatch()
                ? QDateTime::fromString(*value, QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
                : QDateTime();
        // One test covers several failures: text not of the required form left a null QDateTime,
        // and a day such as 2026-02-30 has the form but gives an invalid one.
        if (!start.isValid() || start.date().year() < 1) {
            error(node, at,
                  QStringLiteral("clock: expected a local date and time (YYYY-MM-DDTHH:MM:SS) "
                                 "that exists in the time zone, found %1")
                      .arg(quoted(*value)));
            return std::nullopt;
        }
        return start;
    }

    // The scenario's whole run, from its clock to its timeout, within the calendar the
    // terminal's clock keeps: in UTC, and in local time for the display's clock line. Past
    // either end the clock line would stand still (or be cut).
    void clockRange(const Scenario &scenario, bool timeoutGiven, const YAML::Node &node,
                    const YAML::Mark &at)
    {
        const QString clock = scenario.clock.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
        const qint64 start = scenario.clock.toMSecsSinceEpoch();
        // The limit is in UTC while the clock is local: one hour ahead of UTC, 0001-01-01T00:00:00
        // is still 23:00 of the day before in UTC, and is refused.
        if (start < EMUL_CLOCK_EARLIEST) {
            error(node, at,
                  QStringLiteral("clock: %1 is before 0001-01-01T00:00:00 UTC in this time "
                                 "zone, the earliest moment the terminal's clock keeps")
                      .arg(clock));
            return;
        }
        const qint64 timeout = scenario.timeout.count();
        // The local end as the clock line reads it, in the calendar alone.
        const QDateTime localEnd =
            QDateTime(scenario.clock.date(), scenario.clock.time(), Qt::UTC).addMSecs(timeout);
        const QDateTime lastLocal(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC);
        // The timeout is taken from the limit instead of added to the start, so a very long
        // timeout can't overflow the sum.
        const bool pastUtc = start > EMUL_CLOCK_LATEST - timeout;
        // The two ends differ by the zone's offset. One hour ahead of UTC, a clock of
        // 9999-12-31T23:59:30 with a 60 s timeout ends at 23:00:30 UTC, which is in range, but at
        // 00:00:30 of year 10000 in local time, which is not. If both are passed, the message
        // names UTC.
        if (pastUtc || localEnd > lastLocal)
            error(node, at,
                  QStringLiteral("clock: %1 and the %2timeout of %3 run past "
                                 "9999-12-31T23:59:59 %4: choose an earlier clock or a shorter "
                                 "timeout")
                      .arg(clock, timeoutGiven ? QString() : QStringLiteral("default "),
                           durationText(scenario.timeout),
                           pastUtc
                               ? QStringLiteral("UTC, the latest moment the terminal's clock keeps")
                               : QStringLiteral(
                                     "in this time zone, the latest the clock line shows")));
    }

    // The application file, relative to the scenario's folder; it must be readable now, so
    // that a wrong name stops the run before anything plays.
    QString application(const QString &name, const YAML::Node &node, const YAML::Mark &at)
    {
        // An absolute name stands as it is; a relative one starts from the scenario's folder, not
        // from the working directory.
        const QFileInfo info(QFileInfo(m_file).dir(), name);
        const std::optional<QString> problem =
            name.isEmpty() ? std::optional<QString>(QStringLiteral("no file named"))
                           : inputFileProblem(info.filePath(), MaxApplicationFileBytes);
        if (problem) {
            // The empty result would mean "the program's own choice" in a Scenario, but the error
            // recorded here keeps that Scenario from being returned.
            error(node, at, QStringLiteral("app: cannot read %1: %2").arg(quoted(name), *problem));
            return {};
        }
        return QDir::cleanPath(info.absoluteFilePath());
    }

    // Appends the steps that read well, in file order. A bad one is left out with its error
    // recorded, and those after it are still checked.
    void steps(const YAML::Node &node, const YAML::Mark &at, std::vector<Step> &out)
    {
        if (!expectType(node, at, QStringLiteral("steps"), YAML::NodeType::Sequence, "a list"))
            return;
        for (const YAML::Node &item : node)
            if (auto s = step(item, markOf(node, at)))
                out.push_back(std::move(*s));
    }

    // Checks from the outside in: a non-empty mapping, a single key, a known kind, then the value.
    // The first check that fails ends the step, so later ones can rely on it.
    std::optional<Step> step(const YAML::Node &node, const YAML::Mark &listAt)
    {
        const YAML::Mark at = markOf(node, listAt);
        if (!node.IsMap() || node.size() == 0) {
            errorAt(at, QStringLiteral("expected a step (%1), found %2")
                            .arg(keyList(StepKeys), typeName(node)));
            return std::nullopt;
        }
        // Comes before the general check for several keys, which would otherwise answer a mere
        // indentation slip with "a step does one thing". An expect beside keys that are not its
        // parts falls through to that check.
        if (node.size() > 1 && node["expect"]) {
            // A part of the expectation written beside it, one indent short.
            bool misplaced = false;
            for (const auto &entry : node) {
                const QString key = entry.first.IsScalar() ? scalar(entry.first) : QString();
                if (key == QLatin1String("expect") || !isKey(ExpectationKeys, key))
                    continue;
                misplaced = true;
                errorAt(markOf(entry.first, at),
                        QStringLiteral("%1 belongs inside the expect, beside what it expects: "
                                       "- expect: {..., %1: %2}")
                            .arg(key, entry.second.IsScalar() ? scalar(entry.second)
                                                              : QStringLiteral("...")));
            }
            if (misplaced)
                return std::nullopt;
        }
        if (node.size() > 1) {
            QStringList kinds;
            for (const auto &entry : node)
                kinds << (entry.first.IsScalar() ? scalar(entry.first) : typeName(entry.first));
            errorAt(at, QStringLiteral("a step does one thing; this one has %1")
                            .arg(kinds.join(QStringLiteral(" and "))));
            return std::nullopt;
        }
        // Exactly one entry is left at this point. It is copied so that the key and value
        // references below stay valid.
        const auto entry = *node.begin();
        const YAML::Node &key = entry.first;
        const YAML::Node &value = entry.second;
        const YAML::Mark keyAt = markOf(key, at);
        const QString kind = key.IsScalar() ? scalar(key) : QString();
        const auto *found =
            std::find_if(std::begin(StepKeys), std::end(StepKeys),
                         [&](const FormatKey &k) { return kind == QLatin1String(k.name); });
        if (found == std::end(StepKeys)) {
            errorAt(keyAt,
                    QStringLiteral("unknown step %1 (steps: %2)")
                        .arg(key.IsScalar() ? quoted(kind) : typeName(key), keyList(StepKeys)));
            return std::nullopt;
        }
        Step step;
        // The position in the table is the enum's value: a key found at index 3 becomes
        // Step::Inputs.
        step.kind = static_cast<Step::Kind>(found - std::begin(StepKeys));
        step.line = at.line + 1;
        // Flow style puts a step written over several indented lines on one line. It is written
        // anew from the tree, so comments and original spacing are not kept.
        YAML::Emitter emitter;
        emitter.SetMapFormat(YAML::Flow);
        emitter.SetSeqFormat(YAML::Flow);
        emitter << node;
        step.source = QString::fromUtf8(emitter.c_str());

        // The list holds the errors of the whole file, so only its growth from here on tells
        // whether this step failed. The send and expectation calls below give no result to test
        // and depend on this count.
        const int before = static_cast<int>(errors.size());
        switch (step.kind) {
        case Step::Type:
            if (const auto keys = typed(value, keyAt, kind))
                step.keys = *keys;
            break;
        case Step::Key:
            // Qualified because the local variable key hides the inherited method of that name.
            if (const auto keys = MappingReader::key(value, keyAt, kind))
                step.keys = *keys;
            break;
        case Step::Send:
            send(value, keyAt, step.port, step.text);
            break;
        case Step::Inputs:
            if (const auto mask = inputs(value, keyAt, kind))
                step.inputs = *mask;
            break;
        case Step::Wait:
            if (const auto d = duration(value, keyAt, kind))
                step.wait = *d;
            break;
        case Step::Expect:
            expectation(value, keyAt, step.expect);
            break;
        case Step::Line:
            if (const auto line = readLineRequest(*this, value, keyAt, false))
                step.lineChange = *line;
            break;
        }
        if (errors.size() != before)
            return std::nullopt;
        return step;
    }
};

// Where each YAML document of a text starts (its first node, or its start where it has
// none), without building any of them.
struct DocumentStarts : YAML::EventHandler {
    std::vector<YAML::Mark> marks;
    bool awaitingNode = false;

    // Called for each kind of node event. The first after a document's start replaces the
    // provisional mark; nested and later nodes find the flag cleared and change nothing.
    void node(const YAML::Mark &mark)
    {
        if (awaitingNode)
            marks.back() = mark;
        awaitingNode = false;
    }
    void OnDocumentStart(const YAML::Mark &mark) override
    {
        // The document's own mark stands in until a node arrives, so a document without nodes is
        // counted too.
        marks.push_back(mark);
        awaitingNode = true;
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &mark, YAML::anchor_t) override { node(mark); }
    void OnAlias(const YAML::Mark &mark, YAML::anchor_t) override { node(mark); }
    void OnScalar(const YAML::Mark &mark, const std::string &, YAML::anchor_t,
                  const std::string &) override
    {
        node(mark);
    }
    void OnSequenceStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t,
                         YAML::EmitterStyle::value) override
    {
        node(mark);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t,
                    YAML::EmitterStyle::value) override
    {
        node(mark);
    }
    void OnMapEnd() override {}
};
} // namespace

// Works in stages, each of which ends the parse on failure: syntax, then the number of documents,
// then the content. Content errors are therefore reported only for a single, well-formed document.
ParsedScenario parseScenario(const QString &file, const QByteArray &text)
{
    ParsedScenario result;
    const std::string source = text.toStdString();
    YAML::Node document;
    DocumentStarts starts;
    try {
        // Load builds the first document and ignores what follows, so without the count below a
        // second scenario in the file would be dropped without a word.
        document = YAML::Load(source);
        // yaml-cpp's LoadAll never returns for some texts (a ',' outside any flow collection
        // reads as an endless run of empty documents, each kept): count documents up to the
        // second one only.
        std::istringstream stream(source);
        YAML::Parser parser(stream);
        while (starts.marks.size() < 2 && parser.HandleNextDocument(starts)) {
        }
    } catch (const YAML::Exception &e) {
        const int line = e.mark.is_null() ? 1 : e.mark.line + 1;
        const int column = e.mark.is_null() ? 1 : e.mark.column + 1;
        result.errors << QStringLiteral("%1:%2:%3: YAML syntax: %4")
                             .arg(file)
                             .arg(line)
                             .arg(column)
                             .arg(escapedText(QString::fromStdString(e.msg), Backslash::AsIs));
        return result;
    }
    if (starts.marks.size() > 1) {
        result.errors << QStringLiteral(
                             "%1:%2:1: a second YAML document; a file holds one scenario")
                             .arg(file)
                             .arg(starts.marks[1].is_null() ? 1 : starts.marks[1].line + 1);
        return result;
    }
    Parser parser(file);
    result.scenario = parser.scenario(document);
    // Must follow the call above, which fills the list.
    result.errors = parser.errors;
    return result;
}

// A file that can't be read gives one message without line and column, as there is no text to
// point into.
ParsedScenario loadScenario(const QString &file)
{
    QString problem;
    const std::optional<QByteArray> text = readInputFile(file, MaxScenarioFileBytes, &problem);
    if (!text) {
        ParsedScenario result;
        result.errors << QStringLiteral("%1: cannot read: %2").arg(file, problem);
        return result;
    }
    return parseScenario(file, *text);
}
