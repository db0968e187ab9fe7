// The library's code page 1250 table against glibc's converter, byte by byte both ways.
#include "codepage1250.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <string>

namespace
{

// glibc's conversion of one byte to UTF-8; empty when it has none.
std::string iconvUtf8(unsigned char byte)
{
    const iconv_t converter = iconv_open("UTF-8", "CP1250");
    EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1));
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    char *inPointer = in, *outPointer = out;
    std::size_t inLeft = 1, outLeft = sizeof out;
    const std::size_t result = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
    iconv_close(converter);
    if (result == static_cast<std::size_t>(-1))
        return {};
    return std::string(out, sizeof out - outLeft);
}

TEST(Codepage1250, EveryByteAsGlibcConvertsItAndBack)
{
    const std::string undefined = "\x81\x83\x88\x90\x98";
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const std::string bytes(1, static_cast<char>(byte));
        const std::string utf8 = emul::utf8FromCp1250(bytes);
        if (undefined.find(static_cast<char>(byte)) != std::string::npos) {
            EXPECT_EQ(iconvUtf8(static_cast<unsigned char>(byte)), "");
            EXPECT_EQ(emul::unicodeOfCp1250(static_cast<unsigned char>(byte)),
                      static_cast<char32_t>(byte))
                << "a C1 control character";
        } else {
            EXPECT_EQ(utf8, iconvUtf8(static_cast<unsigned char>(byte)));
        }
        const emul::Cp1250Conversion back = emul::cp1250FromUtf8(utf8);
        EXPECT_TRUE(back.ok);
        EXPECT_EQ(back.bytes, bytes);
    }
}

struct RefusedCase {
    const char *name;
    std::string text;
    std::size_t at;
    char32_t character; // 0: not UTF-8 there
};

class Refused : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(Refused, SaysWhereAndWhat)
{
    const emul::Cp1250Conversion result = emul::cp1250FromUtf8(GetParam().text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.at, GetParam().at);
    EXPECT_EQ(result.character, GetParam().character);
}

INSTANTIATE_TEST_SUITE_P(Table, Refused,
                         ::testing::Values(RefusedCase{"Arrow", "a \xE2\x86\x92", 2, 0x2192},
                                           RefusedCase{"Emoji", "\xF0\x9F\x98\x80", 0, 0x1F600},
                                           RefusedCase{"AcuteA", "\xC3\xA1\xC3\xA0", 2,
                                                       0xE0}, // á is there, à is not
                                           RefusedCase{"LoneContinuation", "ab\x80", 2, 0},
                                           RefusedCase{"Cp1250Byte",
                                                       "po\xE8"
                                                       "et",
                                                       2, 0},
                                           RefusedCase{"Truncated", "x\xC5", 1, 0},
                                           RefusedCase{"Overlong", "\xC0\xAF", 0, 0},
                                           RefusedCase{"Surrogate", "\xED\xA0\x80", 0, 0},
                                           RefusedCase{"BeyondUnicode", "\xF4\x90\x80\x80", 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Codepage1250, LenientConversionPassesBytesAndMarksMissingCharacters)
{
    EXPECT_EQ(emul::cp1250FromUtf8Leniently("po\xC4\x8D"
                                            "et \xE8 \xE2\x86\x92"),
              "po\xE8"
              "et \xE8 ?");
}

} // namespace
