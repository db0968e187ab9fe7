// The suite of a run's scenario files: what it prints for each result and at the end, the exit
// status, and the JUnit file read back, for runs that pass, fail, are interrupted or never
// start.
#include "suite.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

namespace
{

// One testcase element of the report, reduced to what the tests compare. A passed scenario has no
// child result element, so its element and message stay empty.
struct JUnitCase {
    QString file;
    QString element; // failure, error, skipped, or empty
    QString message;
};

// Reads the report in one pass, in document order. A file that can't be opened and one that isn't
// well-formed XML both give an empty vector, so callers compare the size before they index into
// it.
std::vector<JUnitCase> junitCases(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::vector<JUnitCase> cases;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        // End tags, text and whitespace are passed over; only start tags carry what is collected
        // here.
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QString name = xml.name().toString();
        // A testcase opens a new entry, and a result element that follows fills in the latest one,
        // keeping its file. If a testcase had two result elements, the later would replace the
        // earlier.
        if (name == QLatin1String("testcase"))
            cases.push_back({xml.attributes().value(QStringLiteral("file")).toString(), {}, {}});
        else if (!cases.empty() &&
                 (name == QLatin1String("failure") || name == QLatin1String("error") ||
                  name == QLatin1String("skipped")))
            cases.back() = {cases.back().file, name,
                            xml.attributes().value(QStringLiteral("message")).toString()};
    }
    // A parse error also ends the loop, so without this check a truncated report would pass for a
    // shorter, valid one.
    return xml.hasError() ? std::vector<JUnitCase>{} : cases;
}

// Stands in for running scenario i: it starts from the suite's own case, so the file and name stay
// as loaded, and sets just the kind and message. The output text carries the index, which lets
// tests check the order of printing.
FileOutcome outcome(const Suite &suite, std::size_t i, CaseResult::Kind kind)
{
    CaseResult result = suite.caseAt(i);
    result.kind = kind;
    result.message = kind == CaseResult::Passed ? QString() : QStringLiteral("FAIL it");
    return {QStringLiteral("line %1\n").arg(i), result};
}

} // namespace

class SuiteTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, all on the same object, so
    // the captured output has to be cleared here or it would run on from the previous test.
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_good = file("good.yaml", "steps: []\n");
        m_other = file("other.yaml", "name: Other\nsteps: []\n");
        m_bad = file("bad.yaml", "steps:\n  - typo: 1\n");
        m_junit = m_dir.filePath("report.xml");
        m_out.clear();
        m_err.clear();
    }

    void invalidFileRunsNothing()
    {
        QTextStream out(&m_out);
        QTextStream err(&m_err);
        Suite suite({m_good, m_bad, m_other}, m_junit, out, err);
        QVERIFY(suite.invalid());
        QCOMPARE(m_err, m_bad + ":2:5: unknown step 'typo' (steps: type, key, send, inputs, "
                                "wait, expect, line)\n");
        QCOMPARE(suite.refuse(), int(Invalid));
        QCOMPARE(m_out, QString());
        // Refusing still writes a report with one entry per file, in the order given to the suite.
        // Just the bad file is an error; the valid ones on either side are skipped.
        const std::vector<JUnitCase> cases = junitCases(m_junit);
        QCOMPARE(cases.size(), 3u);
        const QString notRun("not run: another scenario file is invalid");
        QCOMPARE(cases[0].element, QString("skipped"));
        QCOMPARE(cases[0].message, notRun);
        QCOMPARE(cases[1].element, QString("error"));
        QCOMPARE(cases[1].message, QString("invalid scenario file"));
        QCOMPARE(cases[2].element, QString("skipped"));
        QCOMPARE(cases[2].message, notRun);
    }

    void results_data()
    {
        // The suite in results() has two files, so a row with fewer than two kinds stands for an
        // interrupted run.
        QTest::addColumn<QList<int>>("kinds"); // CaseResult::Kind of each reported file
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("elements");
        QTest::newRow("all passed") << QList<int>{CaseResult::Passed, CaseResult::Passed}
                                    << "2 scenarios: 2 passed, 0 failed\n"
                                    << int(AllPassed) << QStringList{"", ""};
        QTest::newRow("one failed") << QList<int>{CaseResult::Passed, CaseResult::Failed}
                                    << "2 scenarios: 1 passed, 1 failed\n"
                                    << int(SomeFailed) << QStringList{"", "failure"};
        // An interruption gives SomeFailed even though no scenario failed, and the file that was
        // never reported appears as skipped.
        QTest::newRow("interrupted after the first")
            << QList<int>{CaseResult::Passed} << "2 scenarios: 1 passed, 0 failed, interrupted\n"
            << int(SomeFailed) << QStringList{"", "skipped"};
        QTest::newRow("interrupted before any")
            << QList<int>{} << "2 scenarios: 0 passed, 0 failed, interrupted\n"
            << int(SomeFailed) << QStringList{"skipped", "skipped"};
    }

    void results()
    {
        QFETCH(QList<int>, kinds);
        QTextStream out(&m_out);
        QTextStream err(&m_err);
        Suite suite({m_good, m_other}, m_junit, out, err);
        QVERIFY(!suite.invalid());
        QCOMPARE(suite.scenarios().size(), 2u);
        QCOMPARE(suite.caseAt(1).name, QString("Other"));
        QString lines;
        for (int kind : kinds) {
            QVERIFY(!suite.complete());
            // reported() is both the index of the next file and the number expected in its line,
            // so the line is built before report() moves the count on.
            lines += QStringLiteral("line %1\n").arg(suite.reported());
            suite.report(outcome(suite, suite.reported(), CaseResult::Kind(kind)));
        }
        QCOMPARE(suite.complete(), kinds.size() == 2);
        // finish() comes before the output and the report are compared, since the summary is
        // expected in the one and the unreported files in the other.
        QTEST(suite.finish(), "status");
        QFETCH(QString, summary);
        QCOMPARE(m_out, lines + summary);
        QCOMPARE(m_err, QString());
        QFETCH(QStringList, elements);
        const std::vector<JUnitCase> cases = junitCases(m_junit);
        QCOMPARE(cases.size(), 2u);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            QCOMPARE(cases[i].file, i == 0 ? m_good : m_other);
            QCOMPARE(cases[i].element, elements[qsizetype(i)]);
            if (cases[i].element == QLatin1String("skipped"))
                QCOMPARE(cases[i].message, QString("not run: interrupted"));
        }
    }

    void oneScenario()
    {
        QTextStream out(&m_out);
        QTextStream err(&m_err);
        Suite suite({m_good}, QString(), out, err);
        suite.report(outcome(suite, 0, CaseResult::Passed));
        QCOMPARE(suite.finish(), int(AllPassed));
        QCOMPARE(m_out, QString("line 0\n1 scenario: 1 passed, 0 failed\n"));
    }

    // A JUnit file that cannot be written at the end fails a run that passed.
    void junitUnwritable()
    {
        QTextStream out(&m_out);
        QTextStream err(&m_err);
        // The directory "gone" is never created, so opening the report for writing fails whatever
        // the user's permissions.
        const QString gone = m_dir.filePath("gone/report.xml");
        Suite suite({m_good}, gone, out, err);
        suite.report(outcome(suite, 0, CaseResult::Passed));
        QCOMPARE(suite.finish(), int(SomeFailed));
        // Just the start is compared, leaving the reason after the path free to vary.
        QVERIFY2(m_err.startsWith("emulator-run: cannot write " + gone + ": "), qPrintable(m_err));
    }

private:
    // Returns the path even if the write failed. The file is closed when f goes out of scope, so
    // the text is on disk before a suite reads it.
    QString file(const char *name, const QByteArray &text)
    {
        const QString path = m_dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(text);
        return path;
    }

    // Lives as long as the test object and removes its contents when destroyed, so the files are
    // shared by all tests.
    QTemporaryDir m_dir;
    QString m_good, m_other, m_bad, m_junit;
    // Targets of the text streams each test creates, standing in for standard output and standard
    // error.
    QString m_out, m_err;
};

QTEST_GUILESS_MAIN(SuiteTest)
#include "tst_suite.moc"
