// Lines for the log tests (the store and the widget): numbered lines of one length, what
// each costs the budget, and the marker line that counts the dropped ones.
#ifndef LOGLINES_H
#define LOGLINES_H

#include "logbudget.h"

#include <QByteArray>
#include <cstdint>
#include <string_view>

// "line 0000", "line 0001"...: lines of one length, each its own.
inline QByteArray numbered(int i)
{
    return "line " + QByteArray::number(i).rightJustified(4, '0');
}

// What a numbered line costs the budget: its bytes, CR LF and the index.
inline constexpr qint64 NumberedCost = 9 + 2 + LogBudget::LineIndexCost;

inline QByteArray markerFor(std::int64_t dropped)
{
    return "[" + QByteArray::number(dropped) +
           (dropped == 1 ? " earlier line dropped]" : " earlier lines dropped]");
}

// Appends to a LogStore or a TransmitLog, which take the line as a string_view.
template <typename Log>
void appendText(Log &log, const QByteArray &text)
{
    log.appendLine(std::string_view(text.constData(), text.size()));
}

#endif
