#pragma once
// The metadata of one song as it travels to the phone and from the desktop player.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Data.hpp"
#include "Foundation/Date.hpp"
#include "Foundation/JSON.hpp"
#include "SonavelConnectModels/ReleaseDate.hpp"

namespace SonavelConnectModels {

// JSON keys are the member names as written here, in camel case.
struct Song_V0 {
    std::string identifier;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> albumArtist;
    std::optional<std::string> albumTitle;
    std::optional<std::string> albumIdentifier;
    std::optional<std::int64_t> trackNumber;
    std::optional<std::int64_t> discNumber;
    std::optional<std::int64_t> releaseYear;
    std::optional<ReleaseDate> releaseDate;
    double duration = 0;                     // seconds; must be finite to encode
    std::optional<Foundation::Data> artwork; // standard base64 on the wire
    std::optional<bool> isCompilation;
    std::optional<std::string> genre;
    std::optional<std::string> isrc;
    std::optional<std::string> label;
    std::optional<Foundation::Date> dateAdded; // seconds since 2001-01-01T00:00:00Z on the wire

    enum class Field {
        identifier,
        title,
        artist,
        albumArtist,
        albumTitle,
        albumIdentifier,
        trackNumber,
        discNumber,
        releaseYear,
        releaseDate,
        duration,
        artwork,
        isCompilation,
        genre,
        isrc,
        label,
        dateAdded
    };

    // The multipart part name a song travels under.
    static constexpr std::string_view containerType = "song_container";

    // A copy without the listed optional fields; identifier and duration are always kept.
    Song_V0 clearing(const std::vector<Field>& fields) const;
};

struct UpdateSongRequest {
    Song_V0 song;
};

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONRecord<SonavelConnectModels::Song_V0> {
    using T = SonavelConnectModels::Song_V0;
    static constexpr auto fields = std::tuple{
        field("identifier", &T::identifier),
        field("title", &T::title),
        field("artist", &T::artist),
        field("albumArtist", &T::albumArtist),
        field("albumTitle", &T::albumTitle),
        field("albumIdentifier", &T::albumIdentifier),
        field("trackNumber", &T::trackNumber),
        field("discNumber", &T::discNumber),
        field("releaseYear", &T::releaseYear),
        field("releaseDate", &T::releaseDate),
        field("duration", &T::duration),
        field("artwork", &T::artwork),
        field("isCompilation", &T::isCompilation),
        field("genre", &T::genre),
        field("isrc", &T::isrc),
        field("label", &T::label),
        field("dateAdded", &T::dateAdded),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::UpdateSongRequest> {
    using T = SonavelConnectModels::UpdateSongRequest;
    static constexpr auto fields = std::tuple{
        field("song", &T::song),
    };
};
