// Counts as an LCOV tracefile, the format of the lcov tools that genhtml, GitLab and
// Codecov-style uploaders read: per application file (SF, its path as the library got it) its
// functions (FN, FNDA, FNF, FNH) and its lines (DA, LF, LH).
#ifndef COVERAGETRACEFILE_H
#define COVERAGETRACEFILE_H

#include "coveragedata.h"

#include <QByteArray>
#include <QStringList>

// The tracefile of data under the test name (TN; letters, digits and '_' only, as lcov keeps
// them). A file whose path holds a line break cannot be named in one: it is left out, with a
// notice in *notices. A function's name loses what LCOV cannot hold (a comma, a control
// character).
QByteArray lcovTracefile(const CoverageData &data, const QByteArray &testName,
                         QStringList *notices);

#endif // COVERAGETRACEFILE_H
