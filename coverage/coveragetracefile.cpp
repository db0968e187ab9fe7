/*
 * Builds the tracefile as one string in a single pass over the data's files, a record for each
 * from TN to end_of_record. In a record the functions come first, their places (FN) and then their
 * counts (FNDA), and after them the lines, each group closed by its totals.
 */
#include "coveragetracefile.h"

#include <set>
#include <utility>

namespace
{

// A comma separates an LCOV line's fields and a line break ends it, so either inside a name would
// spoil the record: "f(a,b)" becomes "f(a;b)". The cast keeps UTF-8 bytes from 0x80 up, which a
// signed char would make negative and so less than 0x20.
QByteArray lcovName(const QByteArray &name)
{
    QByteArray out = name;
    for (char &c : out) {
        if (c == ',')
            c = ';';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    return out;
}

} // namespace

QByteArray lcovTracefile(const CoverageData &data, const QByteArray &testName, QStringList *notices)
{
    QByteArray out;
    for (const auto &[path, file] : data.files()) {
        if (path.contains('\n') || path.contains('\r')) {
            notices->append(QStringLiteral("coverage: %1 is left out of the tracefile: its path "
                                           "holds a line break")
                                .arg(QString::fromLocal8Bit(path).replace(u'\n', u' ')));
            continue;
        }
        out += "TN:" + testName + "\nSF:" + path + '\n';
        // Functions by the line they begin on; the main chunk on the file's first line.
        std::set<std::pair<int, QByteArray>> functions;
        int hit = 0;
        // The set sorts by line, then by name; a first below 1 is raised to 1.
        for (const auto &[name, f] : file.functions)
            functions.emplace(std::max(f.first, 1), lcovName(name));
        for (const auto &[line, name] : functions)
            out += "FN:" + QByteArray::number(line) + ',' + name + '\n';
        for (const auto &[name, f] : file.functions) {
            out += "FNDA:" + QByteArray::number(qulonglong(f.count)) + ',' + lcovName(name) + '\n';
            hit += f.count > 0 ? 1 : 0;
        }
        out += "FNF:" + QByteArray::number(qsizetype(file.functions.size())) +
               "\nFNH:" + QByteArray::number(hit) + '\n';
        int linesHit = 0;
        // A line that did not run still gets its DA: two lines with counts 2 and 0 give LF:2 and
        // LH:1.
        for (const auto &[line, ran] : file.lines) {
            out +=
                "DA:" + QByteArray::number(line) + ',' + QByteArray::number(qulonglong(ran)) + '\n';
            linesHit += ran > 0 ? 1 : 0;
        }
        out += "LF:" + QByteArray::number(qsizetype(file.lines.size())) +
               "\nLH:" + QByteArray::number(linesHit) + "\nend_of_record\n";
    }
    return out;
}
