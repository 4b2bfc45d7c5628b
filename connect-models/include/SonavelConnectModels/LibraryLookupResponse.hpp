/*
 * Describes the library lookup answer as plain structs, and binds each one to its JSON keys
 * through a Foundation::JSONRecord specialization that pairs each wire name with a member. The
 * records nest: a collection holds full album details, an album holds song summaries, a song
 * summary may hold an album summary, and that may hold an artist summary. Song details carry the
 * whole Song_V0 record under "metadata". Only the four top-level lists are marked emptyWhenAbsent;
 * every other field gets the JSON library's default handling.
 */
#pragma once
// The desktop player's answer to GET "/v0/library" and the records nested in it.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/JSON.hpp"
#include "Foundation/URL.hpp"
#include "SonavelConnectModels/Song_V0.hpp"

namespace SonavelConnectModels {

// The innermost record, reached only through an album summary's optional artist.
struct LibraryArtistSummary {
    std::string identifier;
    std::string name;
};

struct LibraryAlbumSummary {
    std::string identifier;
    std::string title;
    std::optional<LibraryArtistSummary> artist;
};

struct LibrarySongSummary {
    std::string identifier;
    std::string title;
    std::string artistName;
    std::optional<LibraryAlbumSummary> album;
};

struct LibrarySongDetails {
    std::string identifier;
    std::optional<Foundation::URL> assetURL; // the absolute URL text; not checked here
    Song_V0 metadata;
};

struct LibraryAlbumDetails {
    std::string identifier;
    std::string title;
    std::string artist; // a plain name
    std::vector<LibrarySongSummary> songs;
    // Being a set, repeated genres on the wire collapse to one, and they come back in sorted order
    // rather than wire order.
    std::set<std::string> genres;
};

struct LibraryPlaylistDetails {
    std::string identifier;
    std::string title;
    std::vector<LibrarySongSummary> songs;
};

struct LibraryCollectionDetails {
    std::string identifier;
    std::string title;
    // These are full album details, not summaries, so each collection entry also carries every
    // album's song list.
    std::vector<LibraryAlbumDetails> albums;
};

// Each list is always written; missing or null reads as an empty list.
struct LibraryLookupResponse {
    std::vector<LibrarySongDetails> songs;
    std::vector<LibraryAlbumDetails> albums;
    std::vector<LibraryPlaylistDetails> playlists;
    std::vector<LibraryCollectionDetails> collections;
};

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONRecord<SonavelConnectModels::LibraryArtistSummary> {
    using T = SonavelConnectModels::LibraryArtistSummary;
    static constexpr auto fields = std::tuple{
        field("identifier", &T::identifier),
        field("name", &T::name),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::LibraryAlbumSummary> {
    using T = SonavelConnectModels::LibraryAlbumSummary;
    // Here "artist" is an object (LibraryArtistSummary), but the same key in LibraryAlbumDetails
    // is a plain string, so the two records cannot share a decoder for it.
    static constexpr auto fields = std::tuple{
        field("identifier", &T::identifier),
        field("title", &T::title),
        field("artist", &T::artist),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::LibrarySongSummary> {
    using T = SonavelConnectModels::LibrarySongSummary;
    // The wire key "artist_name" is given as text, so renaming the member artistName leaves the
    // wire format unchanged.
    static constexpr auto fields = std::tuple{
        field("identifier", &T::identifier),
        field("title", &T::title),
        field("artist_name", &T::artistName),
        field("album", &T::album),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::LibrarySongDetails> {
    using T = SonavelConnectModels::LibrarySongDetails;
    // asset_url decodes into a Foundation::URL, and "metadata" decodes as a whole Song_V0 through
    // that type's own JSONRecord.
    static constexpr auto fields = std::tuple{
        field("identifier", &T::identifier),
        field("asset_url", &T::assetURL),
        field("metadata", &T::metadata),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::LibraryAlbumDetails> {
    using T = SonavelConnectModels::LibraryAlbumDetails;
    static constexpr auto fields = std::tuple{
        field("identifier", &T::identifier), field("title", &T::title),   field("artist", &T::artist),
        field("songs", &T::songs),           field("genres", &T::genres),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::LibraryPlaylistDetails> {
    using T = SonavelConnectModels::LibraryPlaylistDetails;
    static constexpr auto fields = std::tuple{
        field("identifier", &T::identifier),
        field("title", &T::title),
        field("songs", &T::songs),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::LibraryCollectionDetails> {
    using T = SonavelConnectModels::LibraryCollectionDetails;
    static constexpr auto fields = std::tuple{
        field("identifier", &T::identifier),
        field("title", &T::title),
        field("albums", &T::albums),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::LibraryLookupResponse> {
    using T = SonavelConnectModels::LibraryLookupResponse;
    // Only these four fields are marked emptyWhenAbsent; nested lists such as an album's songs or
    // a collection's albums are not.
    static constexpr auto fields = std::tuple{
        field("songs", &T::songs).emptyWhenAbsent(),
        field("albums", &T::albums).emptyWhenAbsent(),
        field("playlists", &T::playlists).emptyWhenAbsent(),
        field("collections", &T::collections).emptyWhenAbsent(),
    };
};
