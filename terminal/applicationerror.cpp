/*
 * Scans trace-port text line by line and returns what follows the error prefix.
 */
#include "applicationerror.h"

#include "loglines.h"

std::optional<std::string_view> applicationErrorIn(int port, std::string_view text)
{
    static constexpr std::string_view Prefix = "APP ERROR ";
    if (port != TracePort)
        return std::nullopt;
    std::optional<std::string_view> message;
    forEachLogLine(text, [&](std::string_view line, std::size_t) {
        // The lambda cannot end the walk, so !message keeps the first hit.
        if (!message && line.substr(0, Prefix.size()) == Prefix)
            message = line.substr(Prefix.size());
    });
    return message;
}
