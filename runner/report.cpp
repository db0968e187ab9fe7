/*
 * Turns results into text: a report for people and an XML file for tools that read JUnit results.
 * failureReport builds its answer as a string, finds the step by its index in the scenario and
 * leaves the parts and the terminal's state to stateReport. writeJUnit goes through the results
 * twice, because the suite's totals are attributes that stand in the stream ahead of the test
 * cases. Neither function keeps anything between calls.
 */
#include "report.h"

#include "safefile.h"

#include <QFile>
#include <QXmlStreamWriter>

QString failureReport(const Scenario &scenario, std::size_t step, const QString &what,
                      const std::vector<PartOutcome> &parts, const TerminalState &state)
{
    QString out;
    const bool haveStep = step < scenario.steps.size();
    const int line = haveStep ? scenario.steps[step].line : 1;
    // The name and what go into one arg call, which fills both places at once; in separate calls a
    // "%4" inside the name would be replaced by what.
    out += QStringLiteral("FAIL %1:%2: %3: %4\n")
               .arg(scenario.file)
               .arg(line)
               .arg(escapedText(scenario.name), what);
    if (haveStep) {
        const Step &s = scenario.steps[step];
        // The source goes in last, so a percent sign with a digit in it is not taken for a place
        // to fill. Index 2 of 5 steps reads "step 3 of 5".
        out += QStringLiteral("  step %1 of %2, line %3: %4\n")
                   .arg(step + 1)
                   .arg(scenario.steps.size())
                   .arg(s.line)
                   .arg(s.source);
        if (s.kind == Step::Expect && !s.expect.name.isEmpty())
            out += QStringLiteral("  expectation: %1\n").arg(escapedText(s.expect.name));
    }
    out += stateReport(parts, state);
    return out;
}

namespace
{

// XML 1.0 has no place for most control characters, nor for U+FFFE and U+FFFF.
QString xmlText(const QString &text)
{
    // Each bad character is swapped for one U+FFFD, so the length stays the same: an escape
    // character (0x1B) is replaced, a tab or line break is kept.
    QString out = text;
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') || u == 0xFFFE || u == 0xFFFF)
            c = QChar(0xFFFD);
    }
    return out;
}

} // namespace

bool writeJUnit(const QString &path, const std::vector<CaseResult> &cases, QString *error)
{
    QFile file;
    // Nothing is counted or written unless the file opens; error may be null, here and at the end.
    if (QString why; !openRegularFile(file, path, WriteMode::Truncate, &why)) {
        if (error)
            *error = why;
        return false;
    }
    int failures = 0;
    int errors = 0;
    int skipped = 0;
    double seconds = 0;
    for (const CaseResult &c : cases) {
        // A comparison adds 0 or 1, so a passed case shows up in the total number of tests and the
        // time alone.
        failures += c.kind == CaseResult::Failed;
        errors += c.kind == CaseResult::Error;
        skipped += c.kind == CaseResult::Skipped;
        seconds += c.seconds;
    }
    QXmlStreamWriter xml(&file);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("testsuites"));
    xml.writeStartElement(QStringLiteral("testsuite"));
    xml.writeAttribute(QStringLiteral("name"), QStringLiteral("emulator-run"));
    xml.writeAttribute(QStringLiteral("tests"), QString::number(cases.size()));
    xml.writeAttribute(QStringLiteral("failures"), QString::number(failures));
    xml.writeAttribute(QStringLiteral("errors"), QString::number(errors));
    xml.writeAttribute(QStringLiteral("skipped"), QString::number(skipped));
    xml.writeAttribute(QStringLiteral("time"), QString::number(seconds, 'f', 3));
    for (const CaseResult &c : cases) {
        xml.writeStartElement(QStringLiteral("testcase"));
        xml.writeAttribute(QStringLiteral("name"), xmlText(c.name));
        xml.writeAttribute(QStringLiteral("classname"), xmlText(c.file));
        xml.writeAttribute(QStringLiteral("file"), xmlText(c.file));
        xml.writeAttribute(QStringLiteral("time"), QString::number(c.seconds, 'f', 3));
        // A passed case gets no element inside its testcase, which is how JUnit XML marks success.
        const char *element = c.kind == CaseResult::Failed    ? "failure"
                              : c.kind == CaseResult::Error   ? "error"
                              : c.kind == CaseResult::Skipped ? "skipped"
                                                              : nullptr;
        if (element) {
            xml.writeStartElement(QLatin1String(element));
            xml.writeAttribute(QStringLiteral("message"), xmlText(c.message));
            if (!c.text.isEmpty())
                xml.writeCharacters(xmlText(c.text));
            xml.writeEndElement();
        }
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    // Closing writes out what is still buffered, so a full disk may show up only here; the check
    // has to come after it.
    file.close();
    if (xml.hasError() || file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}
