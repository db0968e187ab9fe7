// How both programs learn that the terminal's application stopped with an error: the library
// traces it as one message on the internal port, "APP ERROR <message>" (and shows the first
// 60 characters on the display, where nothing tells a program apart from an application's
// own text).
#ifndef APPLICATIONERROR_H
#define APPLICATIONERROR_H

#include <QString>
#include <optional>
#include <string_view>

// The internal port, where the library traces.
inline constexpr int TracePort = 2;

// The message of the first "APP ERROR " line in a text the terminal transmitted on port in
// one snapshot (code page 1250 bytes, a view into text); null when there is none. A message
// longer than a snapshot's buffer comes in pieces: this is its first.
std::optional<std::string_view> applicationErrorIn(int port, std::string_view text);

// The message as both programs print it (on stderr and as a report's headline), escaped as
// reports escape texts. The trace is in code page 1250, where a character the code page
// lacks comes as '?'; the library names such a character with its code, "'?' (U+2713)", so
// there it is shown as itself: "'✓' (U+2713)".
QString applicationErrorText(std::string_view message);

#endif // APPLICATIONERROR_H
