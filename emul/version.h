// The library's version texts, shown by the firmware and handed out by GetEmulVersion.
#ifndef EMUL_VERSION_H
#define EMUL_VERSION_H

#include <string_view>

namespace emul
{

inline constexpr std::string_view FirmwareVersion = "1.0";
inline constexpr std::string_view ProductName = "Tavrik T4 Terminal";
// The part after the carriage return ends up in the front panel's caption.
inline constexpr std::string_view VersionInfo = "Tavrik T4 firmware 1.0\r4 x 20 display, 3 ports";

} // namespace emul

#endif // EMUL_VERSION_H
