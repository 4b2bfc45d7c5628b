/*
 * Tests that LibraryLookupResponse and its song, album, playlist and collection records decode
 * from snake_case JSON, report bad input with the right error kind and coding path, and encode to
 * JSON that decodes back to the same value. Failure rows give a label, the input, the expected
 * kind, the dotted coding path and, where set, the exact description.
 */
#include "ConnectModelsFixtures.hpp"

#include "SonavelConnectModels/LibraryLookupResponse.hpp"

using namespace SonavelConnectModels;
using namespace SonavelConnectModels::ConnectModelsFixtures;
using nlohmann::json;

namespace {

// One answer that touches every list: a percent-encoded file URL, a song with no URL, an album
// whose genres repeat Rock, album artists both present and absent, and a top-level key that no
// model reads.
const char* fullAnswer = R"({
  "songs": [
    {"identifier": "s1", "asset_url": "file:///Users/a/Music/One%20Song.mp3",
     "metadata": {"identifier": "s1", "duration": 200, "title": "One", "releaseDate": "2019-12"}},
    {"identifier": "s2", "metadata": {"identifier": "s2", "duration": 1.5}}
  ],
  "albums": [
    {"identifier": "a1", "title": "Album", "artist": "Band", "genres": ["Rock", "Pop", "Rock"],
     "songs": [{"identifier": "s1", "title": "One", "artist_name": "Band",
                "album": {"identifier": "a1", "title": "Album", "artist": {"identifier": "r1", "name": "Band"}}},
               {"identifier": "s3", "title": "Three", "artist_name": "Band", "album": {"identifier": "a1", "title": "Album"}}]}
  ],
  "playlists": [{"identifier": "p1", "title": "Mix", "songs": [{"identifier": "s2", "title": "Two", "artist_name": "X"}]}],
  "collections": [{"identifier": "c1", "title": "Box", "albums": [
     {"identifier": "a2", "title": "Other", "artist": "Y", "genres": [], "songs": []}]}],
  "unknown": {"songs": 5}
})";

} // namespace

TEST(LibraryLookupResponse, FullAnswerRoundTripsThroughItsExactJSON) {
    const auto r = decoded<LibraryLookupResponse>(fullAnswer);
    ASSERT_EQ(r.songs.size(), 2u);
    ASSERT_TRUE(r.songs[0].assetURL.has_value());
    // absoluteString keeps the %20, while path() gives the decoded space.
    EXPECT_EQ(r.songs[0].assetURL->absoluteString(), "file:///Users/a/Music/One%20Song.mp3");
    EXPECT_EQ(r.songs[0].assetURL->path(), "/Users/a/Music/One Song.mp3");
    EXPECT_EQ(r.songs[0].metadata.releaseDate->month(), 12);
    EXPECT_FALSE(r.songs[1].assetURL.has_value());
    ASSERT_EQ(r.albums.size(), 1u);
    EXPECT_EQ(r.albums[0].genres, (std::set<std::string>{"Pop", "Rock"}));
    EXPECT_EQ(r.albums[0].songs[0].album->artist->name, "Band");
    EXPECT_FALSE(r.albums[0].songs[1].album->artist.has_value());
    EXPECT_FALSE(r.playlists[0].songs[0].album.has_value());
    EXPECT_EQ(r.collections[0].albums[0].identifier, "a2");

    // The expected output is the input minus what decoding drops or normalises: the unknown key is
    // not kept, genres come back once each in sorted order, and the integer duration is written as
    // a floating value.
    auto expected = json::parse(fullAnswer);
    expected.erase("unknown");
    expected["albums"][0]["genres"] = {"Pop", "Rock"}; // a set: duplicates merged
    expected["songs"][0]["metadata"]["duration"] = 200.0;
    const auto out = encoded(r);
    EXPECT_EQ(out, expected);
    // Decoding the output and encoding it again must reproduce it exactly.
    EXPECT_EQ(encoded(decoded<LibraryLookupResponse>(out.dump())), out);
}

TEST(LibraryLookupResponse, MissingOrNullListsAreEmptyAndAreAlwaysWritten) {
    const json empty = json::parse(R"({"songs":[],"albums":[],"playlists":[],"collections":[]})");
    // An empty object and explicit nulls both decode to four empty lists, and encoding writes all
    // four keys as empty arrays rather than leaving them out.
    for (const char* text : {"{}", R"({"songs":null,"albums":null,"playlists":null,"collections":null})"}) {
        const auto r = decoded<LibraryLookupResponse>(text);
        EXPECT_TRUE(r.songs.empty() && r.albums.empty() && r.playlists.empty() && r.collections.empty()) << text;
        EXPECT_EQ(encoded(r), empty) << text;
    }
    const auto onlySongs =
        decoded<LibraryLookupResponse>(R"({"songs":[{"identifier":"s","metadata":{"identifier":"s","duration":1}}]})");
    EXPECT_EQ(onlySongs.songs.size(), 1u);
    EXPECT_TRUE(onlySongs.albums.empty() && onlySongs.playlists.empty() && onlySongs.collections.empty());
}

// A null asset_url reads as absent, and an absent URL is left out of the output rather than
// written as null.
TEST(LibrarySongDetails, AbsentURLIsLeftOut) {
    const auto d = decoded<LibrarySongDetails>(
        R"({"identifier":"s","asset_url":null,"metadata":{"identifier":"s","duration":1}})");
    EXPECT_FALSE(d.assetURL.has_value());
    EXPECT_FALSE(encoded(d).contains("asset_url"));
}

TEST(LibraryLookup, DecodingFailures) {
    const std::string meta = R"("metadata":{"identifier":"s","duration":1})";
    // An unparsable or empty URL is corrupted data, but a number there is a type mismatch; a
    // missing metadata key reports an empty path, while a bad date inside metadata reports
    // metadata.releaseDate.
    expectFailures<LibrarySongDetails>({
        {"unparsable URL", R"({"identifier":"s","asset_url":"file:///a b.mp3",)" + meta + "}", Kind::dataCorrupted,
         "asset_url"},
        {"empty URL", R"({"identifier":"s","asset_url":"",)" + meta + "}", Kind::dataCorrupted, "asset_url"},
        {"URL a number", R"({"identifier":"s","asset_url":5,)" + meta + "}", Kind::typeMismatch, "asset_url"},
        {"no metadata", R"({"identifier":"s"})", Kind::keyNotFound, ""},
        {"bad release date",
         R"({"identifier":"s","metadata":{"identifier":"s","duration":1,"releaseDate":"2020-4-31"}})",
         Kind::dataCorrupted, "metadata.releaseDate", "Value found for ReleaseDate is invalid date"},
    });
    // Keys must match exactly, so artistName does not stand in for artist_name; an album artist,
    // when present, must carry a name.
    expectFailures<LibrarySongSummary>({
        {"no artist_name", R"({"identifier":"s","title":"t"})", Kind::keyNotFound, ""},
        {"field name does not stand in", R"({"identifier":"s","title":"t","artistName":"x"})", Kind::keyNotFound, ""},
        {"artist lacks name",
         R"({"identifier":"s","title":"t","artist_name":"x","album":{"identifier":"a","title":"b","artist":{"identifier":"r"}}})",
         Kind::keyNotFound, "album.artist"},
    });
    // Here artist is plain text, unlike the artist object in a song summary's album, so an object
    // is a type mismatch.
    expectFailures<LibraryAlbumDetails>({
        {"no genres", R"({"identifier":"a","title":"t","artist":"r","songs":[]})", Kind::keyNotFound, ""},
        {"artist as summary object",
         R"({"identifier":"a","title":"t","artist":{"identifier":"r","name":"n"},"songs":[],"genres":[]})",
         Kind::typeMismatch, "artist"},
    });
    // Unlike the response's top-level lists, a playlist's songs may not be null.
    expectFailures<LibraryPlaylistDetails>({
        {"songs null", R"({"identifier":"p","title":"t","songs":null})", Kind::valueNotFound, "songs"},
    });
    // A failure deep in the tree reports the full path down to the failing record.
    expectFailures<LibraryLookupResponse>({
        {"deep bad song summary",
         R"({"collections":[{"identifier":"c","title":"t","albums":[{"identifier":"a","title":"t","artist":"r","genres":[],"songs":[{"identifier":"s","title":"t"}]}]}]})",
         Kind::keyNotFound, "collections[0].albums[0].songs[0]"},
        {"songs an object", R"({"songs":{}})", Kind::typeMismatch, "songs"},
        {"metadata lacks duration", R"({"songs":[{"identifier":"s","metadata":{"identifier":"s"}}]})",
         Kind::keyNotFound, "songs[0].metadata"},
        {"top level array", "[]", Kind::typeMismatch, ""},
    });
}
