/*
 * Declares the records of the existence and album-resolving exchanges and binds them to snake_case
 * JSON keys through Foundation::JSONRecord. SongContent and AlbumContent describe the items, with
 * their tag fields kept optional. The two responses map identifiers to MatchedContent. Of all the
 * fields, only matched_content is marked emptyWhenAbsent.
 */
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
    std::string id;
    std::optional<std::int64_t> trackNumber;
    std::optional<std::int64_t> discNumber;
    std::optional<std::string> albumArtist;
    std::optional<std::string> album;
    std::optional<std::string> trackArtist;
    std::string title;
};

struct AlbumContent {
    std::string id;
    std::string title;
    std::string artist;
    std::optional<std::int64_t> year;
    std::optional<std::string> label;
};

// Wraps one identifier in an object, so each map value is {"id": ...} rather than a bare string.
struct MatchedContent {
    std::string id;
};

// The answer of "/v0/exists".
struct ExistsResponse {
    // A set: duplicate identifiers from the peer collapse to one entry.
    std::set<std::string> missingSongs;
    std::map<std::string, MatchedContent> matchedContent; // missing or null reads as empty
};

// The answer of "/v0/resolve-albums".
struct ResolveAlbumsResponse {
    // Unlike matchedContent, this map is not marked emptyWhenAbsent in its record below.
    std::map<std::string, MatchedContent> resolvedAlbums;
};

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONRecord<SonavelConnectModels::SongContent> {
    using T = SonavelConnectModels::SongContent;
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("track_number", &T::trackNumber),
        field("disc_number", &T::discNumber),
        field("album_artist", &T::albumArtist),
        field("album", &T::album),
        field("track_artist", &T::trackArtist),
        field("title", &T::title),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::AlbumContent> {
    using T = SonavelConnectModels::AlbumContent;
    // year is a plain integer rather than a ReleaseDate, and both year and label are optional.
    static constexpr auto fields = std::tuple{
        field("id", &T::id),     field("title", &T::title), field("artist", &T::artist),
        field("year", &T::year), field("label", &T::label),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::MatchedContent> {
    using T = SonavelConnectModels::MatchedContent;
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::ExistsResponse> {
    using T = SonavelConnectModels::ExistsResponse;
    static constexpr auto fields = std::tuple{
        field("missing_songs", &T::missingSongs),
        field("matched_content", &T::matchedContent).emptyWhenAbsent(),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::ResolveAlbumsResponse> {
    using T = SonavelConnectModels::ResolveAlbumsResponse;
    static constexpr auto fields = std::tuple{
        field("resolved_albums", &T::resolvedAlbums),
    };
};
