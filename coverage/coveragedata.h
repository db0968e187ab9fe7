// The counts of Lua applications' lines as the programs keep them: read from the library's
// coverage text (tavrik/em_coverage.h), merged over processes (the -j workers, a served
// terminal's runs), written as an LCOV tracefile (coveragetracefile.h).
#ifndef COVERAGEDATA_H
#define COVERAGEDATA_H

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>

// One text of one application file.
struct FileCoverage {
    struct Function {
        int first = 0; // 0 for the file's main chunk
        int last = 0;
        std::uint64_t count = 0;
        bool operator==(const Function &) const = default;
    };
    QByteArray textHash;       // which text of the file the lines are of
    std::int64_t loadedAt = 0; // when that text was first loaded (ms since the epoch)
    std::map<QByteArray, Function> functions; // by name
    std::map<int, std::uint64_t> lines;       // every line Lua can stop on, with its count
    bool operator==(const FileCoverage &) const = default;
};

class CoverageData
{
public:
    // The largest text read from a library or a part: far more than the counts of many
    // applications of the largest size a library takes (4 MiB, some 15 MiB of counts).
    static constexpr qsizetype MaxTextBytes = qsizetype(256) << 20;

    // The library's text; nullopt with *error (one line, naming the line) when it is not as
    // em_coverage.h describes it.
    static std::optional<CoverageData> fromLibraryText(QByteArrayView text, QString *error);
    // The same text again, for a -j worker's part.
    QByteArray libraryText() const;

    // Adds other's counts: a file's counts of the same text are summed; of two texts of a
    // file, the one loaded later is kept whole (its lines are not the other's).
    void merge(const CoverageData &other);

    const std::map<QByteArray, FileCoverage> &files() const { return m_files; } // by path
    bool isEmpty() const { return m_files.empty(); }

private:
    std::map<QByteArray, FileCoverage> m_files;
};

#endif // COVERAGEDATA_H
