/*
 * Checks that raw tag names map to a vocabulary case only on an exact, case-sensitive match in the
 * right format version, that each vocabulary has a fixed number of cases, that frames report their
 * expected tag type, and that tag ids from different versions or spellings stay distinct.
 */
#include <gtest/gtest.h>

#include "TagReader/TagModel.hpp"

using namespace TagReader;

TEST(Vocabularies, ExactMatching) {
    EXPECT_FALSE(fromRawValue<ID3v2_3Tag>("TDRC"));
    EXPECT_EQ(fromRawValue<ID3v2_4Tag>("TDRC"), ID3v2_4Tag::TDRC);
    EXPECT_EQ(static_cast<int>(ID3v2_4Tag::TDRC), 12);
    EXPECT_EQ(fromRawValue<ID3v2_4Tag>("TYER"), ID3v2_4Tag::TYER);
    EXPECT_FALSE(fromRawValue<ID3v2_3Tag>("tit2"));
    // An embedded NUL or a trailing space must not be trimmed away before matching.
    EXPECT_FALSE(fromRawValue<ID3v2_3Tag>(std::string_view("TIT2\0", 5)));
    EXPECT_FALSE(fromRawValue<ID3v2_3Tag>("TIT2 "));
    // ID3v1 cases match whole names only, so the prefix "album" does not find albumName.
    EXPECT_FALSE(fromRawValue<ID3v1Tag>("album"));
    EXPECT_EQ(fromRawValue<ID3v1Tag>("albumName"), ID3v1Tag::albumName);
    EXPECT_FALSE(fromRawValue<ListInfoTag>("ISRC"));
    EXPECT_EQ(fromRawValue<ListInfoTag>("TSRC"), ListInfoTag::TSRC);
    EXPECT_EQ(allCases<ID3v1Tag>().size(), 6u);
    EXPECT_EQ(allCases<ID3v2_0Tag>().size(), 15u);
    EXPECT_EQ(allCases<ID3v2_3Tag>().size(), 18u);
    EXPECT_EQ(allCases<ID3v2_4Tag>().size(), 20u);
    EXPECT_EQ(allCases<ListInfoTag>().size(), 9u);
    EXPECT_EQ(tagType(ID3v2_3Tag::COMM), ID3v2_TagType::comment);
    EXPECT_EQ(tagType(ID3v2_4Tag::USLT), ID3v2_TagType::unsyncedLyrics);
    EXPECT_EQ(tagType(ID3v2_0Tag::COM), ID3v2_TagType::comment);
    EXPECT_EQ(tagType(ID3v2_0Tag::TT2), ID3v2_TagType::text);
    EXPECT_NE(TagId::id3v2_3(ID3v2_3Tag::TIT2), TagId::id3v2_4(ID3v2_4Tag::TIT2));
    EXPECT_NE(TagId::vorbis("TITLE"), TagId::vorbis("title"));
}
