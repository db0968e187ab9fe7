/*
 * Counts how often the lines and functions of application texts run, and writes the counts as text
 * records. A FileCoverage builds its line table and function list once, from the functions it is
 * given; after that a run only raises counters in them. CoverageStore keeps one record per path
 * and hands it out shared, so a holder of a replaced record can count on without touching the new
 * one.
 */
#include "coverage.h"

#include "luafunctionnames.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace emul
{
namespace
{

// Packs both lines into one map key, the first in the upper half: 3 and 10 give
// 0x000000030000000A. Going through 32 unsigned bits keeps a negative last line from spilling into
// the upper half.
std::uint64_t functionKey(int first, int last)
{
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(first)) << 32) |
           static_cast<std::uint32_t>(last);
}

// Escapes the percent sign too, so that the text can be restored: a newline becomes %0A, a percent
// sign %25. Blanks stay, which works because the path and the function name each end their line.
void appendEscaped(std::string &out, std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '%' || byte < 0x20 || byte == 0x7F) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
}

} // namespace

std::uint64_t textHash(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        // Without the cast a byte from 0x80 up could be sign-extended and change the upper bits as
        // well.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

FileCoverage::FileCoverage(std::string path, std::string_view source,
                           const std::vector<ChunkFunction> &functions)
    : path_(std::move(path)), textHash_(emul::textHash(source)),
      // A real moment, for telling which of two texts came later when programs merge
      // records; never the terminal's clock, which tests and virtual time move.
      loadedAt_(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count())
{
    int highest = 0;
    for (const ChunkFunction &f : functions)
        for (const int line : f.lines)
            highest = std::max(highest, line);
    // One entry more than the highest line, so that a line number is its own index; entry 0 is
    // never executable.
    lines_.resize(static_cast<std::size_t>(highest) + 1);
    for (const ChunkFunction &f : functions)
        for (const int line : f.lines)
            if (line > 0)
                lines_[static_cast<std::size_t>(line)].executable = true;

    std::vector<FunctionLines> distinct;
    // Functions sharing both lines, such as two closures written on one line, get one entry and
    // one common count.
    for (const ChunkFunction &f : functions)
        if (functionAt_.emplace(functionKey(f.firstLine, f.lastLine), distinct.size()).second)
            distinct.push_back({f.firstLine, f.lastLine});
    const std::vector<std::string> names = functionNames(source, distinct);
    // Keeps the order of distinct, because functionAt_ holds indexes into it.
    for (std::size_t i = 0; i < distinct.size(); ++i)
        functions_.push_back({distinct[i].first, distinct[i].last, names[i], 0});
}

void FileCoverage::functionEntered(int first, int last)
{
    const auto found = functionAt_.find(functionKey(first, last));
    if (found != functionAt_.end())
        ++functions_[found->second].entered;
}

void FileCoverage::appendText(std::string &out) const
{
    out += "file ";
    appendEscaped(out, path_);
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(textHash_));
    out += "\ntext " + std::string(hash) + " " + std::to_string(loadedAt_) + "\n";
    // Sorts pointers, since reordering functions_ itself would break the indexes in functionAt_.
    std::vector<const Function *> sorted;
    for (const Function &f : functions_)
        sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](const Function *a, const Function *b) {
        return std::pair(a->first, a->last) < std::pair(b->first, b->last);
    });
    for (const Function *f : sorted) {
        out += "function " + std::to_string(f->first) + " " + std::to_string(f->last) + " " +
               std::to_string(f->entered) + " ";
        appendEscaped(out, f->name);
        out += "\n";
    }
    // Executable lines that never ran are written too, with count 0.
    for (std::size_t line = 1; line < lines_.size(); ++line)
        if (lines_[line].executable)
            out += "line " + std::to_string(line) + " " + std::to_string(lines_[line].count) + "\n";
    out += "end\n";
}

std::shared_ptr<FileCoverage> CoverageStore::loaded(const std::string &path,
                                                    std::string_view source,
                                                    const std::vector<ChunkFunction> &functions)
{
    std::shared_ptr<FileCoverage> &file = files_[path];
    // The hash decides, so starting the same text again adds to its earlier counts.
    if (!file || file->textHash() != emul::textHash(source))
        file = std::make_shared<FileCoverage>(path, source, functions);
    return file;
}

std::string CoverageStore::text() const
{
    std::string out;
    for (const auto &[path, file] : files_)
        file->appendText(out);
    return out;
}

CoverageStore &coverageStore()
{
    static CoverageStore store;
    return store;
}

} // namespace emul
