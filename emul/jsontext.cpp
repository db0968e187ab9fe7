/*
 * Builds JSON text by appending to one string, with commas placed by a single flag instead of a
 * stack of open containers. Values and keys call separate first, and strings go through
 * appendJsonString, which uses utf8SequenceAt to decide which bytes can be copied as they are.
 * Nesting is not checked, so callers must balance begin and end calls and follow each key with one
 * value.
 */
#include "jsontext.h"

#include <cstdio>

namespace emul
{

std::size_t utf8SequenceAt(std::string_view bytes)
{
    if (bytes.empty())
        return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t lowest = 0;
    char32_t value = 0;
    if (lead < 0x80)
        return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // The lead byte alone does not rule out everything: E0 80 80 yields 0, below 0x800, ED A0 80
    // yields the surrogate 0xD800, and F4 90 80 80 yields 0x110000.
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

void appendJsonString(std::string &out, std::string_view bytes)
{
    out += '"';
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = utf8SequenceAt(bytes.substr(i));
        if (length > 1) {
            out.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        // An invalid lead consumes just one byte, so a valid sequence right after it is still
        // recognised.
        ++i;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F || length == 0) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void JsonText::separate()
{
    if (!first_)
        text_ += ',';
    first_ = false;
}

JsonText &JsonText::beginObject()
{
    separate();
    text_ += '{';
    first_ = true;
    return *this;
}

JsonText &JsonText::endObject()
{
    text_ += '}';
    // The closed object is itself an element of whatever encloses it, so the next sibling needs a
    // comma, even after an empty object.
    first_ = false;
    return *this;
}

JsonText &JsonText::beginArray()
{
    separate();
    text_ += '[';
    first_ = true;
    return *this;
}

JsonText &JsonText::endArray()
{
    text_ += ']';
    first_ = false;
    return *this;
}

JsonText &JsonText::key(std::string_view name)
{
    separate();
    appendJsonString(text_, name);
    text_ += ':';
    first_ = true; // the value follows without a comma
    return *this;
}

JsonText &JsonText::string(std::string_view bytes)
{
    separate();
    appendJsonString(text_, bytes);
    return *this;
}

JsonText &JsonText::number(std::int64_t value)
{
    separate();
    text_ += std::to_string(value);
    return *this;
}

JsonText &JsonText::boolean(bool value)
{
    separate();
    text_ += value ? "true" : "false";
    return *this;
}

JsonText &JsonText::null()
{
    separate();
    text_ += "null";
    return *this;
}

JsonText &JsonText::pair(std::int64_t first, std::int64_t second)
{
    beginArray();
    number(first);
    number(second);
    return endArray();
}

} // namespace emul
