/*
 * Decides tick by tick whether the terminal shows what was asked for, and words the outcome for
 * reports. TextMatcher::make vets a text or pattern once, and its matchers then judge the display
 * and port parts in ExpectationCheck::evaluate. Display, lamps and cursor are judged afresh at
 * each call, while progress on port lines is kept between calls, so a port line that matched
 * earlier still counts when the rest comes to hold. positionsAfterMatch is meant for after
 * evaluate has returned true, and stateReport prints the outcomes evaluate collected, followed by
 * the state.
 */
#include "expectation.h"

#include "displayrules.h"

#include <algorithm>
#include <mutex>
#include <re2/re2.h>
#include <string>
#include <unordered_map>

namespace
{

// How deep groups nest in a pattern: parentheses outside character classes, escapes and
// \Q...\E quotes.
int nestingOf(const QString &pattern)
{
    // One pass that skips what cannot open a group: (a(b)) gives 2, while \(, [(] and \Q((\E give
    // 0. Whether the pattern is valid is left to RE2.
    int depth = 0;
    int deepest = 0;
    bool inClass = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        // Escapes are handled before the class test because a backslash also hides a ] inside a
        // class: [\](] ends at its second ].
        if (c == u'\\') {
            if (i + 1 < pattern.size() && pattern[i + 1] == u'Q') {
                const qsizetype end = pattern.indexOf(QLatin1String("\\E"), i + 2);
                // end + 1 is the E of \E, and the loop's ++i steps past it. A quote left open runs
                // to the pattern's end.
                i = end < 0 ? pattern.size() : end + 1;
            } else {
                ++i;
            }
        } else if (inClass) {
            // A named class such as [[:alpha:]] has a ] of its own, which must not end the outer
            // class.
            if (c == u'[' && i + 1 < pattern.size() && pattern[i + 1] == u':') {
                const qsizetype end = pattern.indexOf(QLatin1String(":]"), i + 2);
                i = end < 0 ? pattern.size() : end + 1;
            } else if (c == u']') {
                inClass = false;
            }
        } else if (c == u'[') {
            inClass = true;
            // A ] first in the class (after a ^) is one of its characters.
            if (i + 1 < pattern.size() && pattern[i + 1] == u'^')
                ++i;
            if (i + 1 < pattern.size() && pattern[i + 1] == u']')
                ++i;
        } else if (c == u'(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == u')') {
            // Without the floor, groups after a stray ) would count too low: )(( would give 1
            // instead of 2.
            depth = std::max(0, depth - 1);
        }
    }
    return deepest;
}

// A pattern compiled once however many parts and requests use it at a time: the same
// pattern in many expectations costs one compiled matcher. The cache holds no pattern alive.
std::shared_ptr<const RE2> compiledPattern(const QByteArray &pattern)
{
    static std::mutex mutex;
    static std::unordered_map<std::string, std::weak_ptr<const RE2>> cache;
    static std::size_t pruneAt = 256;
    // Held through the compile, so threads asking for the same new pattern at once still share one
    // matcher.
    const std::lock_guard<std::mutex> lock(mutex);
    // A new pattern gets an empty entry here; empty or expired, lock() gives null and the pattern
    // is compiled. Nothing is erased before the entry has been filled, so the reference stays
    // valid.
    std::weak_ptr<const RE2> &entry = cache[pattern.toStdString()];
    if (std::shared_ptr<const RE2> shared = entry.lock())
        return shared;
    RE2::Options options;
    options.set_log_errors(false);
    // A pattern that does not fit this budget fails to compile, which make sees as ok() being
    // false.
    options.set_max_mem(PatternLimits::Memory);
    auto regex = std::make_shared<const RE2>(
        re2::StringPiece(pattern.constData(), static_cast<std::size_t>(pattern.size())), options);
    entry = regex;
    // Dead entries are swept only when the cache outgrows pruneAt, which then becomes twice what
    // survived, but at least 256: 257 entries with 200 alive set it to 400. This spares a sweep at
    // each compile.
    if (cache.size() > pruneAt) {
        std::erase_if(cache, [](const auto &item) { return item.second.expired(); });
        pruneAt = std::max<std::size_t>(256, 2 * cache.size());
    }
    return regex;
}

QString onOffText(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

} // namespace

// Length and nesting are checked before RE2 sees the pattern, so one beyond those limits is not
// compiled; the program size is known only afterwards. Equals and Contains take any text, the
// empty one included, and cannot fail. error may be null, and is left untouched on success.
std::optional<TextMatcher> TextMatcher::make(Kind kind, const QString &text, QString *error)
{
    TextMatcher matcher;
    matcher.m_kind = kind;
    matcher.m_text = text;
    if (kind != Matches)
        return matcher;
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (text.size() > PatternLimits::Length)
        return fail(QStringLiteral("%1 characters, more than the %2 a pattern may have")
                        .arg(text.size())
                        .arg(PatternLimits::Length));
    if (const int nesting = nestingOf(text); nesting > PatternLimits::Nesting)
        return fail(QStringLiteral("groups nested %1 deep, more than the %2 a pattern may have")
                        .arg(nesting)
                        .arg(PatternLimits::Nesting));
    std::shared_ptr<const RE2> regex = compiledPattern(text.toUtf8());
    if (!regex->ok()) {
        // RE2's message quotes the part it stopped at, which can be most of the pattern.
        QString why = QString::fromStdString(regex->error());
        if (why.size() > 100)
            why = why.left(100) + QStringLiteral("...");
        return fail(why);
    }
    // A short pattern can still be large: a{1000}b{1000}c{1000}d{1000} has 28 characters but needs
    // about 4000 instructions.
    if (regex->ProgramSize() > PatternLimits::Program)
        return fail(QStringLiteral("too costly to match: it compiles to %1 instructions, more "
                                   "than %2 (repetition counts multiply)")
                        .arg(regex->ProgramSize())
                        .arg(PatternLimits::Program));
    matcher.m_regex = std::move(regex);
    return matcher;
}

// The subject goes to RE2 as UTF-8, as the pattern did in make. The piece only points into the
// local byte array, which must live through the call. make returns a Matches matcher only with
// m_regex set; a default-made matcher is an Equals and needs none.
bool TextMatcher::test(const QString &subject) const
{
    switch (m_kind) {
    case Equals:
        return subject == m_text;
    case Contains:
        return subject.contains(m_text);
    case Matches: {
        const QByteArray text = subject.toUtf8();
        return RE2::PartialMatch(
            re2::StringPiece(text.constData(), static_cast<std::size_t>(text.size())), *m_regex);
    }
    }
    return false;
}

QString TextMatcher::describe() const
{
    // Indexed by Kind, so the order must follow the enum and a new kind needs its verb here.
    static const char *const verbs[] = {"equals", "contains", "matches"};
    return QStringLiteral("%1 %2").arg(QLatin1String(verbs[m_kind]), quotedText(m_text));
}

// m_progress has one entry per port part, at the same index as in m_expect.ports. The expectation
// is copied, so the caller's need not outlive the check.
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

bool ExpectationCheck::evaluate(const TerminalState &state, std::vector<PartOutcome> *parts,
                                QDeadlineTimer work, LinesPastWork past)
{
    // No failed part ends the evaluation early: later port parts must still get on with their
    // lines, and a report needs every part. An expectation without parts holds.
    bool all = true;
    // expected and seen are callables, run only when a report is wanted, so a plain check builds
    // no report texts.
    auto part = [&](bool holds, auto &&expected, auto &&seen) {
        all = all && holds;
        if (parts)
            parts->push_back({expected(), seen(), holds});
        return holds;
    };

    for (const DisplayPart &d : m_expect.display) {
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
    for (std::size_t i = 0; i < m_expect.ports.size(); ++i) {
        const PortPart &p = m_expect.ports[i];
        PortProgress &progress = m_progress[i];
        const PortHistory &history = state.port(p.port);
        const qint64 from = std::max(m_from[p.port], history.first());
        // Each line is tested once: lines do not change, and a long line can cost a regular
        // expression some time. Tested until the work time is up (at least one line), the
        // rest in the next call.
        if (progress.matchedAt < 0) {
            qint64 line = std::max(progress.checkedTo, from);
            const bool none = past == LinesPastWork::None && work.hasExpired();
            while (!none && line < history.end() && progress.matchedAt < 0) {
                if (p.matcher.test(history.at(line)))
                    progress.matchedAt = line;
                ++line;
                if (work.hasExpired())
                    break;
            }
            progress.checkedTo = line;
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
                const qint64 fresh = history.end() - from;
                if (fresh <= 0)
                    return QStringLiteral("no new line");
                // At most three, and no more than came since from, so an older line is not shown
                // as new.
                QStringList shown;
                for (const QString &line : history.last(std::min<qint64>(fresh, 3)))
                    shown << quotedText(line);
                // With from 10, end() 30 and checkedTo 18, fresh is 20 and unchecked 12: "20 new
                // lines, none of those checked does (12 not checked in time)". With nothing left
                // unchecked it reads "none does".
                const qint64 unchecked =
                    std::min(fresh, history.end() - std::max(progress.checkedTo, from));
                // The port lines go in last, since a further arg would take a %1 within them for a
                // place to fill.
                return QStringLiteral("%1 new line%2, none %3; the last: %4")
                    .arg(fresh)
                    .arg(fresh == 1 ? "" : "s")
                    .arg(unchecked > 0
                             ? QStringLiteral("of those checked does (%1 not checked in time)")
                                   .arg(unchecked)
                             : QStringLiteral("does"))
                    .arg(shown.join(QStringLiteral(", ")));
            });
    }
    if (m_expect.cursor) {
        const CursorPart &c = *m_expect.cursor;
        // An unset field accepts anything. c.shown says whether visibility was asked for and
        // *c.shown which one, so a wanted false means hidden, not unset.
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

QString escapedText(const QString &text, Backslash backslash)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // The escaped range ends at 0x9f, so two digits suffice: a tab becomes \x09. Surrogate
        // halves pass through in order, which keeps their character whole.
        const char16_t u = c.unicode();
        // C0, DEL and C1: what a terminal could take as part of a control sequence.
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else if (c == u'\\' && backslash == Backslash::Escaped)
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

QString durationText(Milliseconds duration)
{
    const auto ms = duration.count();
    // Whole seconds come first, so 2000 gives 2s and 0 gives 0s; 1500 falls through to 1.5s and
    // 250 to 250ms.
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

QString stateReport(const std::vector<PartOutcome> &parts, const TerminalState &state)
{
    QString out;
    for (const PartOutcome &part : parts) {
        // One arg call fills both places, because a second call would also replace a %1 inside the
        // expected text.
        out += QStringLiteral("  expected: %1%2\n")
                   .arg(part.expected, part.holds ? QStringLiteral("  (holds)") : QString());
        out += QStringLiteral("  seen:     %1\n").arg(part.seen);
    }
    out += QStringLiteral("  display:\n");
    // The negative width pads on the right to 20 columns, so that the closing bars line up.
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
