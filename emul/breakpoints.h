// Line breakpoints as the debugger extension keeps them (em_debug.h): what was asked (line,
// condition, hit condition, log message), where each landed in a file's text (the line asked,
// or the next one with code) or why it did not, and how often it was hit.
#ifndef EMUL_BREAKPOINTS_H
#define EMUL_BREAKPOINTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emul
{

// When a hit stops: every hit, the N-th only, or by comparing the hit count with N.
struct HitCondition {
    enum Kind { Always, Equal, Greater, GreaterOrEqual, Less, LessOrEqual, Every };
    Kind kind = Always;
    std::uint64_t count = 0;

    // Whether the hit numbered hits (from 1) stops.
    bool passes(std::uint64_t hits) const;
};

// "", "N", "==N", ">N", ">=N", "<N", "<=N" or "%N" (N a whole number, blanks around it
// allowed; N > 0 for "%"); null when the text is none of them.
std::optional<HitCondition> parseHitCondition(std::string_view text);

struct BreakpointSpec {
    int line = 0;
    std::string condition;
    std::string hitCondition;
    std::string logMessage; // a log point's, when not empty
    bool operator==(const BreakpointSpec &) const = default;
};

struct Breakpoint {
    BreakpointSpec spec;
    bool verified = false;
    int line = 0;        // where it stops, when verified
    std::string message; // why it is not verified
    HitCondition hit;
    std::uint64_t hits = 0; // while its condition held

    bool logPoint() const { return !spec.logMessage.empty(); }
};

// One piece of a log message: a text as it is, or an expression to show ({expression}).
struct LogPiece {
    std::string text;
    bool expression = false;
};
// The pieces of a log message. "{{" and "}}" stand for braces; an unclosed "{" is text.
std::vector<LogPiece> logPieces(std::string_view message);

// Checks each breakpoint against a file's lines with code (ascending), or marks every one
// unverified with why when there are none to check against (lines null). A line without code
// moves to the next line that has some. Conditions, hit conditions and log expressions that
// do not parse leave it unverified, saying which.
void placeBreakpoints(std::vector<Breakpoint> &points, const std::vector<int> *lines,
                      const std::string &why);

// The path as breakpoints and applications are matched by: absolute, with symbolic links
// and "." and ".." resolved as far as the path exists.
std::string pathKey(const std::string &path);

} // namespace emul

#endif // EMUL_BREAKPOINTS_H
