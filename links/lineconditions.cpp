/*
 * Turns the NAME=VALUE items of a line's conditions into a LineConditions and writes one back as
 * items. One table of names drives lookup, messages and output order, while small readers check a
 * value's form with a regular expression and its range afterwards. Parsing works on a copy of the
 * base and returns it only after the last item is accepted, so a refused item changes nothing.
 * Writing leaves out defaults and uses spellings that the parser accepts.
 */
#include "lineconditions.h"

#include <QRegularExpression>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace
{

// What a condition applies to: each direction, or the link as a whole.
enum class Scope { Direction, Link };

struct Condition {
    const char *name;
    Scope scope;
    const char *expected; // what the value must be, for messages
};

// The row order is the order of names in messages and of items in written text. A new direction
// row also needs a branch in setDirection, or its values are refused, and one in directionValue,
// or it is left out of the written items. parseLineConditions reads a link name other than seed as
// hangup-at.
constexpr std::array<Condition, 11> Conditions{{
    {"baud", Scope::Direction, "a whole number of bits per second from 1 to 4000000"},
    {"frame", Scope::Direction,
     "data bits 5-8, parity N, E, O, M or S and stop bits 1, 1.5 or 2, such as 8N1 or 7E1"},
    {"delay", Scope::Direction, "a duration from 0 to 60s, such as 50ms"},
    {"jitter", Scope::Direction, "a duration from 0 to 60s, such as 10ms"},
    {"slice", Scope::Direction, "a number of bytes from 1 to 65536"},
    {"gap", Scope::Direction, "a duration from 1ms to 60s"},
    {"loss", Scope::Direction, "a probability from 0 to 1, such as 0.001"},
    {"damage", Scope::Direction, "a probability from 0 to 1, such as 0.001"},
    {"hangup-after", Scope::Direction, "a number of bytes from 1 to 10^15"},
    {"hangup-at", Scope::Link, "a duration from 0 to a day, such as 5s"},
    {"seed", Scope::Link, "a whole number from 0 to 18446744073709551615"},
}};

const Condition *findCondition(const QString &name)
{
    for (const Condition &c : Conditions)
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

// Both bounds are inclusive. The pattern comes first because toLongLong alone would take a sign,
// as in +5; ok then catches 19-digit numbers beyond 64 bits.
std::optional<std::int64_t> wholeNumber(const QString &text, std::int64_t low, std::int64_t high)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,19}$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

// A duration as scenario files write one (250ms, 1.5s, 2m), rounded to the millisecond; a
// bare 0 too.
std::optional<std::int64_t> milliseconds(const QString &text, std::int64_t low, std::int64_t high)
{
    static const QRegularExpression form(
        QStringLiteral("^([0-9]{1,12}(?:\\.[0-9]{1,9})?)(ms|s|m)$"));
    std::int64_t ms = 0;
    if (text != QLatin1String("0")) {
        const QRegularExpressionMatch m = form.match(text);
        if (!m.hasMatch())
            return std::nullopt;
        const QString unit = m.captured(2);
        const double scale = unit == QLatin1String("m")   ? 60000
                             : unit == QLatin1String("s") ? 1000
                                                          : 1;
        // Rounding comes before the range check: 1.5s gives 1500, 0.5ms gives 1 and 0.4ms gives 0,
        // which gap's lower bound of 1 then refuses. With at most 12 digits before the point, even
        // minutes stay near 6 * 10^16 and fit in 64 bits.
        ms = std::llround(m.captured(1).toDouble() * scale);
    }
    if (ms < low || ms > high)
        return std::nullopt;
    return ms;
}

std::optional<double> probability(const QString &text)
{
    static const QRegularExpression number(
        QStringLiteral("^(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][-+]?[0-9]{1,3})?$"));
    if (!number.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double p = text.toDouble(&ok);
    if (!ok || !(p >= 0) || p > 1)
        return std::nullopt;
    return p;
}

// Either case is read, but parity is stored in upper case because halfBits and the equality
// operator compare the raw character. For 7e1 the result is 7, 'E' and 2 stop halves, so a byte
// takes 2 * (1 + 7 + 1) + 2 = 20 half bits.
std::optional<LineFrame> frame(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^([5-8])([NEOMS])(1|1\\.5|2)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    LineFrame f;
    f.dataBits = m.captured(1).toInt();
    f.parity = m.captured(2).toUpper().at(0).toLatin1();
    const QString stop = m.captured(3);
    f.stopHalves = stop == QLatin1String("1") ? 2 : stop == QLatin1String("2") ? 4 : 3;
    return f;
}

// Sets one direction's condition from its text; false when the value is not one.
bool setDirection(LineDirectionConditions &d, const QString &name, const QString &value)
{
    // Leaves the field alone when the value was refused. The cast loses nothing, since the upper
    // limits used below all fit in 32 bits.
    const auto set32 = [](std::int32_t &field, std::optional<std::int64_t> v) {
        if (v)
            field = static_cast<std::int32_t>(*v);
        return v.has_value();
    };
    if (name == QLatin1String("baud"))
        return set32(d.baud, wholeNumber(value, 1, MaxBaud));
    if (name == QLatin1String("frame")) {
        const std::optional<LineFrame> f = frame(value);
        if (f)
            d.frame = *f;
        return f.has_value();
    }
    if (name == QLatin1String("delay"))
        return set32(d.delayMs, milliseconds(value, 0, MaxLineDelayMs));
    if (name == QLatin1String("jitter"))
        return set32(d.jitterMs, milliseconds(value, 0, MaxLineDelayMs));
    if (name == QLatin1String("slice"))
        return set32(d.slice, wholeNumber(value, 1, MaxSlice));
    if (name == QLatin1String("gap"))
        return set32(d.gapMs, milliseconds(value, 1, MaxLineDelayMs));
    if (name == QLatin1String("loss") || name == QLatin1String("damage")) {
        const std::optional<double> p = probability(value);
        if (p)
            (name == QLatin1String("loss") ? d.loss : d.damage) = *p;
        return p.has_value();
    }
    if (name == QLatin1String("hangup-after")) {
        const std::optional<std::int64_t> n = wholeNumber(value, 1, MaxHangupAfter);
        if (n)
            d.hangupAfter = *n;
        return n.has_value();
    }
    return false;
}

// Seeds use the full unsigned 64-bit range, which wholeNumber's signed result can't hold. Twenty
// digits can exceed even that; ok is then false.
std::optional<std::uint64_t> seedValue(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,20}$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// to_chars writes the shortest digits that read back as the same double, with a point whatever the
// locale. A small value may come out as 1e-04, which probability accepts. At most 24 characters
// are needed, so the buffer can't run out.
QString probabilityText(double p)
{
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), p);
    return QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
}

QString msText(std::int64_t ms)
{
    return QString::number(ms) + QStringLiteral("ms");
}

// One direction's value of a condition as its text; empty at the default.
QString directionValue(const LineDirectionConditions &d, const char *name)
{
    // Comparing with a default-constructed object keeps the defaults in one place, the struct
    // itself. A gap of 1 is therefore not written, even beside a slice.
    const LineDirectionConditions none;
    const QLatin1String n(name);
    if (n == QLatin1String("baud"))
        return d.baud == none.baud ? QString() : QString::number(d.baud);
    if (n == QLatin1String("frame"))
        return d.frame == none.frame ? QString() : d.frame.text();
    if (n == QLatin1String("delay"))
        return d.delayMs == none.delayMs ? QString() : msText(d.delayMs);
    if (n == QLatin1String("jitter"))
        return d.jitterMs == none.jitterMs ? QString() : msText(d.jitterMs);
    if (n == QLatin1String("slice"))
        return d.slice == none.slice ? QString() : QString::number(d.slice);
    if (n == QLatin1String("gap"))
        return d.gapMs == none.gapMs ? QString() : msText(d.gapMs);
    if (n == QLatin1String("loss"))
        return d.loss == none.loss ? QString() : probabilityText(d.loss);
    if (n == QLatin1String("damage"))
        return d.damage == none.damage ? QString() : probabilityText(d.damage);
    if (n == QLatin1String("hangup-after"))
        return d.hangupAfter == none.hangupAfter ? QString() : QString::number(d.hangupAfter);
    return {};
}

} // namespace

QString LineFrame::text() const
{
    const QString stop = stopHalves == 2   ? QStringLiteral("1")
                         : stopHalves == 3 ? QStringLiteral("1.5")
                                           : QStringLiteral("2");
    return QString::number(dataBits) + QLatin1Char(parity) + stop;
}

QStringList lineConditionNames()
{
    QStringList names;
    for (const Condition &c : Conditions)
        names << QLatin1String(c.name);
    return names;
}

// Nine of the eleven conditions belong to a direction, so this gives 11 plain names, then 9 with
// rx. and 9 with tx., 29 in all.
QStringList lineConditionKeys()
{
    QStringList keys;
    for (const Condition &c : Conditions)
        keys << QLatin1String(c.name);
    for (const char *prefix : {"rx.", "tx."})
        for (const Condition &c : Conditions)
            if (c.scope == Scope::Direction)
                keys << QLatin1String(prefix) + QLatin1String(c.name);
    return keys;
}

// Judges the form alone: bau=9600 passes too, so that parseLineConditions can name the misspelt
// condition in its message. A text that starts with a slash or has no equals sign does not pass.
bool looksLikeLineCondition(const QString &item)
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z][A-Za-z0-9.-]*="));
    return form.match(item).hasMatch();
}

// A plain name writes both directions, so order matters: baud=9600 then rx.baud=1200 ends with rx
// at 1200 and tx at 9600, while the reverse order ends with 9600 in both. Conditions not named
// keep base's values. On success *error is not touched.
std::optional<LineConditions> parseLineConditions(const QStringList &items,
                                                  const LineConditions &base, QString *error)
{
    const auto fail = [&](const QString &text) {
        if (error)
            *error = text;
        return std::nullopt;
    };
    LineConditions result = base;
    QStringList seen;
    for (const QString &item : items) {
        // Only the first equals sign splits. An item without one gets the message about a missing
        // value, while baud= goes on to the value's reader, which refuses the empty text.
        const qsizetype equals = item.indexOf(u'=');
        const QString key = equals < 0 ? item : item.left(equals);
        const QString value = equals < 0 ? QString() : item.mid(equals + 1);
        QString name = key;
        LineDirectionConditions *only = nullptr;
        if (key.startsWith(QLatin1String("rx."))) {
            only = &result.rx;
            name = key.mid(3);
        } else if (key.startsWith(QLatin1String("tx."))) {
            only = &result.tx;
            name = key.mid(3);
        }
        const Condition *condition = findCondition(name);
        if (!condition)
            return fail(QStringLiteral("unknown line condition \"%1\" (conditions: %2; rx. or tx. "
                                       "before one sets it for that direction alone)")
                            .arg(item, lineConditionNames().join(QStringLiteral(", "))));
        if (equals < 0)
            return fail(QStringLiteral("line condition %1 needs a value: %1=VALUE, %2")
                            .arg(key, QLatin1String(condition->expected)));
        if (only && condition->scope == Scope::Link)
            return fail(QStringLiteral("line condition %1: %2 belongs to the whole link, not to "
                                       "one direction (write %2=...)")
                            .arg(item, name));
        // The whole key is compared, prefix included, so baud and rx.baud may stand together but
        // rx.baud twice may not.
        if (seen.contains(key))
            return fail(QStringLiteral("line condition %1 given twice").arg(key));
        seen << key;
        const QString bad = QStringLiteral("line condition %1: expected %2")
                                .arg(item, QLatin1String(condition->expected));
        if (condition->scope == Scope::Link) {
            if (name == QLatin1String("seed")) {
                const std::optional<std::uint64_t> seed = seedValue(value);
                if (!seed)
                    return fail(bad);
                result.seed = *seed;
            } else {
                const std::optional<std::int64_t> at = milliseconds(value, 0, MaxHangupAtMs);
                if (!at)
                    return fail(bad);
                result.hangupAtMs = *at;
            }
            continue;
        }
        // A value both directions take is checked once, on a copy: nothing is half-applied.
        LineDirectionConditions check = only ? *only : result.rx;
        // The verdict depends on the name and value alone, so once this call succeeds the ones
        // below do too and their results need no check.
        if (!setDirection(check, name, value))
            return fail(bad);
        if (only)
            setDirection(*only, name, value);
        else {
            setDirection(result.rx, name, value);
            setDirection(result.tx, name, value);
        }
    }
    return result;
}

// Over default conditions the items restore these; over another base they can't reset a value that
// is at its default here, as it has no item. With rx at 9600 baud and tx at 1200 the result is
// rx.baud=9600 and tx.baud=1200.
QStringList lineConditionItems(const LineConditions &conditions, bool includeSeed)
{
    QStringList items;
    for (const Condition &c : Conditions) {
        if (c.scope != Scope::Direction)
            continue;
        const QString rx = directionValue(conditions.rx, c.name);
        const QString tx = directionValue(conditions.tx, c.name);
        if (rx == tx) {
            if (!rx.isEmpty())
                items << QLatin1String(c.name) + u'=' + rx;
            continue;
        }
        if (!rx.isEmpty())
            items << QStringLiteral("rx.") + QLatin1String(c.name) + u'=' + rx;
        if (!tx.isEmpty())
            items << QStringLiteral("tx.") + QLatin1String(c.name) + u'=' + tx;
    }
    // 0 is a valid moment and -1 means never, hence the test for a negative value.
    if (conditions.hangupAtMs >= 0)
        items << QStringLiteral("hangup-at=") + msText(conditions.hangupAtMs);
    // Tests whether a seed is present, not its value, so a seed of 0 is written too.
    if (includeSeed && conditions.seed)
        items << QStringLiteral("seed=") + QString::number(*conditions.seed);
    return items;
}

QString lineConditionsText(const LineConditions &conditions, bool includeSeed)
{
    return lineConditionItems(conditions, includeSeed).join(u',');
}
