#include "luafunctionnames.h"

#include <algorithm>
#include <map>
#include <set>

namespace emul
{
namespace
{

// Only the beginning of a long line is looked at.
constexpr std::size_t LookedAt = 1024;
constexpr std::string_view Keyword = "function";

bool isNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Where the keyword "function" stands in the text as a word.
std::vector<std::size_t> keywordsIn(std::string_view text)
{
    std::vector<std::size_t> found;
    for (std::size_t at = text.find(Keyword); at != std::string_view::npos;
         at = text.find(Keyword, at + 1)) {
        const std::size_t end = at + Keyword.size();
        if ((at == 0 || !isNameCharacter(text[at - 1])) &&
            (end == text.size() || !isNameCharacter(text[end])))
            found.push_back(at);
    }
    return found;
}

// The name a definition at the keyword gives its function; empty when it gives none.
std::string definedName(std::string_view text, std::size_t keyword)
{
    // function a.b:c (...)  and  local function f (...)
    std::size_t at = keyword + Keyword.size();
    while (at < text.size() && isBlank(text[at]))
        ++at;
    std::size_t end = at;
    while (end < text.size() &&
           (isNameCharacter(text[end]) || text[end] == '.' || text[end] == ':'))
        ++end;
    if (end > at)
        return std::string(text.substr(at, end - at));
    // name = function (...)  and  t.f = function (...)
    std::size_t before = keyword;
    while (before > 0 && isBlank(text[before - 1]))
        --before;
    if (before < 2 || text[before - 1] != '=' ||
        std::string_view("=<>~").find(text[before - 2]) != std::string_view::npos)
        return {};
    --before;
    while (before > 0 && isBlank(text[before - 1]))
        --before;
    std::size_t start = before;
    while (start > 0 && (isNameCharacter(text[start - 1]) || text[start - 1] == '.'))
        --start;
    return std::string(text.substr(start, before - start));
}

// Where the line break at or after at is, and where the next line starts; a break is as Lua's
// lexer counts one: \n, \r, \r\n or \n\r.
std::pair<std::size_t, std::size_t> lineBreak(std::string_view source, std::size_t at)
{
    const std::size_t found = source.find_first_of("\r\n", at);
    if (found == std::string_view::npos)
        return {source.size(), source.size() + 1};
    const bool pair = found + 1 < source.size() &&
                      (source[found + 1] == '\r' || source[found + 1] == '\n') &&
                      source[found + 1] != source[found];
    return {found, found + (pair ? 2 : 1)};
}

// The lines asked for (numbered from 1, as Lua numbers them), each cut to LookedAt bytes.
std::map<int, std::string_view> linesOf(std::string_view source, const std::set<int> &wanted)
{
    std::map<int, std::string_view> lines;
    int number = 1;
    std::size_t start = 0;
    for (const int line : wanted) {
        while (number < line && start <= source.size()) {
            start = lineBreak(source, start).second;
            ++number;
        }
        if (start > source.size())
            break;
        const std::size_t end = lineBreak(source, start).first;
        lines[line] = source.substr(start, std::min(end - start, LookedAt));
    }
    return lines;
}

} // namespace

std::vector<std::string> functionNames(std::string_view source,
                                       const std::vector<FunctionLines> &functions)
{
    std::map<int, int> startingOn; // functions beginning on each line
    std::set<int> wanted;
    for (const FunctionLines &f : functions)
        if (f.first > 0 && ++startingOn[f.first] == 1)
            wanted.insert(f.first);
    const std::map<int, std::string_view> lines = linesOf(source, wanted);

    std::vector<std::string> names;
    std::set<std::string> given;
    for (const FunctionLines &f : functions) {
        std::string name;
        if (f.first == 0) {
            name = "main chunk";
        } else if (const auto line = lines.find(f.first);
                   line != lines.end() && startingOn[f.first] == 1) {
            const std::vector<std::size_t> keywords = keywordsIn(line->second);
            if (keywords.size() == 1)
                name = definedName(line->second, keywords.front());
        }
        const std::string at = "@" + std::to_string(f.first);
        if (name.empty())
            name = "function" + at;
        else if (given.count(name) != 0)
            name += at;
        const std::string base = name;
        for (int n = 2; given.count(name) != 0; ++n)
            name = base + "#" + std::to_string(n);
        given.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

} // namespace emul
