/*
 * Converts between UTF-8 and code page 1250 around a single table, Upper, which is read by index
 * in one direction and searched in the other. Towards UTF-8 each byte becomes a code point and is
 * then encoded, which cannot fail. Towards the code page, convert decodes one UTF-8 character at a
 * time and looks up its byte; a strict call stops at the first problem and reports where, a
 * lenient one carries on. No state is kept between calls.
 */
#include "codepage1250.h"

#include <array>
#include <cstdint>

namespace emul
{
namespace
{

// 0x80-0xFF; below 0x80 the code page is ASCII.
constexpr std::array<char16_t, 128> Upper = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179, // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, // 98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7, // A0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, // A8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7, // B0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, // B8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, // C0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, // C8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, // D0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, // D8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, // E0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, // E8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7, // F0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9, // F8
};

// One UTF-8 character at the start of text: its code point and length, or a length of 0
// when the text is not UTF-8 there (overlong forms, surrogates and beyond U+10FFFF too).
struct Decoded {
    char32_t character = 0;
    std::size_t length = 0;
};

// The text must not be empty, since the first byte is read unconditionally; convert guarantees
// this. For E2 82 AC the first byte gives 2, the next makes it 0x82 and the last 0x20AC, so the
// result is {0x20AC, 3}.
Decoded decodeUtf8(std::string_view text)
{
    // Through unsigned char, because a plain char may be negative from 0x80 up and would fail the
    // range tests below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    if (first < 0x80)
        return {first, 1};
    std::size_t length = 0;
    char32_t c = 0;
    // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so neither
    // starts a character.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        c = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        c = first & 0x0F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        c = first & 0x07;
    } else {
        return {};
    }
    // Must come before the loop, which reads length bytes: a character cut off at the end counts
    // as not UTF-8.
    if (text.size() < length)
        return {};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {};
        c = (c << 6) | (byte(i) & 0x3F);
    }
    // The smallest code point that needs this length. E0 80 80 decodes to 0, below 0x800, and is
    // refused as overlong; F4 90 80 80 gives 0x110000 and fails the upper limit.
    const char32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return {};
    return {c, length};
}

} // namespace

char32_t unicodeOfCp1250(unsigned char byte)
{
    return byte < 0x80 ? char32_t(byte) : char32_t(Upper[byte - 0x80]);
}

std::optional<unsigned char> cp1250Of(char32_t character)
{
    if (character < 0x80)
        return static_cast<unsigned char>(character);
    // The position in the table gives the byte: 0x20AC is found at index 0 and becomes 0x80.
    for (std::size_t i = 0; i < Upper.size(); ++i)
        if (Upper[i] == character)
            return static_cast<unsigned char>(0x80 + i);
    return std::nullopt;
}

// The lead byte carries the length mark and the top bits, each following byte six more bits.
// 0x0141 becomes C5 81. Nothing is checked here; the largest value coming from the code page is
// 0x2122, which takes three bytes.
std::string utf8Of(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string utf8FromCp1250(std::string_view bytes)
{
    std::string out;
    // A lower bound only, as bytes from 0x80 up grow to two or three.
    out.reserve(bytes.size());
    for (const char b : bytes) {
        if (static_cast<unsigned char>(b) < 0x80)
            out += b;
        else
            out += utf8Of(unicodeOfCp1250(static_cast<unsigned char>(b)));
    }
    return out;
}

namespace
{

// The one conversion loop: lenient passes what strict refuses.
Cp1250Conversion convert(std::string_view text, bool lenient)
{
    Cp1250Conversion result;
    result.bytes.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Decoded decoded = decodeUtf8(text.substr(at));
        if (decoded.length == 0) {
            if (!lenient)
                return {{}, false, at, 0};
            // Only this one byte is passed on, and decoding resumes at the next, so a broken
            // sequence does not swallow valid characters behind it.
            result.bytes += text[at++];
            continue;
        }
        const std::optional<unsigned char> byte = cp1250Of(decoded.character);
        // A strict failure drops the bytes converted so far and returns the character, which tells
        // this case from malformed UTF-8.
        if (!byte && !lenient)
            return {{}, false, at, decoded.character};
        result.bytes += static_cast<char>(byte.value_or('?'));
        at += decoded.length;
    }
    return result;
}

} // namespace

Cp1250Conversion cp1250FromUtf8(std::string_view text)
{
    return convert(text, false);
}

std::string cp1250FromUtf8Leniently(std::string_view text)
{
    return convert(text, true).bytes;
}

} // namespace emul
