/*
 * Parses, writes and merges the line-based coverage text. fromLibraryText() goes through the text
 * once, with file pointing at the entry being filled between a "file" record and its "end"; a
 * record out of place gives up the whole text with the number of its line. libraryText() writes
 * the form the parser reads, and merge() joins sets of counts from several processes. Counts are
 * summed through addTo(), which stops at the largest value.
 */
#include "coveragedata.h"

#include <QList>
#include <algorithm>
#include <limits>

namespace
{

// '%' and two hexadecimal digits stand for a byte; nullopt for a '%' without them.
std::optional<QByteArray> unescaped(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        bool ok = false;
        // Two characters must follow the '%': "%41" gives 'A' and i skips both digits, while "%4"
        // at the end leaves ok false and the text is refused.
        const int byte = i + 2 < text.size() ? text.sliced(i + 1, 2).toInt(&ok, 16) : 0;
        if (!ok)
            return std::nullopt;
        out += static_cast<char>(byte);
        i += 2;
    }
    return out;
}

// The reverse of unescaped(): a line feed in a path becomes "%0A" and so cannot end its record.
// Spaces stay as they are, since a path or name is the last field of its line.
QByteArray escaped(const QByteArray &text)
{
    QByteArray out;
    for (const char c : text) {
        // Unsigned, as a byte of 0x80 or more could otherwise be negative and pass for one below
        // 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '%' || byte < 0x20 || byte == 0x7F)
            out += '%' + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        else
            out += c;
    }
    return out;
}

std::optional<std::uint64_t> count(QByteArrayView text)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    return ok ? std::optional<std::uint64_t>(value) : std::nullopt;
}

// Counts add up to the largest count at most, never round.
void addTo(std::uint64_t &sum, std::uint64_t more)
{
    constexpr std::uint64_t Most = std::numeric_limits<std::uint64_t>::max();
    // Compared by subtraction, because sum + more could wrap: with sum 2 below the largest count
    // and more 5, 5 > 2 gives the largest count.
    sum = more > Most - sum ? Most : sum + more;
}

std::optional<int> lineNumber(QByteArrayView text, int least)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value >= least ? std::optional<int>(value) : std::nullopt;
}

} // namespace

std::optional<CoverageData> CoverageData::fromLibraryText(QByteArrayView text, QString *error)
{
    CoverageData data;
    if (text.size() > MaxTextBytes) {
        *error = QStringLiteral("the counts are larger than %1 MiB").arg(MaxTextBytes >> 20);
        return std::nullopt;
    }
    FileCoverage *file = nullptr;
    QByteArray path;
    int number = 0;
    auto bad = [&](const char *what) {
        *error = QStringLiteral("line %1 of the counts: %2").arg(number).arg(QLatin1String(what));
        return std::nullopt;
    };
    qsizetype at = 0;
    while (at < text.size()) {
        ++number;
        qsizetype end = text.indexOf('\n', at);
        // A text cut off within a line is refused here; one cut off between the lines of a file is
        // refused after the loop, where file is still set.
        if (end < 0)
            return bad("no line feed at the end");
        const QByteArrayView line = text.sliced(at, end - at);
        at = end + 1;
        const qsizetype space = line.indexOf(' ');
        const QByteArrayView kind = space < 0 ? line : line.first(space);
        const QByteArrayView rest = space < 0 ? QByteArrayView() : line.sliced(space + 1);
        if (kind == "file") {
            if (file != nullptr)
                return bad("a file before the end of the one before");
            const std::optional<QByteArray> name = unescaped(rest);
            if (!name || name->isEmpty())
                return bad("a file without a path");
            path = *name;
            // The pointer stays valid while other paths are added, as a std::map does not move its
            // elements. A path that comes twice starts again from empty counts.
            file = &data.m_files[path];
            *file = FileCoverage();
            continue;
        }
        if (file == nullptr)
            return bad("a record outside a file");
        const QList<QByteArray> fields = rest.toByteArray().split(' ');
        if (kind == "text") {
            const std::optional<std::uint64_t> loaded =
                fields.size() == 2 ? count(fields[1]) : std::nullopt;
            // The time is read as unsigned and must fit the signed loadedAt.
            if (!loaded || fields[0].size() != 16 || *loaded > std::uint64_t(INT64_MAX))
                return bad("a text without its hash and time");
            file->textHash = fields[0];
            file->loadedAt = static_cast<std::int64_t>(*loaded);
        } else if (kind == "function") {
            if (fields.size() < 4)
                return bad("a function without its lines, count and name");
            const std::optional<int> first = lineNumber(fields[0], 0);
            const std::optional<int> last = lineNumber(fields[1], 0);
            const std::optional<std::uint64_t> entered = count(fields[2]);
            // A name may hold spaces, so it is cut from rest and not taken from fields: in "3 9 12
            // a b" the numbers take 4 bytes and the spaces after them 3, so the name starts at
            // byte 7 and is "a b".
            const qsizetype nameAt = fields[0].size() + fields[1].size() + fields[2].size() + 3;
            const std::optional<QByteArray> name = unescaped(rest.sliced(nameAt));
            if (!first || !last || !entered || !name || name->isEmpty())
                return bad("a function without its lines, count and name");
            FileCoverage::Function &f = file->functions[*name];
            f.first = *first;
            f.last = *last;
            addTo(f.count, *entered);
        } else if (kind == "line") {
            const std::optional<int> line =
                fields.size() == 2 ? lineNumber(fields[0], 1) : std::nullopt;
            const std::optional<std::uint64_t> ran =
                fields.size() == 2 ? count(fields[1]) : std::nullopt;
            if (!line || !ran)
                return bad("a line without its number and count");
            addTo(file->lines[*line], *ran);
        } else if (kind == "end" && rest.isEmpty()) {
            file = nullptr;
        } else {
            return bad("an unknown record");
        }
    }
    if (file != nullptr)
        return bad("a file without its end");
    return data;
}

// Each file's records stand between its "file" and "end", as the parser needs. The maps give
// paths, names and lines in sorted order, so equal data gives equal text.
QByteArray CoverageData::libraryText() const
{
    QByteArray out;
    for (const auto &[path, file] : m_files) {
        out += "file " + escaped(path) + '\n';
        out += "text " + file.textHash + ' ' + QByteArray::number(file.loadedAt) + '\n';
        for (const auto &[name, f] : file.functions)
            out += "function " + QByteArray::number(f.first) + ' ' + QByteArray::number(f.last) +
                   ' ' + QByteArray::number(qulonglong(f.count)) + ' ' + escaped(name) + '\n';
        for (const auto &[line, ran] : file.lines)
            out += "line " + QByteArray::number(line) + ' ' + QByteArray::number(qulonglong(ran)) +
                   '\n';
        out += "end\n";
    }
    return out;
}

void CoverageData::merge(const CoverageData &other)
{
    for (const auto &[path, theirs] : other.m_files) {
        const auto found = m_files.find(path);
        if (found == m_files.end()) {
            m_files.emplace(path, theirs);
            continue;
        }
        FileCoverage &mine = found->second;
        // Line numbers of different texts do not match, so counts are summed only under equal
        // hashes. When both texts have the same time, the greater hash wins, so the choice does
        // not depend on which side is merged into the other.
        if (mine.textHash != theirs.textHash) {
            // Another text of the file: the later one, whole.
            if (std::pair(theirs.loadedAt, theirs.textHash) >
                std::pair(mine.loadedAt, mine.textHash))
                mine = theirs;
            continue;
        }
        mine.loadedAt = std::min(mine.loadedAt, theirs.loadedAt);
        for (const auto &[name, f] : theirs.functions) {
            FileCoverage::Function &into = mine.functions[name];
            into.first = f.first;
            into.last = f.last;
            addTo(into.count, f.count);
        }
        // Lines with count 0 are entered too, so a line that never ran stays known.
        for (const auto &[line, ran] : theirs.lines)
            addTo(mine.lines[line], ran);
    }
}
