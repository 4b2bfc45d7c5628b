/*
 * Checks the content-matching records in their snake_case JSON form. Absent optional members are
 * left out on write, and either a missing key or null reads back as absent. The map-valued
 * responses round-trip through MatchedContent objects. The failure tables fix which DecodingError
 * kind and path each malformed input yields, including paths into maps and arrays.
 */
#include "ConnectModelsFixtures.hpp"

#include "SonavelConnectModels/SongContent.hpp"

using namespace SonavelConnectModels;
using namespace SonavelConnectModels::ConnectModelsFixtures;
using nlohmann::json;

TEST(SongContent, RoundTripsAndLeavesAbsentMembersOut) {
    // Every optional is nullopt here, so only "id" and "title" are written and nothing appears as
    // null.
    const SongContent only{"s1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Song"};
    EXPECT_EQ(encoded(only), json::parse(R"({"id":"s1","title":"Song"})"));

    // Track number 0 is a present value, so it is written and read back as 0 rather than dropped
    // as empty.
    const SongContent full{"s2", 0, 1, "AA", "Album", "TA", "T"};
    const auto out = encoded(full);
    EXPECT_EQ(out, json::parse(R"({"id":"s2","track_number":0,"disc_number":1,"album_artist":"AA","album":"Album",
        "track_artist":"TA","title":"T"})"));
    const auto back = decoded<SongContent>(out.dump());
    EXPECT_EQ(back.trackNumber, 0);
    EXPECT_EQ(encoded(back), out);

    const auto list = encoded(std::vector<SongContent>{only, full});
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.at(1).at("id"), "s2");
    EXPECT_EQ(decoded<std::vector<SongContent>>(list.dump()).size(), 2u);
}

TEST(AlbumContent, RoundTripsWithOptionalYearAndLabel) {
    const AlbumContent a{"a1", "Album", "Artist", 1999, "Label"};
    const auto out = encoded(a);
    EXPECT_EQ(out, json::parse(R"({"id":"a1","title":"Album","artist":"Artist","year":1999,"label":"Label"})"));
    EXPECT_EQ(encoded(decoded<AlbumContent>(out.dump())), out);
    const auto nulls = decoded<AlbumContent>(R"({"id":"a","title":"t","artist":"r","year":null})");
    EXPECT_FALSE(nulls.year.has_value());
    EXPECT_FALSE(nulls.label.has_value());
}

TEST(ExistsResponse, RoundTripsAndReadsMissingOrNullMatchesAsEmpty) {
    const ExistsResponse r{{"s1", "s2"}, {{"s3", MatchedContent{"p3"}}}};
    const auto out = encoded(r);
    EXPECT_EQ(out, json::parse(R"({"missing_songs":["s1","s2"],"matched_content":{"s3":{"id":"p3"}}})"));
    const auto back = decoded<ExistsResponse>(out.dump());
    EXPECT_EQ(back.missingSongs, r.missingSongs);
    EXPECT_EQ(back.matchedContent.at("s3").id, "p3");

    // A missing or null matched_content reads as an empty map, while missing_songs is required, as
    // the failure table below shows.
    for (const char* text : {R"({"missing_songs":[]})", R"({"missing_songs":[],"matched_content":null})"}) {
        const auto e = decoded<ExistsResponse>(text);
        EXPECT_TRUE(e.missingSongs.empty()) << text;
        EXPECT_TRUE(e.matchedContent.empty()) << text;
    }
    // The three ids "a", "b", "a" read back as two entries, so repeated missing songs collapse
    // into one.
    EXPECT_EQ(decoded<ExistsResponse>(R"({"missing_songs":["a","b","a"]})").missingSongs.size(), 2u);
    // On write both members appear even when empty, as [] and {}.
    EXPECT_EQ(encoded(ExistsResponse{}), json::parse(R"({"missing_songs":[],"matched_content":{}})"));
    // Unknown members at every level are ignored.
    const auto extra = decoded<ExistsResponse>(
        R"({"missing_songs":[],"x":1,"matched_content":{"k":{"id":"v","other":[1]}},"Missing_Songs":null})");
    EXPECT_EQ(extra.matchedContent.at("k").id, "v");
}

TEST(ResolveAlbumsResponse, RoundTrips) {
    const ResolveAlbumsResponse r{{{"a1", MatchedContent{"x1"}}, {"a2", MatchedContent{"x2"}}}};
    const auto out = encoded(r);
    EXPECT_EQ(out, json::parse(R"({"resolved_albums":{"a1":{"id":"x1"},"a2":{"id":"x2"}}})"));
    EXPECT_EQ(decoded<ResolveAlbumsResponse>(out.dump()).resolvedAlbums.size(), 2u);
    EXPECT_TRUE(decoded<ResolveAlbumsResponse>(R"({"resolved_albums":{}})").resolvedAlbums.empty());
}

TEST(ContentMatching, DecodingFailures) {
    // Nested paths join map keys with dots, as in "matched_content.s1", and put array indexes in
    // brackets.
    expectFailures<ExistsResponse>({
        {"no missing_songs", R"({"matched_content":{}})", Kind::keyNotFound, ""},
        {"null missing_songs", R"({"missing_songs":null})", Kind::valueNotFound, "missing_songs"},
        {"match without id", R"({"missing_songs":[],"matched_content":{"s1":{}}})", Kind::keyNotFound,
         "matched_content.s1"},
        {"matches as array", R"({"missing_songs":[],"matched_content":[]})", Kind::typeMismatch, "matched_content"},
        {"missing song not a string", R"({"missing_songs":[1]})", Kind::typeMismatch, "missing_songs[0]"},
    });
    expectFailures<ResolveAlbumsResponse>({
        {"empty object", "{}", Kind::keyNotFound, ""},
        {"id a number", R"({"resolved_albums":{"a":{"id":1}}})", Kind::typeMismatch, "resolved_albums.a.id"},
    });
    expectFailures<SongContent>({
        {"no title", R"({"id":"s"})", Kind::keyNotFound, ""},
        {"track number as text", R"({"id":"s","title":"t","track_number":"1"})", Kind::typeMismatch, "track_number"},
        {"disc number too large", R"({"id":"s","title":"t","disc_number":1e30})", Kind::dataCorrupted, "disc_number"},
        {"camel case ignored", R"({"id":"s","title":"t","trackNumber":"x","track_number":2.5})", Kind::dataCorrupted,
         "track_number"},
    });
    expectFailures<AlbumContent>({
        {"year as text", R"({"id":"a","title":"t","artist":"r","year":"1999"})", Kind::typeMismatch, "year"},
        {"no artist", R"({"id":"a","title":"t"})", Kind::keyNotFound, ""},
    });
    expectFailures<std::vector<SongContent>>({
        {"bad element fails the list", R"([{"id":"a","title":"t"},{"id":"b"}])", Kind::keyNotFound, "[1]"},
    });
}
