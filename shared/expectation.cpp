/*
 * Compares the terminal's state with what is expected of it and words the result for reports. An
 * ExpectationCheck can be evaluated again and again as the state changes: display, lamps and
 * cursor are judged afresh on each call, while m_progress remembers how far each port part has
 * searched and what it found. After a match, positionsAfterMatch() gives the port positions from
 * which a following check can start. TextMatcher does the text comparisons, and the text helpers
 * serve both the part descriptions and stateReport().
 */
#include "expectation.h"

#include "displayrules.h"

#include <algorithm>

namespace
{

std::regex_constants::syntax_option_type regexOptions()
{
    auto options = std::regex::ECMAScript;
#ifdef __GLIBCXX__
    // The breadth-first matcher: time linear in the text and no recursion per character,
    // whatever the pattern, where the default one can recurse once per character of a long
    // port line and take exponential time. It refuses back-references.
    options |= std::regex_constants::__polynomial;
#endif
    return options;
}

QString onOffText(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

} // namespace

// Only a Matches pattern can fail here: the result is then nullopt, with the reason in error
// unless that is null.
std::optional<TextMatcher> TextMatcher::make(Kind kind, const QString &text, QString *error)
{
    TextMatcher matcher;
    matcher.m_kind = kind;
    matcher.m_text = text;
    // The group around the pattern keeps alternatives together: without it, a|b would mean
    // anything and then a, or b and then anything. Compiling the pattern alone also rejects a text
    // such as a)(b, which the added brackets would turn into a valid pattern.
    if (kind == Matches) {
        try {
            // Compiled alone first, so that a bad pattern is reported as written.
            std::wregex alone(text.toStdWString(), regexOptions());
            // Searching is matching the whole text with anything around the pattern: one
            // pass over the text. ^ and $ still stand for the text's start and end.
            matcher.m_regex = std::make_shared<const std::wregex>(
                L"[\\s\\S]*(?:" + text.toStdWString() + L")[\\s\\S]*", regexOptions());
        } catch (const std::regex_error &e) {
            if (error)
                *error = QString::fromLocal8Bit(e.what());
            return std::nullopt;
        }
    }
    return matcher;
}

bool TextMatcher::test(const QString &subject) const
{
    switch (m_kind) {
    case Equals:
        return subject == m_text;
    case Contains:
        return subject.contains(m_text);
    case Matches:
        // regex_match has to cover the whole subject; the [\s\S]* at both ends of the compiled
        // pattern makes that a search, across line breaks too.
        return std::regex_match(subject.toStdWString(), *m_regex);
    }
    return false;
}

QString TextMatcher::describe() const
{
    // Indexed by m_kind, so the words must stand in the order of Kind's values.
    static const char *const verbs[] = {"equals", "contains", "matches"};
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(verbs[m_kind]), m_text);
}

ExpectationCheck::ExpectationCheck(const Expectation &expect, const PortPositions &from)
    : m_expect(expect), m_from(from), m_progress(expect.ports.size())
{
}

PortPositions ExpectationCheck::positionsAfterMatch() const
{
    PortPositions after = m_from;
    for (std::size_t i = 0; i < m_expect.ports.size(); ++i)
        if (m_progress[i].matchedAt >= 0)
            after[m_expect.ports[i].port] =
                std::max(after[m_expect.ports[i].port], m_progress[i].matchedAt + 1);
    return after;
}

// True when every part holds, and so also when there are none. A part that fails does not end the
// evaluation: the later parts are still reported, and the port parts still advance their search.
bool ExpectationCheck::evaluate(const TerminalState &state, std::vector<PartOutcome> *parts)
{
    bool all = true;
    // expected and seen are functions, so that their texts are built only when the caller asked
    // for parts.
    auto part = [&](bool holds, auto &&expected, auto &&seen) {
        all = all && holds;
        if (parts)
            parts->push_back({expected(), seen(), holds});
        return holds;
    };

    for (const DisplayPart &d : m_expect.display) {
        // A negative line number stands for any display line; the first one that matches is
        // reported.
        if (d.line >= 0) {
            const QString &line = state.line(d.line);
            part(
                d.matcher.test(line),
                [&] {
                    return QStringLiteral("display line %1 %2")
                        .arg(d.line)
                        .arg(d.matcher.describe());
                },
                [&] { return quotedText(line); });
        } else {
            int found = -1;
            for (int i = 0; i < DisplayLineCount && found < 0; ++i)
                if (d.matcher.test(state.line(i)))
                    found = i;
            part(
                found >= 0,
                [&] { return QStringLiteral("a display line %1").arg(d.matcher.describe()); },
                [&] {
                    return found >= 0 ? QStringLiteral("line %1").arg(found)
                                      : QStringLiteral("no line does");
                });
        }
    }
    for (const LampPart &l : m_expect.lamps) {
        const bool on = state.lampOn(l.lamp);
        part(
            on == l.on,
            [&] {
                return QStringLiteral("lamp %1 %2")
                    .arg(QLatin1String(Lamps[l.lamp].name), onOffText(l.on));
            },
            [&] { return onOffText(on); });
    }
    // Port lines are events, not a state: a part holds from its first matching line on, whatever
    // lines follow. m_progress has the same order as the port parts, so one index serves both.
    for (std::size_t i = 0; i < m_expect.ports.size(); ++i) {
        const PortPart &p = m_expect.ports[i];
        PortProgress &progress = m_progress[i];
        const PortHistory &history = state.port(p.port);
        // The search cannot begin before the history does: with a start position of 2 and first()
        // at 5, it begins at 5.
        const qint64 from = std::max(m_from[p.port], history.first());
        // Each line is tested once: lines do not change, and a long line can cost a regular
        // expression some time.
        if (progress.matchedAt < 0) {
            for (qint64 line = std::max(progress.checkedTo, from);
                 line < history.end() && progress.matchedAt < 0; ++line)
                if (p.matcher.test(history.at(line)))
                    progress.matchedAt = line;
            progress.checkedTo = history.end();
        }
        part(
            progress.matchedAt >= 0,
            [&] {
                return QStringLiteral("a new %1 line %2")
                    .arg(portKey(p.port), p.matcher.describe());
            },
            [&] {
                if (progress.matchedAt >= 0)
                    return quotedText(history.at(progress.matchedAt));
                // Counted from the start position, not from checkedTo, so lines tested by earlier
                // calls are included. Five new lines are reported as 5, with the last three
                // quoted.
                const qint64 fresh = history.end() - from;
                if (fresh <= 0)
                    return QStringLiteral("no new line");
                QStringList shown;
                for (const QString &line : history.last(std::min<qint64>(fresh, 3)))
                    shown << quotedText(line);
                return QStringLiteral("%1 new line%2, none does; the last: %3")
                    .arg(fresh)
                    .arg(fresh == 1 ? "" : "s")
                    .arg(shown.join(QStringLiteral(", ")));
            });
    }
    if (m_expect.cursor) {
        const CursorPart &c = *m_expect.cursor;
        // A field that is not set puts no condition on the cursor.
        const bool holds = (!c.row || *c.row == state.row()) &&
                           (!c.column || *c.column == state.column()) &&
                           (!c.shown || *c.shown == state.cursorShown());
        part(
            holds,
            [&] {
                QStringList what;
                if (c.row)
                    what << QStringLiteral("row %1").arg(*c.row);
                if (c.column)
                    what << QStringLiteral("column %1").arg(*c.column);
                if (c.shown)
                    what << (*c.shown ? QStringLiteral("shown") : QStringLiteral("hidden"));
                return QStringLiteral("cursor ") + what.join(QStringLiteral(", "));
            },
            [&] { return cursorText(state); });
    }
    return all;
}

// Makes control characters visible: a tab becomes \x09. A backslash is doubled, so that a text
// which really contains the characters \x09 comes out differently.
QString escapedText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else if (c == u'\\')
            out += QStringLiteral("\\\\");
        else
            out += c;
    }
    return out;
}

QString quotedText(const QString &text)
{
    return QLatin1Char('"') + escapedText(text) + QLatin1Char('"');
}

// 2000 gives 2s, 1500 gives 1.5s and 250 gives 250ms. Zero counts as whole seconds and gives 0s.
QString durationText(Milliseconds duration)
{
    const auto ms = duration.count();
    if (ms % 1000 == 0)
        return QStringLiteral("%1s").arg(ms / 1000);
    if (ms > 1000)
        return QStringLiteral("%1s").arg(static_cast<double>(ms) / 1000.0);
    return QStringLiteral("%1ms").arg(ms);
}

QString cursorText(const TerminalState &state)
{
    QString text =
        QStringLiteral("row %1, column %2, %3")
            .arg(state.row())
            .arg(state.column())
            .arg(state.cursorShown() ? QStringLiteral("shown") : QStringLiteral("hidden"));
    if (!state.cursorInside())
        text += QStringLiteral(" (outside the display)");
    return text;
}

// Lists each part with what was seen, marking those that hold, and then the whole state, so that a
// failure can be understood without running again.
QString stateReport(const std::vector<PartOutcome> &parts, const TerminalState &state)
{
    QString out;
    for (const PartOutcome &part : parts) {
        out += QStringLiteral("  expected: %1%2\n")
                   .arg(part.expected, part.holds ? QStringLiteral("  (holds)") : QString());
        out += QStringLiteral("  seen:     %1\n").arg(part.seen);
    }
    out += QStringLiteral("  display:\n");
    // The negative width pads each line on the right, so that the closing bars line up and a short
    // line keeps its place in the frame.
    for (int i = 0; i < DisplayLineCount; ++i)
        out += QStringLiteral("    |%1|\n").arg(state.line(i), -DisplayColumns);
    out += QStringLiteral("  cursor:   %1\n").arg(cursorText(state));
    QStringList lamps;
    for (int i = 0; i < LampCount; ++i)
        lamps << QStringLiteral("%1 %2").arg(QLatin1String(Lamps[i].name),
                                             onOffText(state.lampOn(i)));
    out += QStringLiteral("  lamps:    %1\n").arg(lamps.join(QStringLiteral(", ")));
    for (int port = 0; port < PortCount; ++port) {
        const PortHistory &history = state.port(port);
        // At most ten lines are listed, while the heading gives the full count from end(), so that
        // a shortened list can be recognised.
        const QStringList last = history.last(10);
        if (history.end() == 0) {
            out += QStringLiteral("  %1: no lines\n").arg(portKey(port));
            continue;
        }
        out += QStringLiteral("  %1, the last %2 of %3 lines%4:\n")
                   .arg(portKey(port))
                   .arg(last.size())
                   .arg(history.end())
                   .arg(history.dropped() ? QStringLiteral(" (%1 unmatched lines were dropped)")
                                                .arg(history.dropped())
                                          : QString());
        for (const QString &text : last)
            out += QStringLiteral("    %1\n").arg(escapedText(text));
    }
    return out;
}
