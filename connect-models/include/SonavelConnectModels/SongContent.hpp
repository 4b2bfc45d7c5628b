#pragma once
// What the computer tells the phone about songs and albums it means to send, and the phone's
// answers naming what it already holds.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "Foundation/JSON.hpp"

namespace SonavelConnectModels {

struct SongContent {
    std::string id;                          // "id"
    std::optional<std::int64_t> trackNumber; // "track_number"
    std::optional<std::int64_t> discNumber;  // "disc_number"
    std::optional<std::string> albumArtist;  // "album_artist"
    std::optional<std::string> album;        // "album"
    std::optional<std::string> trackArtist;  // "track_artist"
    std::string title;                       // "title"
};

struct AlbumContent {
    std::string id;                    // "id"
    std::string title;                 // "title"
    std::string artist;                // "artist"
    std::optional<std::int64_t> year;  // "year"
    std::optional<std::string> label;  // "label"
};

struct MatchedContent {
    std::string id;  // "id"
};

// The answer of "/v0/exists".
struct ExistsResponse {
    std::set<std::string> missingSongs;                    // "missing_songs"
    std::map<std::string, MatchedContent> matchedContent;  // "matched_content"; missing or null reads as empty
};

// The answer of "/v0/resolve-albums".
struct ResolveAlbumsResponse {
    std::map<std::string, MatchedContent> resolvedAlbums;  // "resolved_albums"
};

} // namespace SonavelConnectModels

#define SONAVEL_CONNECT_MODELS_CODING(T)                                      \
    template <>                                                               \
    struct Foundation::JSONCoding<SonavelConnectModels::T> {                  \
        static void encode(JSONEncodingNode& n, const SonavelConnectModels::T& v); \
        static SonavelConnectModels::T decode(const JSONDecodingNode& n);     \
    };
SONAVEL_CONNECT_MODELS_CODING(SongContent)
SONAVEL_CONNECT_MODELS_CODING(AlbumContent)
SONAVEL_CONNECT_MODELS_CODING(MatchedContent)
SONAVEL_CONNECT_MODELS_CODING(ExistsResponse)
SONAVEL_CONNECT_MODELS_CODING(ResolveAlbumsResponse)
#undef SONAVEL_CONNECT_MODELS_CODING
