/*
 * Checks the exact JSON of the two container records, then decodes that JSON back through the
 * fixture helpers encoded and decoded. Playlist_V0 keeps its song ids in songIds but writes and
 * reads them under the key "songs", while Collection_V0 uses "albumIds" for both. A table given to
 * expectFailures fixes the error kind and path for each bad input. The last test keeps each
 * containerType text distinct from Song_V0's.
 */
#include "ConnectModelsFixtures.hpp"

#include "SonavelConnectModels/Collection_V0.hpp"
#include "SonavelConnectModels/Playlist_V0.hpp"
#include "SonavelConnectModels/Song_V0.hpp"

using namespace SonavelConnectModels;
using namespace SonavelConnectModels::ConnectModelsFixtures;
using nlohmann::json;

TEST(Playlist_V0, RoundTripsWithSongsUnderSongs) {
    // The repeated "s1" must come back in the same place, because song lists keep their order and
    // their duplicates.
    const Playlist_V0 p{"p1", "Road", {"s1", "s2", "s1"}};
    const auto out = encoded(p);
    EXPECT_EQ(out, json::parse(R"({"identifier":"p1","title":"Road","songs":["s1","s2","s1"]})"));
    EXPECT_FALSE(out.contains("songIds"));
    const auto back = decoded<Playlist_V0>(out.dump());
    EXPECT_EQ(back.identifier, "p1");
    EXPECT_EQ(back.title, "Road");
    EXPECT_EQ(back.songIds, (std::vector<std::string>{"s1", "s2", "s1"}));

    // An empty list is still written as [] rather than left out.
    const auto empty = encoded(Playlist_V0{"p2", "", {}});
    EXPECT_EQ(empty.at("songs"), json::array());
    EXPECT_TRUE(decoded<Playlist_V0>(empty.dump()).songIds.empty());
}

TEST(Collection_V0, RoundTripsWithAlbumsUnderAlbumIds) {
    const Collection_V0 c{"c1", "Box", {"a2", "a1", "a2"}};
    const auto out = encoded(c);
    EXPECT_EQ(out, json::parse(R"({"identifier":"c1","title":"Box","albumIds":["a2","a1","a2"]})"));
    EXPECT_EQ(decoded<Collection_V0>(out.dump()).albumIds, c.albumIds);
}

TEST(ContainerRecords, DecodingFailures) {
    // For keyNotFound the expected path is empty: it names the object that lacks the key, here the
    // root. Type and null failures name the member itself, with array elements written as
    // "songs[1]".
    expectFailures<Playlist_V0>({
        {"songs under field name", R"({"identifier":"p","title":"t","songIds":["s"]})", Kind::keyNotFound, ""},
        {"song a number", R"({"identifier":"p","title":"t","songs":["s",7]})", Kind::typeMismatch, "songs[1]"},
        {"title null", R"({"identifier":"p","title":null,"songs":[]})", Kind::valueNotFound, "title"},
        {"no identifier", R"({"title":"t","songs":[]})", Kind::keyNotFound, ""},
    });
    expectFailures<Collection_V0>({
        {"albumIds null", R"({"identifier":"c","title":"t","albumIds":null})", Kind::valueNotFound, "albumIds"},
        {"snake case key", R"({"identifier":"c","title":"t","album_ids":[]})", Kind::keyNotFound, ""},
        {"albumIds an object", R"({"identifier":"c","title":"t","albumIds":{}})", Kind::typeMismatch, "albumIds"},
    });
}

TEST(ContainerRecords, PartNames) {
    EXPECT_EQ(Playlist_V0::containerType, "playlist_container");
    EXPECT_EQ(Collection_V0::containerType, "collection_container");
    EXPECT_NE(Playlist_V0::containerType, Song_V0::containerType);
    EXPECT_NE(Collection_V0::containerType, Song_V0::containerType);
}
