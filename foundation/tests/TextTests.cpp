#include <gtest/gtest.h>

#include <unicode/utf8.h>

#include "Foundation/Text.hpp"

using namespace Foundation;

namespace {

// ICU's reading of the same bytes, as the reference.
bool icuValid(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

} // namespace

TEST(Text, ASCIICaseOnlyTouchesASCIILetters) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"", "", true},
        {"MP3", "mp3", true},
        {"@[`{", "`{@[", false},         // the neighbours of the letter ranges are not letters
        {"\xC3\x89", "\xC3\xA9", false}, // É and é: not ASCII
        {"abc", "abcd", false},
        {"a\0b", "A\0B", true},
    };
    for (const auto& c : cases) EXPECT_EQ(equalsIgnoringASCIICase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(asciiLowercased("MiXeD-\xC3\x89-@[Z]"), "mixed-\xC3\x89-@[z]");
    EXPECT_EQ(asciiUppercased("mixed-\xC3\xA9-`{a}"), "MIXED-\xC3\xA9-`{A}");
}

TEST(Text, UTF8ValidityAgreesWithICU) {
    const std::string_view cases[] = {
        "",
        "plain",
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x8E\xB5",
        "\xF4\x8F\xBF\xBF",
        "\xEF\xBF\xBE",
        "\x80",
        "\xC3",
        "\xC3\x28",
        "\xC0\xAF",
        "\xC1\xBF",
        "\xE0\x80\xAF",
        "\xE0\x9F\xBF",
        "\xED\xA0\x80",
        "\xED\xBF\xBF",
        "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xFF",
        "\xE2\x82",
        "ok\xF0\x9F\x8E",
        std::string_view("\0", 1),
    };
    for (auto c : cases) EXPECT_EQ(isValidUTF8(c), icuValid(c)) << testing::PrintToString(std::string(c));
    // Every one- and two-byte text, and three-byte texts that start a multi-byte sequence.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char two[] = {static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(isValidUTF8({two, 2}), icuValid({two, 2})) << a << " " << b;
            if (a < 0xE0) continue;
            for (int d : {0x00, 0x80, 0xBF, 0xC0}) {
                const char three[] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(d)};
                ASSERT_EQ(isValidUTF8({three, 3}), icuValid({three, 3})) << a << " " << b << " " << d;
            }
        }
    }
}
