// The library's coverage text read (and refused when it is not as em_coverage.h says), counts
// merged across processes, the LCOV tracefile written, and the output's files: never through a
// link, a worker's part replaced whole.
#include "coveragedata.h"
#include "coverageoutput.h"
#include "coveragetracefile.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>

namespace
{

// What the stand-in extension gives: the text, or a length of its own.
QByteArray libraryText;
// Empty means readCounts() announces the true size of libraryText. A value is returned in its
// place, so a test can make the announced length disagree with the bytes that are copied.
std::optional<int64_t> lengthGiven;
// Calls of startCounting() since init(), which puts it back to 0, so a 1 in a test means exactly
// one call.
int starts = 0;

void startCounting()
{
    ++starts;
}

// The length is returned whatever the buffer, so a call with a null buffer asks for the size only.
// The copy needs a size larger than the text, because the NUL takes one byte more: a text of 10
// bytes needs a size of 11. With less, nothing is written and the length still comes back. The
// size is checked against the true text, not against lengthGiven.
int64_t readCounts(char *buffer, int64_t size)
{
    const int64_t length = lengthGiven.value_or(libraryText.size());
    if (buffer != nullptr && size > libraryText.size()) {
        std::memcpy(buffer, libraryText.constData(), static_cast<std::size_t>(libraryText.size()));
        buffer[libraryText.size()] = '\0';
    }
    return length;
}

// Holds only the two function pointers. What an output built on it reads is whatever libraryText
// and lengthGiven hold at the moment of the call, so tests change those between calls.
const CoverageExtension StandIn{&startCounting, &readCounts};

const QByteArray Sample = "file /apps/a.lua\n"
                          "text 0123456789abcdef 1700000000000\n"
                          "function 0 0 1 main chunk\n"
                          "function 2 4 3 on_key\n"
                          "function 5 7 0 never\n"
                          "line 1 1\n"
                          "line 3 3\n"
                          "line 4 4\n"
                          "line 6 0\n"
                          "line 7 1\n"
                          "end\n";

// For texts that must be readable, as Sample or a merge's expected result. Refusals are tested by
// calling fromLibraryText() directly.
CoverageData read(const QByteArray &text)
{
    QString error;
    const std::optional<CoverageData> data = CoverageData::fromLibraryText(text, &error);
    // qFatal() ends the whole program, not just the test, so the empty optional is never
    // dereferenced below.
    if (!data)
        qFatal("not read: %s", qPrintable(error));
    return *data;
}

// An unreadable file gives a text of its own rather than an empty one, so that a comparison fails
// visibly and is not taken for an empty file.
QByteArray fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot read)");
}

} // namespace

class CoverageTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and before each data row, so a text or length
    // that one row set does not reach the next.
    void init()
    {
        libraryText = Sample;
        lengthGiven.reset();
        starts = 0;
    }

    void readsTheLibrarysText()
    {
        const CoverageData data = read(Sample);
        QCOMPARE(data.files().size(), std::size_t(1));
        const FileCoverage &file = data.files().at("/apps/a.lua");
        QCOMPARE(file.textHash, QByteArray("0123456789abcdef"));
        QCOMPARE(file.loadedAt, 1700000000000);
        QCOMPARE(file.functions.at("on_key"), (FileCoverage::Function{2, 4, 3}));
        QCOMPARE(file.functions.at("main chunk"), (FileCoverage::Function{0, 0, 1}));
        QCOMPARE(file.lines,
                 (std::map<int, std::uint64_t>{{1, 1}, {3, 3}, {4, 4}, {6, 0}, {7, 1}}));
        // Written back in the same form, functions by name.
        QCOMPARE(data.libraryText(),
                 QByteArray(Sample).replace("function 2 4 3 on_key\nfunction 5 7 0 never\n",
                                            "function 5 7 0 never\nfunction 2 4 3 on_key\n"));
    }

    // %25, %0A and %09 stand for a percent sign, a line feed and a tab. A raw line feed would end
    // the record in the middle of the path. The last comparison is byte for byte, so writing must
    // escape the same bytes again, with upper-case hex digits.
    void escapedBytesComeBack()
    {
        const QByteArray text = "file /a%25b%0Ac.lua\ntext 0123456789abcdef 1\n"
                                "function 1 1 2 f%25g%09\nline 1 2\nend\n";
        const CoverageData data = read(text);
        QCOMPARE(data.files().begin()->first, QByteArray("/a%b\nc.lua"));
        QCOMPARE(data.files().begin()->second.functions.begin()->first, QByteArray("f%g\t"));
        QCOMPARE(data.libraryText(), text);
    }

    void refusesWhatIsNotTheText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        const QByteArray file = "file /a.lua\ntext 0123456789abcdef 1\n";
        QTest::newRow("no line feed")
            << QByteArray("file /a.lua") << "line 1 of the counts: no line feed at the end";
        QTest::newRow("a record outside a file")
            << QByteArray("line 1 1\n") << "line 1 of the counts: a record outside a file";
        // Nothing follows that could show the missing end, so the error names the last line read.
        QTest::newRow("no end") << file << "line 2 of the counts: a file without its end";
        QTest::newRow("a file in a file")
            << file + "file /b.lua\n"
            << "line 3 of the counts: a file before the end of the one before";
        QTest::newRow("a file without a path")
            << QByteArray("file \n") << "line 1 of the counts: a file without a path";
        // Has its own file and text lines, because the shared ones already hold a full hash of 16
        // digits; this one has 4.
        QTest::newRow("a short hash") << QByteArray("file /a.lua\ntext 0123 1\nend\n")
                                      << "line 2 of the counts: a text without its hash and time";
        // Line records count from 1, whereas a function may start at 0, as the main chunk in
        // Sample does.
        QTest::newRow("line 0") << file + "line 0 1\nend\n"
                                << "line 3 of the counts: a line without its number and count";
        QTest::newRow("a negative count")
            << file + "line 1 -1\nend\n"
            << "line 3 of the counts: a line without its number and count";
        // This is 2^64, one more than an unsigned 64-bit count can hold. The largest that fits,
        // one less, is used in the merge rows.
        QTest::newRow("a count too large")
            << file + "line 1 18446744073709551616\nend\n"
            << "line 3 of the counts: a line without its number and count";
        QTest::newRow("a function without a name")
            << file + "function 1 2 3\nend\n"
            << "line 3 of the counts: a function without its lines, count and name";
        // "%2." lacks its second hex digit. The path cannot be decoded, and this gives the same
        // error as a path that is missing.
        QTest::newRow("a bad escape")
            << QByteArray("file /a%2.lua\n") << "line 1 of the counts: a file without a path";
        QTest::newRow("an unknown record") << file + "branch 1 1\nend\n"
                                           << "line 3 of the counts: an unknown record";
    }

    // The whole message is compared, line number included, so rewording an error in the reader
    // means changing its row too.
    void refusesWhatIsNotTheText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        QString why;
        QVERIFY(!CoverageData::fromLibraryText(text, &why));
        QCOMPARE(why, error);
    }

    // The limit is inclusive. A text of exactly MaxTextBytes gets as far as its first line and
    // fails there, while one byte more is refused for its size, before any record is looked at.
    // Both texts are really built, so the test needs memory for the two at once.
    void refusesATextPastItsLimit()
    {
        QString why;
        const QByteArray just(CoverageData::MaxTextBytes, '\n');
        QVERIFY(!CoverageData::fromLibraryText(just, &why)); // read, and empty lines are no records
        QCOMPARE(why, QStringLiteral("line 1 of the counts: a record outside a file"));
        QVERIFY(!CoverageData::fromLibraryText(just + '\n', &why));
        QCOMPARE(why, QStringLiteral("the counts are larger than 256 MiB"));
    }

    // Counts of one text add up; of two texts of a file the later stays, whole.
    void mergesCounts_data()
    {
        QTest::addColumn<QByteArray>("other");
        QTest::addColumn<QByteArray>("merged");
        QTest::newRow("the same text adds up")
            << QByteArray("file /apps/a.lua\ntext 0123456789abcdef 1600000000000\n"
                          "function 2 4 1 on_key\nline 3 1\nline 6 5\nend\n")
            << QByteArray("file /apps/a.lua\ntext 0123456789abcdef 1600000000000\n"
                          "function 0 0 1 main chunk\nfunction 5 7 0 never\n"
                          "function 2 4 4 on_key\nline 1 1\nline 3 4\nline 4 4\nline 6 5\n"
                          "line 7 1\nend\n");
        // The hash differs and the time is later than Sample's, so none of Sample's functions or
        // lines survive, not even those the new text does not mention.
        QTest::newRow("a later text replaces")
            << QByteArray("file /apps/a.lua\ntext fedcba9876543210 1800000000000\nline 2 9\nend\n")
            << QByteArray("file /apps/a.lua\ntext fedcba9876543210 1800000000000\nline 2 9\nend\n");
        QTest::newRow("an earlier text is dropped")
            << QByteArray("file /apps/a.lua\ntext fedcba9876543210 1600000000000\nline 2 9\nend\n")
            << Sample;
        QTest::newRow("another file joins")
            << QByteArray("file /apps/b.lua\ntext fedcba9876543210 1\nline 2 9\nend\n")
            << Sample + "file /apps/b.lua\ntext fedcba9876543210 1\nline 2 9\nend\n";
        // Sample has 1 for this line, so a plain addition would wrap round to 0. The sum stays at
        // the largest value instead.
        QTest::newRow("counts stop at the largest")
            << QByteArray("file /apps/a.lua\ntext 0123456789abcdef 1700000000000\n"
                          "line 1 18446744073709551615\nend\n")
            << QByteArray(Sample).replace("line 1 1\n", "line 1 18446744073709551615\n");
    }

    // The expected text is read and written back as well, so its functions may stand in any order,
    // as they do in the rows built from Sample.
    void mergesCounts()
    {
        QFETCH(QByteArray, other);
        QFETCH(QByteArray, merged);
        CoverageData data = read(Sample);
        data.merge(read(other));
        QCOMPARE(data.libraryText(), read(merged).libraryText());
    }

    void writesAnLcovTracefile()
    {
        QStringList notices;
        const QByteArray tracefile = lcovTracefile(read(Sample), "emulator_run", &notices);
        QCOMPARE(tracefile, QByteArray("TN:emulator_run\nSF:/apps/a.lua\n"
                                       "FN:1,main chunk\nFN:2,on_key\nFN:5,never\n"
                                       "FNDA:1,main chunk\nFNDA:0,never\nFNDA:3,on_key\n"
                                       "FNF:3\nFNH:2\n"
                                       "DA:1,1\nDA:3,3\nDA:4,4\nDA:6,0\nDA:7,1\n"
                                       "LF:5\nLH:4\nend_of_record\n"));
        QCOMPARE(notices, QStringList());
    }

    // A comma separates the fields of FN and FNDA, so the one in the name becomes a semicolon, and
    // the control byte becomes a question mark. A path with a line feed cannot be written on one
    // SF line: that file is dropped whole and a notice tells of it, with a blank for the line
    // feed.
    void leavesOutWhatLcovCannotHold()
    {
        QStringList notices;
        const QByteArray tracefile =
            lcovTracefile(read("file /a%0Ab.lua\ntext 0123456789abcdef 1\nline 1 1\nend\n"
                               "file /c.lua\ntext 0123456789abcdef 1\n"
                               "function 1 1 1 f,g%01\nline 1 1\nend\n"),
                          "t", &notices);
        QCOMPARE(tracefile, QByteArray("TN:t\nSF:/c.lua\nFN:1,f;g?\nFNDA:1,f;g?\nFNF:1\nFNH:1\n"
                                       "DA:1,1\nLF:1\nLH:1\nend_of_record\n"));
        QCOMPARE(notices, QStringList{"coverage: /a b.lua is left out of the tracefile: its path "
                                      "holds a line break"});
    }

    void writesTheLibrarysCountsWithTheParts()
    {
        QTemporaryDir dir;
        const QString tracefile = dir.filePath("out.info");
        CoverageOutput output(StandIn, tracefile, "emulator_run");
        output.start();
        QCOMPARE(starts, 1);
        // A worker's part: the same text with more counts, written as a worker writes it.
        QDir(dir.path()).mkdir("parts");
        // writePart() reads the library when it is called, so the worker's counts must be in place
        // before it and Sample put back before write().
        libraryText = "file /apps/a.lua\ntext 0123456789abcdef 1700000000000\nline 3 2\nend\n";
        QString why;
        QVERIFY2(output.writePart(dir.filePath("parts/worker-1.part"), &why), qPrintable(why));
        QVERIFY2(output.writePart(dir.filePath("parts/worker-1.part"), &why), qPrintable(why));
        libraryText = Sample;
        // Must come before write(): the parts are held in the output until the library's own
        // counts join them there.
        QVERIFY2(output.addParts(dir.filePath("parts"), &why), qPrintable(why));
        QVERIFY2(output.write(&why), qPrintable(why));
        CoverageData expected = read(Sample);
        expected.merge(
            read("file /apps/a.lua\ntext 0123456789abcdef 1700000000000\nline 3 2\nend\n"));
        QCOMPARE(fileText(tracefile), lcovTracefile(expected, "emulator_run", nullptr));
        // Debian's lcov reads it.
        QProcess lcov;
        // Needs lcov installed; if it cannot be started, the wait below returns false and the test
        // fails.
        lcov.start(QStringLiteral("lcov"), {QStringLiteral("--summary"), tracefile});
        QVERIFY(lcov.waitForFinished(60000));
        QCOMPARE(lcov.exitCode(), 0);
        QVERIFY((lcov.readAllStandardOutput() + lcov.readAllStandardError())
                    .contains("lines......: 80.0% (4 of 5 lines)"));
    }

    void refusesAPartThatCannotBeRead()
    {
        QTemporaryDir dir;
        // A failed QVERIFY in here leaves only the lambda: the failure is recorded, but the test
        // goes on. The file is closed as the lambda ends, so its text is on disk before addParts()
        // looks. Truncating lets the same name be written again.
        const auto put = [&](const QString &name, const QByteArray &text) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text);
        };
        put("worker-2.part", "line 1 1\n");
        CoverageOutput output(StandIn, dir.filePath("out.info"), "t");
        QString why;
        QVERIFY(!output.addParts(dir.path(), &why));
        QCOMPARE(why, QStringLiteral("a worker's counts (worker-2.part) cannot be read: line 1 of "
                                     "the counts: a record outside a file"));
        // Nothing but a worker's own regular file is read.
        put("worker-2.part", Sample);
        // The link leads to a part that is now readable, so the refusal can only come from its
        // being a link.
        QVERIFY(QFile::link(dir.filePath("worker-2.part"), dir.filePath("worker-3.part")));
        QVERIFY(!output.addParts(dir.path(), &why));
        QCOMPARE(why, QStringLiteral("a worker's counts (worker-3.part) cannot be read"));
    }

    void neverWritesThroughALink()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath("elsewhere");
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept");
        file.close();
        QVERIFY(QFile::link(target, dir.filePath("out.info")));
        CoverageOutput output(StandIn, dir.filePath("out.info"), "t");
        QString why;
        QVERIFY(!output.write(&why));
        // Only the end is compared, because the temporary folder's name differs from run to run.
        QVERIFY2(why.endsWith(": is a symbolic link"), qPrintable(why));
        QCOMPARE(fileText(target), QByteArray("kept"));
    }

    // A library that breaks its promises gives an error, never a tracefile of nonsense.
    void refusesALibrarysBadCounts_data()
    {
        QTest::addColumn<QByteArray>("text");
        // -2 means no length of its own, so the true size is announced. -1 cannot serve for that,
        // being one of the lengths under test.
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QString>("error");
        QTest::newRow("no counts")
            << Sample << qint64(-1) << "the library could not give its counts";
        // Only the announced length is too large; the text stays Sample, so the refusal must rest
        // on the number alone.
        QTest::newRow("too large") << Sample << qint64(CoverageData::MaxTextBytes + 1)
                                   << "the library's counts are larger than 256 MiB";
        // One byte short. A buffer of that length plus a NUL is just as long as Sample, which
        // readCounts() finds too small, so it copies nothing.
        QTest::newRow("a length that is not the text's")
            << Sample << qint64(Sample.size() - 1)
            << "the library did not give the counts it announced";
        QTest::newRow("not the text") << QByteArray("file /a.lua\nnonsense\n") << qint64(-2)
                                      << "the library's counts cannot be read: line 2 of the "
                                         "counts: an unknown record";
    }

    void refusesALibrarysBadCounts()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, length);
        QFETCH(QString, error);
        libraryText = text;
        if (length != -2)
            lengthGiven = length;
        QTemporaryDir dir;
        CoverageOutput output(StandIn, dir.filePath("out.info"), "t");
        QString why;
        QVERIFY(!output.write(&why));
        QCOMPARE(why, error);
        // A refusal must leave no tracefile behind, not even an empty one.
        QVERIFY(!QFile::exists(dir.filePath("out.info")));
    }
};

// Makes a core application without a display, which is enough for QProcess. The moc file is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(CoverageTest)
#include "tst_coverage.moc"
