/*
 * Tests Song_V0's JSON form, its clearing of optional fields, UpdateSongRequest's wrapper, and
 * ReleaseDate's normalising constructor and strict text decoding. Song_V0 requires identifier and
 * duration; each other field is left out of the output when absent and written under its camelCase
 * name when set. ReleaseDate is written as year, month and day joined by hyphens without zero
 * padding, and its constructor drops parts it cannot keep, while decoding rejects impossible dates
 * with a fixed message.
 */
#include "ConnectModelsFixtures.hpp"

#include <cmath>
#include <limits>

#include "SonavelConnectModels/ReleaseDate.hpp"
#include "SonavelConnectModels/Song_V0.hpp"

using namespace SonavelConnectModels;
using namespace SonavelConnectModels::ConnectModelsFixtures;
using Foundation::Data;
using Foundation::Date;
using nlohmann::json;

namespace {

// Only the two required fields are set, so the encoded form must hold exactly these two keys.
Song_V0 minimalSong() {
    Song_V0 s;
    s.identifier = "song-1";
    s.duration = 215.5;
    return s;
}

// Every optional field is set; trackNumber 0 and isCompilation false check that falsy values are
// still written rather than treated as absent.
Song_V0 fullSong() {
    Song_V0 s;
    s.identifier = "song-1";
    s.title = "Title";
    s.artist = "Artist";
    s.albumArtist = "Album Artist";
    s.albumTitle = "Album";
    s.albumIdentifier = "album-1";
    s.trackNumber = 0;
    s.discNumber = 1;
    s.releaseYear = 2020;
    s.releaseDate = ReleaseDate(2020, 3, 7);
    s.duration = 215.25;
    s.artwork = Data::fromString("abc");
    s.isCompilation = false;
    s.genre = "Jazz";
    s.isrc = "USRC17607839";
    s.label = "Label";
    s.dateAdded = Date::fromTimeIntervalSinceReferenceDate(86400.5);
    return s;
}

struct DateExpectation {
    std::int64_t year;
    std::optional<std::int64_t> month;
    std::optional<std::int64_t> day;
};

void expectDate(const ReleaseDate& d, DateExpectation e, const std::string& label) {
    EXPECT_EQ(d.year(), e.year) << label;
    EXPECT_EQ(d.month(), e.month) << label;
    EXPECT_EQ(d.day(), e.day) << label;
}

} // namespace

// The exact JSON shows the wire form: releaseDate as unpadded text, artwork bytes as a string, and
// dateAdded as a number of seconds from the reference date.
TEST(Song_V0, FullSongRoundTripsThroughItsExactJSON) {
    const auto out = encoded(fullSong());
    EXPECT_EQ(out, json::parse(R"({"identifier":"song-1","title":"Title","artist":"Artist","albumArtist":"Album Artist",
        "albumTitle":"Album","albumIdentifier":"album-1","trackNumber":0,"discNumber":1,"releaseYear":2020,
        "releaseDate":"2020-3-7","duration":215.25,"artwork":"YWJj","isCompilation":false,"genre":"Jazz",
        "isrc":"USRC17607839","label":"Label","dateAdded":86400.5})"));
    // The decoded song must encode back to the same JSON, and its bytes, date and falsy fields
    // must survive unchanged.
    const auto back = decoded<Song_V0>(out.dump());
    EXPECT_EQ(encoded(back), out);
    EXPECT_EQ(back.artwork, Data::fromString("abc"));
    EXPECT_EQ(back.dateAdded, Date::fromTimeIntervalSinceReferenceDate(86400.5));
    EXPECT_EQ(back.isCompilation, false);
    EXPECT_EQ(back.trackNumber, 0);
}

TEST(Song_V0, MinimalSongHasExactlyIdentifierAndDuration) {
    const auto out = encoded(minimalSong());
    EXPECT_EQ(out, json::parse(R"({"identifier":"song-1","duration":215.5})"));
    // An integer is accepted for the double duration, a null title reads as absent, and the
    // snake_case album_artist key is ignored rather than read into albumArtist.
    const auto back = decoded<Song_V0>(R"({"identifier":"x","duration":215,"title":null,"album_artist":"ignored"})");
    EXPECT_EQ(back.duration, 215.0);
    EXPECT_FALSE(back.title || back.artist || back.albumArtist || back.albumTitle || back.albumIdentifier ||
                 back.trackNumber || back.discNumber || back.releaseYear || back.releaseDate || back.artwork ||
                 back.isCompilation || back.genre || back.isrc || back.label || back.dateAdded);
}

TEST(Song_V0, BytesAndDates) {
    auto s = minimalSong();
    s.artwork = Data{};
    // The reference date lies 978307200 seconds after 1970, so one day past it encodes as 86400,
    // and reading -86400 gives one day before it.
    s.dateAdded = Date::fromTimeIntervalSince1970(978307200.0 + 86400.0); // 2001-01-02T00:00:00Z
    const auto out = encoded(s);
    EXPECT_EQ(out.at("artwork"), "");
    EXPECT_EQ(out.at("dateAdded"), 86400);
    const auto back = decoded<Song_V0>(R"({"identifier":"x","duration":1,"dateAdded":-86400,"artwork":""})");
    EXPECT_EQ(back.dateAdded->timeIntervalSince1970(), 978307200.0 - 86400.0); // 2000-12-31T00:00:00Z
    EXPECT_EQ(back.artwork, Data{});
}

// With a NaN or infinite duration, encoding fails outright rather than writing a non-number.
TEST(Song_V0, NonFiniteDurationDoesNotEncode) {
    for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        auto s = minimalSong();
        s.duration = d;
        EXPECT_FALSE(Foundation::JSONEncoder{}.encode(s).has_value()) << d;
    }
}

TEST(Song_V0, DecodingFailures) {
    // A missing required key reports an empty path because the error sits on the enclosing object,
    // while a bad value reports its own key. A fractional track number is corrupted data, whereas
    // text for a number or a number for a bool is a type mismatch.
    expectFailures<Song_V0>({
        {"no identifier", R"({"duration":1})", Kind::keyNotFound, ""},
        {"no duration", R"({"identifier":"x"})", Kind::keyNotFound, ""},
        {"null duration", R"({"identifier":"x","duration":null})", Kind::valueNotFound, "duration"},
        {"duration as text", R"({"identifier":"x","duration":"1"})", Kind::typeMismatch, "duration"},
        {"title a number", R"({"identifier":"x","duration":1,"title":5})", Kind::typeMismatch, "title"},
        {"track number with fraction", R"({"identifier":"x","duration":1,"trackNumber":1.5})", Kind::dataCorrupted,
         "trackNumber"},
        {"compilation as number", R"({"identifier":"x","duration":1,"isCompilation":1})", Kind::typeMismatch,
         "isCompilation"},
        {"artwork outside alphabet", R"({"identifier":"x","duration":1,"artwork":"YW*j"})", Kind::dataCorrupted,
         "artwork"},
        {"artwork in base64url", R"({"identifier":"x","duration":1,"artwork":"-_-_"})", Kind::dataCorrupted, "artwork"},
        {"dateAdded as text", R"({"identifier":"x","duration":1,"dateAdded":"2001-01-01"})", Kind::typeMismatch,
         "dateAdded"},
        {"empty release date", R"({"identifier":"x","duration":1,"releaseDate":""})", Kind::dataCorrupted,
         "releaseDate", "Value found for ReleaseDate contains invalid values"},
        {"release date a number", R"({"identifier":"x","duration":1,"releaseDate":2020})", Kind::typeMismatch,
         "releaseDate"},
    });
    // A null release date, unlike an empty string, reads as absent.
    EXPECT_FALSE(decoded<Song_V0>(R"({"identifier":"x","duration":1,"releaseDate":null})").releaseDate.has_value());
}

TEST(Song_V0, ClearingRemovesOnlyNamedOptionalFields) {
    const auto s = fullSong();
    // identifier and duration are required, so naming them changes nothing, and naming artwork
    // twice does no harm.
    const auto c = s.clearing({Song_V0::Field::artwork, Song_V0::Field::dateAdded, Song_V0::Field::identifier,
                               Song_V0::Field::duration, Song_V0::Field::artwork});
    EXPECT_FALSE(c.artwork.has_value());
    EXPECT_FALSE(c.dateAdded.has_value());
    EXPECT_EQ(c.identifier, s.identifier);
    EXPECT_EQ(c.duration, s.duration);
    EXPECT_EQ(c.title, s.title);
    EXPECT_TRUE(s.artwork.has_value()); // the original is unchanged
    EXPECT_EQ(encoded(s.clearing({})), encoded(s));

    using F = Song_V0::Field;
    // Clearing these fifteen optional fields leaves only the two required keys in the output.
    const auto all = s.clearing({F::title, F::artist, F::albumArtist, F::albumTitle, F::albumIdentifier, F::trackNumber,
                                 F::discNumber, F::releaseYear, F::releaseDate, F::artwork, F::isCompilation, F::genre,
                                 F::isrc, F::label, F::dateAdded});
    EXPECT_EQ(encoded(all), json::parse(R"({"identifier":"song-1","duration":215.25})"));
}

TEST(Song_V0, PartNamesAreDistinct) { EXPECT_EQ(Song_V0::containerType, "song_container"); }

TEST(UpdateSongRequest, WrapsTheSongUnderSong) {
    const auto out = encoded(UpdateSongRequest{minimalSong()});
    EXPECT_EQ(out, json::parse(R"({"song":{"identifier":"song-1","duration":215.5}})"));
    EXPECT_EQ(decoded<UpdateSongRequest>(out.dump()).song.identifier, "song-1");
    // Errors inside the wrapped song carry the song prefix in their path; 2021 has no 29 February.
    expectFailures<UpdateSongRequest>({
        {"empty object", "{}", Kind::keyNotFound, ""},
        {"song lacks duration", R"({"song":{"identifier":"x"}})", Kind::keyNotFound, "song"},
        {"bad date inside", R"({"song":{"identifier":"x","duration":1,"releaseDate":"2021-2-29"}})",
         Kind::dataCorrupted, "song.releaseDate", "Value found for ReleaseDate is invalid date"},
    });
}

TEST(ReleaseDate, ConstructorNormalises) {
    struct Case {
        std::int64_t year;
        std::optional<std::int64_t> month, day;
        DateExpectation expected;
        const char* text;
    };
    // The constructor raises a year below 1 to 1. A month outside 1 to 12, or a day past the
    // month's end, drops both month and day, while a day below 1 or one given without a month
    // drops only the day. February 29 follows the Gregorian leap rule: 1900 has none, but 2000 and
    // 2020 do.
    const Case cases[] = {
        {2021, 2, 29, {2021, std::nullopt, std::nullopt}, "2021"}, // no 29 February: month goes too
        {2020, 2, 29, {2020, 2, 29}, "2020-2-29"},
        {0, std::nullopt, std::nullopt, {1, std::nullopt, std::nullopt}, "1"},
        {-5, 3, 1, {1, 3, 1}, "1-3-1"},
        // A day without a month is dropped, so the date round-trips as the year alone.
        {2020, 0, 15, {2020, std::nullopt, std::nullopt}, "2020"},
        {2020, std::nullopt, 5, {2020, std::nullopt, std::nullopt}, "2020"},
        {2020, 13, 1, {2020, std::nullopt, std::nullopt}, "2020"},
        {2020, 4, 31, {2020, std::nullopt, std::nullopt}, "2020"},
        {2020, 4, -1, {2020, 4, std::nullopt}, "2020-4"},
        {1900, 2, 29, {1900, std::nullopt, std::nullopt}, "1900"},
        {2000, 2, 29, {2000, 2, 29}, "2000-2-29"},
        {2020, 12, 31, {2020, 12, 31}, "2020-12-31"},
    };
    for (const auto& c : cases) {
        const ReleaseDate d(c.year, c.month, c.day);
        // Absent parts show as -99 so that each failure names its case.
        const std::string label = std::to_string(c.year) + "/" + std::to_string(c.month.value_or(-99)) + "/" +
                                  std::to_string(c.day.value_or(-99));
        expectDate(d, c.expected, label);
        EXPECT_EQ(d.text(), c.text) << label;
        // Each normalised date must read back from its own text to the same parts.
        auto back = ReleaseDate::fromString(d.text());
        ASSERT_TRUE(back.has_value()) << label;
        expectDate(*back, c.expected, label + " read back");
    }
}

TEST(ReleaseDate, DecodesTextForms) {
    struct Case {
        const char* text;
        DateExpectation expected;
        const char* written;
    };
    // Decoding accepts zero padding and a leading plus sign and turns year 0 into 1. A month or
    // day of 0 counts as absent, and a zero month drops the day as well; output is always the
    // unpadded form.
    const Case cases[] = {
        {"2020-03-07", {2020, 3, 7}, "2020-3-7"},
        {"+2020", {2020, std::nullopt, std::nullopt}, "2020"},
        {"0", {1, std::nullopt, std::nullopt}, "1"},
        {"2020-0", {2020, std::nullopt, std::nullopt}, "2020"},
        {"2020-0-15", {2020, std::nullopt, std::nullopt}, "2020"},
        {"2020-3-0", {2020, 3, std::nullopt}, "2020-3"},
        {"2020-3", {2020, 3, std::nullopt}, "2020-3"},
        {"2024-2-29", {2024, 2, 29}, "2024-2-29"},
    };
    for (const auto& c : cases) {
        // The text is wrapped as a JSON string because ReleaseDate decodes from a string value.
        auto d = decoded<ReleaseDate>(json(c.text).dump());
        expectDate(d, c.expected, c.text);
        EXPECT_EQ(encoded(d), json(c.written)) << c.text;
    }
}

TEST(ReleaseDate, DecodingFailures) {
    const std::string invalidValues(ReleaseDate::invalidValuesMessage);
    const std::string invalidDate(ReleaseDate::invalidDateMessage);
    std::vector<FailureCase> cases;
    // Malformed text fails with the invalid-values message: empty text, a negative sign, doubled
    // or dangling separators, spaces, extra parts, a time suffix, a doubled plus, an overflowing
    // number or words.
    for (const char* t : {"", "-2020", "2020--5", "2020-3-x", " 2020", "2020- 3", "2020-3-7-1", "2020-03-07T00:00:00Z",
                          "++2020", "+", "2020-99999999999999999999", "twenty"}) {
        cases.push_back({t, json(t).dump(), Kind::dataCorrupted, "", invalidValues});
    }
    // Well-formed text that names an impossible date, such as month 13, 31 April or 29 February
    // outside a leap year, fails with the invalid-date message instead.
    for (const char* t : {"2020-13", "2021-2-29", "2020-4-31", "2020-1-32", "1900-2-29", "99999999"}) {
        cases.push_back({t, json(t).dump(), Kind::dataCorrupted, "", invalidDate});
    }
    // A bare number is a type mismatch, and its description is not checked.
    cases.push_back({"number", "2020", Kind::typeMismatch, ""});
    expectFailures<ReleaseDate>(cases);
    // The exact description, nothing more.
    auto r = Foundation::JSONDecoder{}.decode<ReleaseDate>(R"("2020-13")");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debugDescription, invalidDate);
}
