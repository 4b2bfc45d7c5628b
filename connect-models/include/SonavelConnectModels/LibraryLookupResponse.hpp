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

struct LibraryArtistSummary {
    std::string identifier;  // "identifier"
    std::string name;        // "name"
};

struct LibraryAlbumSummary {
    std::string identifier;                       // "identifier"
    std::string title;                            // "title"
    std::optional<LibraryArtistSummary> artist;   // "artist"
};

struct LibrarySongSummary {
    std::string identifier;                    // "identifier"
    std::string title;                         // "title"
    std::string artistName;                    // "artist_name"
    std::optional<LibraryAlbumSummary> album;  // "album"
};

struct LibrarySongDetails {
    std::string identifier;                   // "identifier"
    std::optional<Foundation::URL> assetURL;  // "asset_url": the absolute URL text; not checked here
    Song_V0 metadata;                         // "metadata"
};

struct LibraryAlbumDetails {
    std::string identifier;                 // "identifier"
    std::string title;                      // "title"
    std::string artist;                     // "artist": a plain name
    std::vector<LibrarySongSummary> songs;  // "songs"
    std::set<std::string> genres;           // "genres"
};

struct LibraryPlaylistDetails {
    std::string identifier;                 // "identifier"
    std::string title;                      // "title"
    std::vector<LibrarySongSummary> songs;  // "songs"
};

struct LibraryCollectionDetails {
    std::string identifier;                   // "identifier"
    std::string title;                        // "title"
    std::vector<LibraryAlbumDetails> albums;  // "albums"
};

// Each list is always written; missing or null reads as an empty list.
struct LibraryLookupResponse {
    std::vector<LibrarySongDetails> songs;
    std::vector<LibraryAlbumDetails> albums;
    std::vector<LibraryPlaylistDetails> playlists;
    std::vector<LibraryCollectionDetails> collections;
};

} // namespace SonavelConnectModels

#define SONAVEL_CONNECT_MODELS_CODING(T)                                      \
    template <>                                                               \
    struct Foundation::JSONCoding<SonavelConnectModels::T> {                  \
        static void encode(JSONEncodingNode& n, const SonavelConnectModels::T& v); \
        static SonavelConnectModels::T decode(const JSONDecodingNode& n);     \
    };
SONAVEL_CONNECT_MODELS_CODING(LibraryArtistSummary)
SONAVEL_CONNECT_MODELS_CODING(LibraryAlbumSummary)
SONAVEL_CONNECT_MODELS_CODING(LibrarySongSummary)
SONAVEL_CONNECT_MODELS_CODING(LibrarySongDetails)
SONAVEL_CONNECT_MODELS_CODING(LibraryAlbumDetails)
SONAVEL_CONNECT_MODELS_CODING(LibraryPlaylistDetails)
SONAVEL_CONNECT_MODELS_CODING(LibraryCollectionDetails)
SONAVEL_CONNECT_MODELS_CODING(LibraryLookupResponse)
#undef SONAVEL_CONNECT_MODELS_CODING
