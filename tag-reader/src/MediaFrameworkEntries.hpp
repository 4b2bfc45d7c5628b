#pragma once
// How the media framework's metadata entries (libavformat's names) become common entries: shared
// by the framework on libavformat and by our own reading of the files it need not open.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TagReader/FormatReaders.hpp"
#include "TagReader/TagModel.hpp"

namespace TagReader::MediaFrameworkEntries {

// "3/12" -> total 12.
inline std::optional<std::int64_t> totalOf(const char* text) {
    std::string_view v(text);
    const auto slash = v.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return parseInteger(v.substr(slash + 1));
}

// How a metadata entry of libavformat becomes a common field.
enum class Reading : std::uint8_t {
    text,            // the text as it stands
    totalAfterSlash, // the number after "/" in "3/12"
    integer,         // the whole (trimmed) text as a number
};

struct CommonSource {
    const char* key; // libavformat's name, container-neutral
    CommonTag field;
    Reading reading;
};

// libavformat's names for the fields the framework reports, in the order they are applied: a
// later row that finds a value replaces what an earlier row stored for the same field.
inline constexpr CommonSource commonSources[]{
    {"grouping", CommonTag::grouping, Reading::text},
    {"title", CommonTag::title, Reading::text},
    {"artist", CommonTag::artist, Reading::text},
    {"album", CommonTag::album, Reading::text},
    {"compilation", CommonTag::compilation, Reading::text},
    {"publisher", CommonTag::releaseLabel, Reading::text},
    {"label", CommonTag::releaseLabel, Reading::text},
    {"TORY", CommonTag::year, Reading::text},
    {"TDOR", CommonTag::year, Reading::text},
    {"year", CommonTag::year, Reading::text},
    {"date", CommonTag::date, Reading::text},
    {"track", CommonTag::trackNumber, Reading::text},
    {"TSRC", CommonTag::isrc, Reading::text},
    {"isrc", CommonTag::isrc, Reading::text},
    {"disc", CommonTag::discNumber, Reading::text},
    {"album_artist", CommonTag::albumArtist, Reading::text},
    {"genre", CommonTag::genre, Reading::text},
    {"track", CommonTag::trackTotal, Reading::totalAfterSlash},
    {"disc", CommonTag::discTotal, Reading::totalAfterSlash},
    {"tracktotal", CommonTag::trackTotal, Reading::integer},
    {"totaltracks", CommonTag::trackTotal, Reading::integer},
    {"disctotal", CommonTag::discTotal, Reading::integer},
    {"totaldiscs", CommonTag::discTotal, Reading::integer},
};

// The common entries from libavformat's metadata names, looked up through `lookup` (a key to its
// value or null), in the order of commonSources.
template <class Lookup>
void storeCommonEntries(TagMap& tags, Lookup lookup) {
    for (const auto& source : commonSources) {
        const char* v = lookup(source.key);
        if (!v) continue;
        switch (source.reading) {
        case Reading::text: tags.insert_or_assign(TagId::common(source.field), std::string(v)); break;
        case Reading::totalAfterSlash:
            if (auto total = totalOf(v)) tags.insert_or_assign(TagId::common(source.field), *total);
            break;
        case Reading::integer:
            if (auto n = parseInteger(trimmingWhitespaceAndControlCharacters(v)))
                tags.insert_or_assign(TagId::common(source.field), *n);
            break;
        }
    }
}

inline void finishEntries(TagMap& tags, double duration) {
    // The song record cannot carry a non-finite number: an unknown duration is 0.
    if (!std::isfinite(duration) || duration < 0) duration = 0;
    for (auto& [key, value] : tags) {
        if (auto* s = std::get_if<std::string>(&value)) *s = trimmingWhitespaceAndControlCharacters(*s);
    }
    tags.insert_or_assign(TagId::common(CommonTag::duration), duration);
}

} // namespace TagReader::MediaFrameworkEntries
