/*
 * Checks that the field table agrees with the tag vocabularies and drives every field lookup.
 * keyFor turns a format and a name into a TagId, or nothing when that vocabulary lacks the name.
 * Each fieldTable() row ties a format and a field to a conversion and names. sample gives a stored
 * value the row's conversion accepts, and formatValue, MetadataTags and lookupInFormats must then
 * answer that row's field alone.
 */
#include <gtest/gtest.h>

#include <set>

#include "TagReader/FieldTable.hpp"

using namespace TagReader;

namespace {

// Every row's value is checked against each of these fields, so a row that answers a field it does
// not name shows up as a mismatch.
constexpr LookupField allFields[]{LookupField::grouping,    LookupField::title,       LookupField::album,
                                  LookupField::artist,      LookupField::albumArtist, LookupField::artwork,
                                  LookupField::trackNumber, LookupField::discNumber,  LookupField::date,
                                  LookupField::compilation, LookupField::genre,       LookupField::releaseLabel,
                                  LookupField::isrc};

// A stored value that every conversion accepts, and the answer it gives.
std::pair<TagValue, FieldValue> sample(Conversion conversion) {
    switch (conversion) {
    case Conversion::text: return {std::string("x"), std::string("x")};
    case Conversion::storedInteger: return {std::int64_t{7}, std::int64_t{7}};
    case Conversion::firstNumber:
    case Conversion::leadingNumber:
    // All three numeric conversions read the text "7" as the integer 7, so one sample serves them.
    case Conversion::integer: return {std::string("7"), std::int64_t{7}};
    case Conversion::flag: return {std::string("1"), true};
    case Conversion::year:
    case Conversion::date:
    case Conversion::dateList:
    case Conversion::yearAndDayMonth: return {std::string("2004"), MetadataDate{2004, std::nullopt}};
    }
    // Reached only for a conversion value outside the listed cases; it gives an empty pair.
    return {};
}

} // namespace

TEST(FieldTable, KeysFollowTheVocabularies) {
    EXPECT_EQ(keyFor(TagType::id3v2_4, "TDRC"), TagId::id3v2_4(ID3v2_4Tag::TDRC));
    // TDRC is in the ID3v2.4 vocabulary but not ID3v2.3, so the same name gives no key there.
    EXPECT_FALSE(keyFor(TagType::id3v2_3, "TDRC"));
    EXPECT_EQ(keyFor(TagType::vorbis, "TITLE"), TagId::vorbis("TITLE"));
    // Vorbis names are matched by case here: "title" does not give the key of "TITLE".
    EXPECT_NE(keyFor(TagType::vorbis, "title"), TagId::vorbis("TITLE"));
    EXPECT_EQ(keyFor(TagType::listInfo, "TSRC"), TagId::riffListInfo(ListInfoTag::TSRC));
    EXPECT_FALSE(keyFor(TagType::listInfo, "ISRC"));
    EXPECT_EQ(keyFor(TagType::id3v1, "albumName"), TagId::id3v1(ID3v1Tag::albumName));
    EXPECT_FALSE(keyFor(TagType::id3v1, "album"));
    EXPECT_FALSE(keyFor(TagType::id3v2_0, "TIT2"));
    // Empty names are unused slots; any other name a row holds must resolve in its format's
    // vocabulary.
    for (const auto& row : fieldTable()) {
        for (auto name : row.names) {
            if (!name.empty()) {
                EXPECT_TRUE(keyFor(row.format, name)) << name;
            }
        }
    }
}

// Each row alone makes its format answer that field, and only that field.
TEST(FieldTable, EveryRowDrivesTheLookup) {
    std::set<std::pair<TagType, LookupField>> seen;
    for (const auto& row : fieldTable()) {
        EXPECT_TRUE(seen.emplace(row.format, row.field).second) << "one row per format and field";
        EXPECT_NE(row.field, LookupField::artwork);
        const auto [stored, answer] = sample(row.conversion);
        // Only the row's first name is stored, so the result comes from this row alone.
        const TagMap raw{{*keyFor(row.format, row.names[0]), stored}};
        const MetadataTags tags(raw);
        // The map must be recognised as exactly one format, the row's own.
        ASSERT_EQ(tags.tagTypes(), std::vector<TagType>{row.format});
        for (auto field : allFields) {
            // Fields the row does not name must give an empty FieldValue.
            const auto expected = field == row.field ? answer : FieldValue{};
            EXPECT_EQ(formatValue(field, row.format, raw), expected)
                << row.names[0] << " for field " << static_cast<int>(field);
        }
        EXPECT_EQ(lookupInFormats(row.field, raw, tags.tagTypes()), answer) << row.names[0];
    }
    // Every format answers the title; only the ID3v2 versions and Vorbis the release label.
    for (auto format :
         {TagType::vorbis, TagType::id3v2_4, TagType::id3v2_3, TagType::id3v2_0, TagType::listInfo, TagType::id3v1})
        EXPECT_TRUE(seen.contains({format, LookupField::title}));
    EXPECT_FALSE(seen.contains({TagType::listInfo, LookupField::releaseLabel}));
    EXPECT_FALSE(seen.contains({TagType::id3v1, LookupField::genre}));
}

// The second name of a text row is a fallback: used only when the first holds no text.
TEST(FieldTable, FallbackNames) {
    for (auto format : {TagType::id3v2_4, TagType::id3v2_3}) {
        const auto grp1 = *keyFor(format, "GRP1");
        const auto tit1 = *keyFor(format, "TIT1");
        // With GRP1 absent, grouping falls back to TIT1's text.
        EXPECT_EQ(formatValue(LookupField::grouping, format, {{tit1, std::string("T")}}), FieldValue{std::string("T")});
        EXPECT_EQ(formatValue(LookupField::grouping, format, {{grp1, std::string("")}, {tit1, std::string("T")}}),
                  FieldValue{std::string("")});
        // An integer in GRP1 is not text, so TIT1's "T" is used instead.
        EXPECT_EQ(formatValue(LookupField::grouping, format, {{grp1, std::int64_t{1}}, {tit1, std::string("T")}}),
                  FieldValue{std::string("T")});
    }
}
