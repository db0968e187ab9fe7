// What the runner writes: the failure report of a scenario, and the JUnit XML file.
#ifndef REPORT_H
#define REPORT_H

#include "expectation.h"
#include "scenario.h"

#include <QString>
#include <vector>

// The failure report: the file and the step's line, the step, what failed, each part with
// what was expected and what was seen, the display, cursor, lamps and the last ten lines of
// each port.
QString failureReport(const Scenario &scenario, std::size_t step, const QString &what,
                      const std::vector<PartOutcome> &parts, const TerminalState &state);

// The result of one scenario file for the JUnit report.
struct CaseResult {
    QString file;
    QString name;
    double seconds = 0;
    enum Kind { Passed, Failed, Error, Skipped } kind = Passed;
    QString message; // one line
    QString text;    // the whole report
};

// What one file gave: what a run one by one prints for it, and its JUnit case.
struct FileOutcome {
    QString output;
    CaseResult result;
};

// Writes one test suite with a test case per scenario file; false with *error set if the
// file cannot be written.
bool writeJUnit(const QString &path, const std::vector<CaseResult> &cases, QString *error);

#endif // REPORT_H
