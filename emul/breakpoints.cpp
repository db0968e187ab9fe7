/*
 * Turns requested line breakpoints into checked ones. placeBreakpoints moves each to the next line
 * with code, has its hit condition, condition and log expressions parsed in that order, and marks
 * it verified only when none of them fails. HitCondition::passes then decides from a hit's number
 * whether it stops. Nothing is kept here between calls; results go into the caller's Breakpoint
 * objects.
 */
#include "breakpoints.h"

#include "luacompile.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace emul
{
namespace
{

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

bool HitCondition::passes(std::uint64_t hits) const
{
    switch (kind) {
    case Always:
        return true;
    case Equal:
        return hits == count;
    case Greater:
        return hits > count;
    case GreaterOrEqual:
        return hits >= count;
    case Less:
        return hits < count;
    case LessOrEqual:
        return hits <= count;
    case Every:
        // The zero test comes first because a remainder by zero is undefined. With count 3, hits
        // 3, 6 and 9 pass.
        return count != 0 && hits % count == 0;
    }
    return true;
}

std::optional<HitCondition> parseHitCondition(std::string_view text)
{
    text = trimmed(text);
    HitCondition condition;
    if (text.empty())
        return condition;
    // The first match wins, so a longer sign must stand before its own prefix: were ">" tried
    // before ">=", the text ">=5" would leave "=5", which is no number.
    static constexpr std::pair<std::string_view, HitCondition::Kind> operators[] = {
        {"==", HitCondition::Equal},       {">=", HitCondition::GreaterOrEqual},
        {"<=", HitCondition::LessOrEqual}, {">", HitCondition::Greater},
        {"<", HitCondition::Less},         {"%", HitCondition::Every},
        {"=", HitCondition::Equal}};
    condition.kind = HitCondition::Equal;
    for (const auto &[sign, kind] : operators)
        if (text.substr(0, sign.size()) == sign) {
            condition.kind = kind;
            text = trimmed(text.substr(sign.size()));
            break;
        }
    const char *end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, condition.count);
    // Refuses "-3", "5x" (at stops short of end) and a number too large for 64 bits, which
    // from_chars reports as an error.
    if (text.empty() || error != std::errc() || at != end)
        return std::nullopt;
    if (condition.kind == HitCondition::Every && condition.count == 0)
        return std::nullopt;
    return condition;
}

std::vector<LogPiece> logPieces(std::string_view message)
{
    std::vector<LogPiece> pieces;
    const auto addText = [&pieces](std::string_view text) {
        // Text joins the piece before it unless that is an expression, so characters arriving one
        // at a time still make one piece.
        if (pieces.empty() || pieces.back().expression)
            pieces.push_back({});
        pieces.back().text += text;
    };
    std::size_t i = 0;
    while (i < message.size()) {
        const char c = message[i];
        // Doubled braces are tested first; otherwise "{{x}}" would open an expression instead of
        // giving the text "{x}".
        if ((c == '{' || c == '}') && i + 1 < message.size() && message[i + 1] == c) {
            addText(message.substr(i, 1));
            i += 2;
            continue;
        }
        if (c == '{') {
            const std::size_t close = message.find('}', i + 1);
            if (close != std::string_view::npos) {
                pieces.push_back({std::string(message.substr(i + 1, close - i - 1)), true});
                i = close + 1;
                continue;
            }
        }
        addText(message.substr(i, 1));
        ++i;
    }
    return pieces;
}

void placeBreakpoints(std::vector<Breakpoint> &points, const std::vector<int> *lines,
                      const std::string &why)
{
    for (Breakpoint &point : points) {
        // An earlier placing is cleared first, since the early exits below set only the message.
        // The hit count is left as it is.
        point.verified = false;
        point.line = 0;
        point.message.clear();
        if (lines == nullptr) {
            point.message = why;
            continue;
        }
        const auto next = std::lower_bound(lines->begin(), lines->end(), point.spec.line);
        if (point.spec.line < 1 || next == lines->end()) {
            point.message = "no code at or after line " + std::to_string(point.spec.line);
            continue;
        }
        const std::optional<HitCondition> hit = parseHitCondition(point.spec.hitCondition);
        if (!hit) {
            point.message = "the hit condition is not N, ==N, >N, >=N, <N, <=N or %N: " +
                            point.spec.hitCondition;
            continue;
        }
        point.hit = *hit;
        if (!trimmed(point.spec.condition).empty())
            if (const std::optional<std::string> error = expressionError(point.spec.condition)) {
                point.message = "the condition does not parse: " + *error;
                continue;
            }
        for (const LogPiece &piece : logPieces(point.spec.logMessage))
            if (piece.expression)
                if (const std::optional<std::string> error = expressionError(piece.text)) {
                    point.message =
                        "{" + piece.text + "} in the log message does not parse: " + *error;
                    // Leaves only the loop over pieces; the message just set is what keeps the
                    // point unverified below.
                    break;
                }
        if (!point.message.empty())
            continue;
        point.verified = true;
        point.line = *next;
    }
}

std::string pathKey(const std::string &path)
{
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error)
        absolute = path;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    return (error ? absolute.lexically_normal() : canonical).string();
}

} // namespace emul
