// The scenario files of a run as one suite: their cases in file order, the line each prints
// (PASS with its counts, or the failure report), the passed and failed counts, the summary
// line, the JUnit file and the exit status. Whoever plays the files (one by one, or -j
// workers) hands each result in, in file order.
#ifndef SUITE_H
#define SUITE_H

#include "report.h"
#include "scenario.h"

#include <QString>
#include <QStringList>
#include <QTextStream>
#include <vector>

class Player;

enum ExitStatus { AllPassed = 0, SomeFailed = 1, Invalid = 2 };

class Suite
{
public:
    // Reads every file; each error of an invalid file is printed on err, in file order.
    // junit: the JUnit file to write at the end (empty: none).
    Suite(const QStringList &files, QString junit, QTextStream &out, QTextStream &err);

    // Some file is invalid: nothing runs (refuse()).
    bool invalid() const { return m_invalid; }
    // The valid files, in file order, when no file is invalid.
    const std::vector<Scenario> &scenarios() const { return m_scenarios; }
    // The case of the i-th scenario before it runs: its file and name.
    const CaseResult &caseAt(std::size_t i) const { return m_cases[i]; }

    // Ends a suite with an invalid file before anything runs: every valid file is skipped
    // as not run, the JUnit file written. Returns Invalid.
    int refuse();

    // How many scenarios have been reported; the next one reported is that one.
    std::size_t reported() const { return m_reported; }
    bool complete() const { return m_reported == m_scenarios.size(); }
    // The next scenario's result: its output printed on out, counted, kept for the JUnit file.
    void report(const FileOutcome &outcome);

    // Ends the run: scenarios not reported are skipped as interrupted; prints the summary
    // line and writes the JUnit file. The exit status: AllPassed, or SomeFailed when a
    // scenario failed, the run was interrupted or the JUnit file could not be written.
    int finish();

    // A scenario file's case before it runs: its file and name, or the errors that make it
    // invalid.
    static CaseResult caseOf(const QString &file, const ParsedScenario &parsed);
    // What a scenario the player has finished gave: its PASS line or failure report, and its
    // case (its time, and what failed).
    static FileOutcome outcomeOf(const Player &player, const Scenario &scenario, CaseResult result);

private:
    bool writeReport();

    QString m_junit;
    QTextStream &m_out;
    QTextStream &m_err;
    std::vector<Scenario> m_scenarios;
    std::vector<CaseResult> m_cases;
    bool m_invalid = false;
    std::size_t m_reported = 0;
    int m_passed = 0;
    int m_failed = 0;
};

#endif // SUITE_H
