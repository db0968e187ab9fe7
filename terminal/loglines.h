// How a transmitted text splits into lines: CR LF, a lone CR and a lone LF each end a line,
// and the text's end ends the last one. "a\r\nb" is "a" and "b"; "a\r\n" is "a" and "".
#ifndef LOGLINES_H
#define LOGLINES_H

#include <cstddef>
#include <string_view>

// Calls f(line, mark) for every line of text, in order, line being a view into text; mark
// is the length of its end mark: 2 for CR LF, 1 for CR or LF, 0 for the last line.
template <typename F>
void forEachLogLine(std::string_view text, F &&f)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        // The CR of a CR LF pair ends the line together with its LF.
        const std::size_t mark = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        f(text.substr(start, i - start), mark);
        i += mark - 1;
        start = i + 1;
    }
    f(text.substr(start), std::size_t{0});
}

#endif // LOGLINES_H
