// The terminal's character set, code page 1250, and Unicode. The library's texts (display,
// ports, keys) are code page 1250 bytes; applications written in Lua speak UTF-8, which is
// converted at the boundary.
#ifndef EMUL_CODEPAGE1250_H
#define EMUL_CODEPAGE1250_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace emul
{

// The character a byte stands for. The five bytes the code page leaves undefined (0x81,
// 0x83, 0x88, 0x90, 0x98) stand for the C1 control characters of the same number, as
// Windows and Qt convert them, so that every byte goes to UTF-8 and back unchanged.
char32_t unicodeOfCp1250(unsigned char byte);
// The byte of a character; nullopt for a character the code page does not have.
std::optional<unsigned char> cp1250Of(char32_t character);

std::string utf8FromCp1250(std::string_view bytes);

// A UTF-8 text in code page 1250, or where it could not be converted.
struct Cp1250Conversion {
    std::string bytes;
    bool ok = true;
    std::size_t at = 0;     // the offending character's byte offset in the text
    char32_t character = 0; // a character without a byte; 0 when the text is not UTF-8 there
};
Cp1250Conversion cp1250FromUtf8(std::string_view text);
// For texts that must get through whatever they hold (printed lines, error messages):
// bytes that are not UTF-8 pass as they are, characters without a byte become '?'.
std::string cp1250FromUtf8Leniently(std::string_view text);

// The character as UTF-8.
std::string utf8Of(char32_t character);

} // namespace emul

#endif // EMUL_CODEPAGE1250_H
