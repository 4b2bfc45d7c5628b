/*
 * Tests text helpers: ASCII-only case folding, and a UTF-8 check compared with ICU's decoder on
 * fixed cases, every two-byte input and selected three-byte inputs. It also tests sanitizing of
 * names into one trimmed line of shown characters, cut at a scalar-value limit with an ellipsis,
 * and a file-name display form that replaces each byte that is not valid UTF-8 with U+FFFD. Each
 * sanitized or display output is also checked to be valid UTF-8 and unchanged by a second pass.
 */
#include <gtest/gtest.h>

#include <unicode/utf8.h>

#include <string>
#include <vector>

#include "Foundation/Text.hpp"

using namespace Foundation;

namespace {

// ICU's reading of the same bytes, as the reference.
bool icuValid(std::string_view text) {
    // U8_NEXT reads one code point starting at i, moves i past it, and sets c to a negative value
    // on an ill-formed sequence.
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
    // "@[`{" pairs each character with one exactly 0x20 away, for example '@' 0x40 and '`' 0x60.
    // Folding by that bit alone would make them equal, but none of them is a letter.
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
    // Only A–Z change; the bytes of É and the neighbours @, [ and ] stay as they are.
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

namespace {

std::size_t scalarCount(std::string_view text) {
    std::size_t n = 0;
    // Counts the bytes that are not continuation bytes (10xxxxxx), so "é" (C3 A9) counts as 1. The
    // count is only right for valid UTF-8, which every checked output is.
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

} // namespace

TEST(Text, SanitizedNameKeepsOneLineOfShownCharacters) {
    using namespace std::string_literals;
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        std::string text, expected;
    };
    // The default limit here is 255 scalar values. 256 "é" become 254 plus an ellipsis. 253 'a' +
    // " bc" is cut to 253 'a', a space and the ellipsis, the space is dropped, and 254 remain.
    // Trailing whitespace and controls are trimmed before cutting, so 255 'a' followed by them
    // stays whole.
    const std::vector<Case> cases{
        {"Kitchen Phone", "Kitchen Phone"},
        {"", ""},
        {"Anna's\nPhone\n", "Anna's Phone"},
        {"\r\n  Lead and trail \t ", "Lead and trail"},
        {"A\r\nB\vC\fD\tE", "A B C D E"},
        {"A\xC2\x85"
         "B\xE2\x80\xA8"
         "C\xE2\x80\xA9"
         "D",
         "A B C D"}, // U+0085, U+2028, U+2029
        {"Two   spaces", "Two spaces"},
        {"\n2026-12-13 12:00:00 forged", "2026-12-13 12:00:00 forged"},
        // Controls: C0 (NUL and ESC included), DEL, C1 (U+0080, U+009B).
        {"N\0U\x01L\x1B[31mL\x7F"
         "E\xC2\x80"
         "D\xC2\x9B"s,
         "NUL[31mLED"},
        // Every bidirectional mark, embedding, override and isolate.
        {"\xE2\x80\xAE"
         "enohP",
         "enohP"},
        {"a\xE2\x80\x8E"
         "b\xE2\x80\x8F"
         "c\xD8\x9C"
         "d\xE2\x80\xAA"
         "e\xE2\x80\xAB"
         "f\xE2\x80\xAC"
         "g\xE2\x80\xAD"
         "h\xE2\x80\xAE"
         "i\xE2\x81\xA6"
         "j\xE2\x81\xA7"
         "k\xE2\x81\xA8"
         "l\xE2\x81\xA9"
         "m",
         "abcdefghijklm"},
        {"\n\t\x01\xE2\x80\xAE \r", ""},
        // Text for people stays: accents, scripts, emoji with joiners and variation selectors.
        {"B\xC3\xBCro \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "B\xC3\xBCro \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xE2\x9D\xA4\xEF\xB8\x8F",
         "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xE2\x9D\xA4\xEF\xB8\x8F"},
        // Bytes that are not UTF-8 read as U+FFFD, one each.
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // The limit counts scalar values, not bytes; exactly the limit is kept whole.
        {repeated("\xC3\xA9", 255), repeated("\xC3\xA9", 255)},
        {repeated("\xC3\xA9", 256), repeated("\xC3\xA9", 254) + ellipsis},
        {repeated("\xF0\x9F\x8E\xB5", 1000), repeated("\xF0\x9F\x8E\xB5", 254) + ellipsis},
        {repeated("a", 255) + "\n\n  \x01", repeated("a", 255)},
        // No space before the ellipsis.
        {repeated("a", 253) + " bc", repeated("a", 253) + ellipsis},
        {repeated("a", 254) + " b", repeated("a", 254) + ellipsis},
    };
    // Besides the expected text, every output must be valid UTF-8, be within the limit and come
    // back unchanged from a second pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 80)));
        const auto shown = sanitizedName(c.text);
        EXPECT_EQ(shown, c.expected);
        EXPECT_TRUE(isValidUTF8(shown));
        EXPECT_LE(scalarCount(shown), nameLengthLimit);
        EXPECT_EQ(sanitizedName(shown), shown) << "a second pass changes nothing";
    }
}

TEST(Text, SanitizedNameCutsAtTheGivenLimit) {
    // The ellipsis counts toward the limit: with limit 3, "abcdef" keeps two letters. A text
    // exactly at the limit is kept, limit 1 leaves only the ellipsis, and limit 0 gives an empty
    // string.
    EXPECT_EQ(sanitizedName("abcdef", 3), "ab\xE2\x80\xA6");
    EXPECT_EQ(sanitizedName("abc", 3), "abc");
    EXPECT_EQ(sanitizedName("ab", 1), "\xE2\x80\xA6");
    EXPECT_EQ(sanitizedName("a", 1), "a");
    EXPECT_EQ(sanitizedName("abc", 0), "");
}

// What a hostile phone sends: half a megabyte of lines behind a right-to-left override.
TEST(Text, SanitizedNameOfAHugeMultiLineNameIsOneShortLine) {
    std::string name = "\xE2\x80\xAE";
    for (int i = 0; name.size() < 500 * 1000; ++i) name += "2026-12-13 12:00:00 line " + std::to_string(i) + "\r\n";
    const auto shown = sanitizedName(name);
    EXPECT_LE(scalarCount(shown), nameLengthLimit);
    // The cut may drop one space before the ellipsis, so one scalar below the limit is allowed.
    EXPECT_GE(scalarCount(shown), nameLengthLimit - 1) << "at most a space before the ellipsis goes";
    EXPECT_TRUE(shown.starts_with("2026-12-13 12:00:00 line 0 2026-12-13 12:00:00 line 1 ")) << shown;
    EXPECT_TRUE(shown.ends_with("\xE2\x80\xA6"));
    // No byte below 0x20 is left; the bytes of multi-byte characters are all 0x80 or above.
    for (const char c : shown) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << shown;
    EXPECT_EQ(shown.find("\xE2\x80\xAE"), std::string::npos);
}

// Names as old media and archives leave them. The expected texts are GLib's answers
// (g_filename_display_name and g_utf8_make_valid, checked by the oracle suite beside this one).
TEST(Text, FileNameDisplayTextReplacesEachByteThatIsNotUTF8) {
    using namespace std::string_literals;
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string name, shown;
    };
    // Valid UTF-8, including noncharacters and every control except NUL, passes through unchanged.
    // Each byte that does not fit is replaced on its own, so "\xC3\xC3\xA9" loses only the first
    // lead byte and keeps é.
    const std::vector<Case> cases{
        {"Latin-1 e acute", "caf\xE9.mp3", "caf" + fffd + ".mp3"},
        {"CP1252 curly quotes and euro sign", "\x93Hit\x94 \x80 5.mp3", fffd + "Hit" + fffd + " " + fffd + " 5.mp3"},
        {"UTF-8 accents unchanged", "Caf\xC3\xA9 D\xC3\xA9j\xC3\xA0 Vu.flac", "Caf\xC3\xA9 D\xC3\xA9j\xC3\xA0 Vu.flac"},
        {"plain ASCII, quotes and backslash unchanged", "Track \"1\" \\ b.mp3", "Track \"1\" \\ b.mp3"},
        {"empty", "", ""},
        {"four-byte scalar and U+FFFD itself unchanged", "\xF0\x9F\x8E\xB5" + fffd + ".ogg",
         "\xF0\x9F\x8E\xB5" + fffd + ".ogg"},
        {"noncharacter U+FFFE is UTF-8", "\xEF\xBF\xBE", "\xEF\xBF\xBE"},
        {"controls other than NUL are UTF-8", "a\x01\n\x7F", "a\x01\n\x7F"},
        // A sequence cut short is replaced byte by byte, not as one.
        {"two of three bytes at the end", "song\xE2\x82", "song" + fffd + fffd},
        {"three of four bytes at the end", "song\xF0\x9F\x8E", "song" + fffd + fffd + fffd},
        {"lead byte alone at the end", "caf\xC3", "caf" + fffd},
        {"sequence cut by an ASCII byte", "\xE2\x82x.mp3", fffd + fffd + "x.mp3"},
        {"lead byte followed by another lead", "\xC3\xC3\xA9", fffd + "\xC3\xA9"},
        {"stray continuation bytes", "\x80\xBF.wav", fffd + fffd + ".wav"},
        // Forms that would decode to a scalar value but are not UTF-8.
        {"overlong slash, two bytes",
         "a\xC0\xAF"
         "b",
         "a" + fffd + fffd + "b"},
        {"overlong slash, three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"overlong, four bytes", "\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"bytes that start nothing", "\xF5\xFE\xFF", fffd + fffd + fffd},
        {"NUL", "a\0b"s, "a" + fffd + "b"},
    };
    // The display text must be valid UTF-8 and stay unchanged when it is passed through again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto shown = fileNameDisplayText(c.name);
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(isValidUTF8(shown));
        EXPECT_EQ(fileNameDisplayText(shown), shown) << "a second pass changes nothing";
    }
}
