// What the library counts of the Lua applications it runs when a program asks for it (the
// coverage extension, em_coverage.h): for each application file, how often each line ran and
// each function was entered, summed over every start of the same text. Nothing is counted
// until start().
#ifndef EMUL_COVERAGE_H
#define EMUL_COVERAGE_H

#include "luachunk.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace emul
{

// The counts of one text of one application file.
class FileCoverage
{
public:
    FileCoverage(std::string path, std::string_view source,
                 const std::vector<ChunkFunction> &functions);

    std::uint64_t textHash() const { return textHash_; }

    // The script came to a line (numbered from 1); lines Lua cannot stop on are not counted.
    void lineRun(int line)
    {
        if (line > 0 && static_cast<std::size_t>(line) < lines_.size() && lines_[line].executable)
            ++lines_[line].count;
    }
    // A function of the file, by its first and last line, was entered.
    void functionEntered(int first, int last);

    // The record as em_coverage.h describes it.
    void appendText(std::string &out) const;

private:
    struct Line {
        std::uint64_t count = 0;
        bool executable = false;
    };
    struct Function {
        int first = 0;
        int last = 0;
        std::string name;
        std::uint64_t entered = 0;
    };

    std::string path_;
    std::uint64_t textHash_ = 0;
    std::int64_t loadedAt_ = 0;
    std::vector<Line> lines_; // by line number
    std::vector<Function> functions_;
    std::unordered_map<std::uint64_t, std::size_t> functionAt_; // by first and last line
};

class CoverageStore
{
public:
    void start() { counting_ = true; }
    bool counting() const { return counting_; }
    // Back to the state before the first start(): nothing counted, no records (for tests).
    void reset()
    {
        counting_ = false;
        files_.clear();
    }

    // The counts a text of the file (as the application was given it) runs into: the same as
    // before for the same text, fresh ones for a new text, which replace the old.
    std::shared_ptr<FileCoverage> loaded(const std::string &path, std::string_view source,
                                         const std::vector<ChunkFunction> &functions);

    // Every file's record, as em_coverage.h describes them.
    std::string text() const;

private:
    bool counting_ = false;
    std::map<std::string, std::shared_ptr<FileCoverage>> files_;
};

// The library's one store, behind the coverage extension.
CoverageStore &coverageStore();

// 64-bit FNV-1a of the bytes.
std::uint64_t textHash(std::string_view bytes);

} // namespace emul

#endif // EMUL_COVERAGE_H
