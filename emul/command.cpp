/*
 * Parses one line of text into a typed command or an Error, carrying nothing out. parse strips the
 * line end, takes the first word as keyword and hands the same Words object to that keyword's
 * parser, which consumes the arguments from left to right. The parsers check the form of the
 * arguments before their ranges, so a malformed command gives BadArgument even when a number in it
 * is also out of range. answer turns an Error into its reply text.
 */
#include "command.h"

#include <algorithm>
#include <optional>

namespace emul::command
{
namespace
{

bool isBlankChar(char c)
{
    return c == ' ' || c == '\t';
}

char upper(char c)
{
    // Changes ASCII letters only, whatever the locale, so keywords compare alike everywhere.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool sameWord(std::string_view token, std::string_view keyword)
{
    // The sizes must be compared first: std::equal is given no end for the keyword and would read
    // past a shorter one.
    return token.size() == keyword.size() &&
           std::equal(token.begin(), token.end(), keyword.begin(),
                      [](char a, char b) { return upper(a) == upper(b); });
}

// Walks through a command's words; the last argument of TEXT and SEND is the rest of it.
class Words
{
public:
    explicit Words(std::string_view text) : rest_(text) {}

    // Gives an empty word at the end of the text, which number and onOff refuse, so a missing
    // argument needs no test of its own. The blank that ended the word stays in rest_, where
    // remainder expects it.
    std::string_view next()
    {
        skipBlanks();
        std::size_t end = 0;
        while (end < rest_.size() && !isBlankChar(rest_[end]))
            ++end;
        const std::string_view word = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return word;
    }

    // Everything after the one blank that ends the previous word, blanks included.
    std::string_view remainder() const { return rest_.empty() ? rest_ : rest_.substr(1); }

    // Skips blanks for good, so calling it before remainder would lose the leading blanks of a
    // text.
    bool atEnd()
    {
        skipBlanks();
        return rest_.empty();
    }

private:
    void skipBlanks()
    {
        while (!rest_.empty() && isBlankChar(rest_.front()))
            rest_.remove_prefix(1);
    }

    // A view into the caller's text, which must outlive this object and the words taken from it.
    std::string_view rest_;
};

// A decimal number with an optional sign. Huge values saturate so that they still come out
// as out of range rather than wrapping into it.
std::optional<long long> number(std::string_view word)
{
    bool negative = false;
    if (!word.empty() && (word.front() == '-' || word.front() == '+')) {
        negative = word.front() == '-';
        word.remove_prefix(1);
    }
    if (word.empty())
        return std::nullopt;
    // Small enough that ten times it plus a digit still fits a long long, yet far above what an
    // int holds.
    constexpr long long Saturated = 1'000'000'000'000LL;
    long long value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = std::min(Saturated, value * 10 + (c - '0'));
    }
    return negative ? -value : value;
}

std::optional<bool> onOff(std::string_view word)
{
    if (sameWord(word, "ON"))
        return true;
    if (sameWord(word, "OFF"))
        return false;
    return std::nullopt;
}

bool inRange(long long value, long long low, long long high)
{
    return value >= low && value <= high;
}

Parsed parseText(Words &words)
{
    const auto row = number(words.next());
    const auto column = number(words.next());
    // Must follow both next calls. Only one blank is dropped, so "TEXT 0 0  hi" with two blanks
    // before "hi" gives " hi", and a text of blanks alone can be written.
    const std::string_view text = words.remainder();
    if (!row || !column || text.empty())
        return Error::BadArgument;
    if (!inRange(*row, 0, Display::Rows - 1) || !inRange(*column, 0, Display::Columns - 1))
        return Error::OutOfRange;
    return Text{static_cast<int>(*row), static_cast<int>(*column), std::string(text)};
}

Parsed parseCursor(Words &words)
{
    // The first word decides the form: ON or OFF stands alone, while anything else must be a row
    // followed by a column.
    const std::string_view first = words.next();
    if (const auto on = onOff(first)) {
        if (!words.atEnd())
            return Error::BadArgument;
        return CursorShow{*on};
    }
    const auto row = number(first);
    const auto column = number(words.next());
    if (!row || !column || !words.atEnd())
        return Error::BadArgument;
    if (!inRange(*row, 0, Display::Rows - 1) || !inRange(*column, 0, Display::Columns - 1))
        return Error::OutOfRange;
    return CursorAt{static_cast<int>(*row), static_cast<int>(*column)};
}

Parsed parseOutput(Words &words)
{
    const auto index = number(words.next());
    const auto on = onOff(words.next());
    if (!index || !on || !words.atEnd())
        return Error::BadArgument;
    if (!inRange(*index, 1, Hardware::Outputs))
        return Error::OutOfRange;
    // Commands count outputs from 1 and the result from 0: "OUT 1 ON" becomes index 0. Rows and
    // columns count from 0 in both.
    return Output{static_cast<int>(*index - 1), *on};
}

Parsed parseRelay(Words &words)
{
    const auto index = number(words.next());
    const std::string_view setting = words.next();
    if (!index || !words.atEnd())
        return Error::BadArgument;
    // ON or OFF switches the relay, while a number asks for a pulse: "RELAY 2 500" gives index 1
    // for 500 ms. A pulse of 0 is out of range, not a way to switch off.
    if (const auto on = onOff(setting)) {
        if (!inRange(*index, 1, Hardware::Relays))
            return Error::OutOfRange;
        return Relay{static_cast<int>(*index - 1), *on};
    }
    const auto milliseconds = number(setting);
    if (!milliseconds)
        return Error::BadArgument;
    if (!inRange(*index, 1, Hardware::Relays) || !inRange(*milliseconds, 1, LongestPulse.count()))
        return Error::OutOfRange;
    return RelayPulse{static_cast<int>(*index - 1), MonoTime{*milliseconds}};
}

Parsed parseSend(Words &words)
{
    const std::string_view name = words.next();
    const std::string_view text = words.remainder();
    // A missing text and an unknown port name give the same error.
    if (text.empty())
        return Error::BadArgument;
    if (sameWord(name, "COM2"))
        return Send{Port::Com2, std::string(text)};
    if (sameWord(name, "INT"))
        return Send{Port::Internal, std::string(text)};
    return Error::BadArgument;
}

template <typename Query>
Parsed noArguments(Words &words)
{
    if (!words.atEnd())
        return Error::BadArgument;
    return Query{};
}

} // namespace

bool isBlank(std::string_view text)
{
    // Line ends count as blank here, unlike between words, and an empty text is blank too.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return isBlankChar(c) || c == '\r' || c == '\n'; });
}

Parsed parse(std::string_view text)
{
    // Only line ends go; trailing blanks stay, since they belong to the text of TEXT and SEND. An
    // empty line leaves an empty keyword and ends as UnknownCommand.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    Words words(text);
    const std::string_view keyword = words.next();
    if (sameWord(keyword, "CLS"))
        return noArguments<Cls>(words);
    if (sameWord(keyword, "TEXT"))
        return parseText(words);
    if (sameWord(keyword, "CURSOR"))
        return parseCursor(words);
    if (sameWord(keyword, "OUT"))
        return parseOutput(words);
    if (sameWord(keyword, "RELAY"))
        return parseRelay(words);
    if (sameWord(keyword, "ONLINE")) {
        const auto on = onOff(words.next());
        if (!on || !words.atEnd())
            return Error::BadArgument;
        return Online{*on};
    }
    if (sameWord(keyword, "INPUTS?"))
        return noArguments<QueryInputs>(words);
    if (sameWord(keyword, "VERSION?"))
        return noArguments<QueryVersion>(words);
    if (sameWord(keyword, "NUMBER?"))
        return noArguments<QueryNumber>(words);
    if (sameWord(keyword, "SEND"))
        return parseSend(words);
    return Error::UnknownCommand;
}

std::string_view answer(Error error)
{
    switch (error) {
    case Error::UnknownCommand:
        return "ERR unknown command";
    case Error::BadArgument:
        return "ERR bad argument";
    case Error::OutOfRange:
        return "ERR out of range";
    }
    // Reached only by a value outside the enumeration.
    return "ERR bad argument";
}

} // namespace emul::command
