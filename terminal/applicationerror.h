// How both programs learn that the terminal's application stopped with an error: the library
// traces it as one message on the internal port, "APP ERROR <message>" (and shows the first
// 60 characters on the display, where nothing tells a program apart from an application's
// own text).
#ifndef APPLICATIONERROR_H
#define APPLICATIONERROR_H

#include <optional>
#include <string_view>

// The internal port, where the library traces.
inline constexpr int TracePort = 2;

// The message of the first "APP ERROR " line in a text the terminal transmitted on port in
// one snapshot (code page 1250 bytes, a view into text); null when there is none. A message
// longer than a snapshot's buffer comes in pieces: this is its first.
std::optional<std::string_view> applicationErrorIn(int port, std::string_view text);

#endif // APPLICATIONERROR_H
