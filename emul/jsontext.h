// Writing the debugger extension's JSON texts (em_debug.h): objects, arrays, numbers and
// strings, with any bytes (a Lua string's) made valid UTF-8 JSON. Writing only: the library
// reads no JSON.
#ifndef EMUL_JSONTEXT_H
#define EMUL_JSONTEXT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace emul
{

// The length of the valid UTF-8 sequence at the start of bytes (shortest form, no surrogates,
// at most U+10FFFF); 0 when there is none (or bytes is empty).
std::size_t utf8SequenceAt(std::string_view bytes);

// Appends the bytes as a JSON string: valid UTF-8 as it is (quotes, backslashes and control
// characters escaped), every other byte as \u00XX of its value.
void appendJsonString(std::string &out, std::string_view bytes);

// A JSON text built in order: the writer puts the commas in.
//   JsonText json;
//   json.beginObject().key("line").number(3).key("file").string(path).endObject();
class JsonText
{
public:
    JsonText &beginObject();
    JsonText &endObject();
    JsonText &beginArray();
    JsonText &endArray();
    JsonText &key(std::string_view name);
    JsonText &string(std::string_view bytes);
    JsonText &number(std::int64_t value);
    JsonText &boolean(bool value);
    JsonText &null();
    // [call, line], as a position is written.
    JsonText &pair(std::int64_t first, std::int64_t second);

    const std::string &text() const { return text_; }
    std::string take() { return std::move(text_); }

private:
    void separate();

    std::string text_;
    bool first_ = true; // nothing yet in the innermost object or array
};

} // namespace emul

#endif // EMUL_JSONTEXT_H
