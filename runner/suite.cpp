/*
 * Loads and checks all scenario files before any is played, then gathers the results into one list
 * of cases, a summary line and an exit status. After the constructor a caller takes one of two
 * ways: refuse() when a file was invalid, or report() once per scenario and then finish(). Both
 * end in writeReport(), so files that never ran appear among the cases too.
 */
#include "suite.h"

#include "player.h"

Suite::Suite(const QStringList &files, QString junit, QTextStream &out, QTextStream &err)
    : m_junit(std::move(junit)), m_out(out), m_err(err)
{
    for (const QString &file : files) {
        ParsedScenario parsed = loadScenario(file);
        // Each file gets a case, but only a valid one gets a scenario: index i means the same file
        // in both vectors only when no file is invalid.
        m_cases.push_back(caseOf(file, parsed));
        if (!parsed.errors.isEmpty()) {
            m_invalid = true;
            for (const QString &error : parsed.errors)
                m_err << error << "\n";
        } else {
            m_scenarios.push_back(std::move(*parsed.scenario));
        }
    }
    m_err.flush();
}

int Suite::refuse()
{
    for (CaseResult &c : m_cases)
        if (c.kind == CaseResult::Passed) {
            c.kind = CaseResult::Skipped;
            c.message = QStringLiteral("not run: another scenario file is invalid");
        }
    // A failed write is only printed here; the status stays Invalid.
    writeReport();
    return Invalid;
}

void Suite::report(const FileOutcome &outcome)
{
    // Needs complete() to be false: m_reported is the index of the case replaced, so a result out
    // of file order would land on another file's case.
    m_cases[m_reported] = outcome.result;
    if (outcome.result.kind == CaseResult::Passed)
        ++m_passed;
    else
        ++m_failed;
    m_out << outcome.output;
    m_out.flush();
    ++m_reported;
}

int Suite::finish()
{
    // With no scenarios, 0 of 0 are reported, which counts as complete.
    const bool interrupted = !complete();
    // With 5 scenarios and 3 reported, cases 3 and 4 become skipped.
    for (std::size_t i = m_reported; i < m_scenarios.size(); ++i) {
        m_cases[i].kind = CaseResult::Skipped;
        m_cases[i].message = QStringLiteral("not run: interrupted");
    }
    m_out << QStringLiteral("%1 scenario%2: %3 passed, %4 failed%5\n")
                 .arg(m_scenarios.size())
                 .arg(m_scenarios.size() == 1 ? "" : "s")
                 .arg(m_passed)
                 .arg(m_failed)
                 .arg(interrupted ? QStringLiteral(", interrupted") : QString());
    m_out.flush();
    if (!writeReport())
        return SomeFailed;
    return m_failed || interrupted ? SomeFailed : AllPassed;
}

bool Suite::writeReport()
{
    QString error;
    if (!m_junit.isEmpty() && !writeJUnit(m_junit, m_cases, &error)) {
        m_err << "emulator-run: cannot write " << m_junit << ": " << error << "\n";
        m_err.flush();
        return false;
    }
    return true;
}

CaseResult Suite::caseOf(const QString &file, const ParsedScenario &parsed)
{
    CaseResult result;
    result.file = file;
    // Without a parsed scenario the part after the last slash serves as name: "a/b.txt" gives
    // "b.txt".
    result.name = parsed.scenario ? parsed.scenario->name : file.section(QLatin1Char('/'), -1);
    if (!parsed.errors.isEmpty()) {
        result.kind = CaseResult::Error;
        result.message = QStringLiteral("invalid scenario file");
        result.text = parsed.errors.join(QLatin1Char('\n'));
    }
    return result;
}

FileOutcome Suite::outcomeOf(const Player &player, const Scenario &scenario, CaseResult result)
{
    result.seconds = static_cast<double>(player.elapsed()) / 1000.0;
    if (player.outcome() == Player::Outcome::Passed)
        return {QStringLiteral("PASS %1: %2 (%3 steps, %4 ticks, %5 s)\n")
                    .arg(scenario.file, escapedText(scenario.name))
                    .arg(scenario.steps.size())
                    .arg(player.ticks())
                    .arg(result.seconds, 0, 'f', 2),
                result};
    result.kind = CaseResult::Failed;
    result.message = player.summary();
    result.text = player.report();
    return {player.report(), result};
}
