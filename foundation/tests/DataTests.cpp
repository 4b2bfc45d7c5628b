/*
 * Checks base64 and base64url coding of Data against known vectors and malformed text, and that
 * UUID text is uppercase and parses back in either case.
 */
#include <gtest/gtest.h>

#include "Foundation/Data.hpp"
#include "Foundation/UUID.hpp"

using Foundation::Data;

TEST(Data, Base64RoundTripsRfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : cases) {
        EXPECT_EQ(Data::fromString(plain).base64EncodedString(), encoded);
        auto back = Data::fromBase64(encoded);
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(back->toString(), plain);
    }
}

TEST(Data, Base64RefusesMalformedText) {
    // Each string breaks a different rule: the length is not a multiple of four, the padding is
    // missing, misplaced or too long, or there is a character outside the alphabet, a space or a
    // newline. In "Zh==" the last character leaves nonzero bits over, where "Zg==" leaves none.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zm 9v", "Zh==", "====", "Zm9v\n"}) {
        EXPECT_FALSE(Data::fromBase64(bad)) << bad;
    }
}

TEST(Data, Base64URLHasNoPaddingAndUrlAlphabet) {
    const Data bytes{0xfb, 0xff, 0xfe};
    EXPECT_EQ(bytes.base64URLEncodedString(), "-__-");
    EXPECT_EQ(bytes.base64EncodedString(), "+//+");
    EXPECT_EQ(Data{0xfb}.base64URLEncodedString(), "-w");
    EXPECT_EQ(*Data::fromBase64URL("-w"), Data{0xfb});
    // The URL form reads text with or without padding. A length leaving one character over can
    // never be valid, and the standard alphabet's '+' is refused.
    EXPECT_EQ(*Data::fromBase64URL("-w=="), Data{0xfb});
    EXPECT_FALSE(Data::fromBase64URL("abcde")); // remainder 1
    EXPECT_FALSE(Data::fromBase64URL("+w"));
}

TEST(UUID, UppercaseTextAndEitherCaseParsing) {
    Foundation::UUID id;
    const auto text = id.uuidString();
    ASSERT_EQ(text.size(), 36u);
    // In UUID text, position 14 is the version digit, which is 4 for a random UUID.
    EXPECT_EQ(text[14], '4');
    for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'z');
    auto lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Foundation::UUID::fromString(lower), id);
    EXPECT_FALSE(Foundation::UUID::fromString("not-a-uuid"));
    EXPECT_FALSE(Foundation::UUID::fromString("E621E1F8C36C495A93FC0C247A3E6E5F0000"));
}
