// A program's --coverage FILE: the library counts from before the terminal's first start, and
// at the program's end its counts, with those of any -j workers, become the LCOV tracefile.
//
//   CoverageOutput coverage(extension, file, "emulator_run");
//   coverage.start();                       // before InitEmulator
//   ...                                      // the run
//   if (QString why; !coverage.write(&why)) // at the end, also after SIGTERM or quit
//       ... // the tracefile could not be written
#ifndef COVERAGEOUTPUT_H
#define COVERAGEOUTPUT_H

#include "coveragedata.h"
#include "coverageextension.h"

#include <QByteArray>
#include <QString>
#include <optional>

class CoverageOutput
{
public:
    CoverageOutput(CoverageExtension extension, QString tracefile, QByteArray testName);

    void start() { m_extension.start(); }

    // The library's counts so far; nullopt with *error when it gives none that can be read.
    std::optional<CoverageData> libraryCounts(QString *error) const;
    // The parts (*.part files) a run's -j workers wrote into folder, added to what is
    // written; false with *error at the first that cannot be read.
    bool addParts(const QString &folder, QString *error);
    // Writes the library's counts and the parts added as the tracefile (replaced, never
    // through a link); false with *error. Notices of what had to be left out are printed.
    bool write(QString *error);

    // For a -j worker: the library's counts so far into the part file at path (in a folder of
    // the run's own), replaced whole.
    bool writePart(const QString &path, QString *error) const;

private:
    CoverageExtension m_extension;
    QString m_tracefile;
    QByteArray m_testName;
    CoverageData m_parts;
};

#endif // COVERAGEOUTPUT_H
