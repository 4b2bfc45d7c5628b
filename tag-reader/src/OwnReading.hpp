#pragma once
// Our own reading of the files the media framework need not open: each container's reader gives
// the very entries libavformat gives (the same metadata dictionary, built by its rules, the same
// attached picture and the same duration, computed in the same arithmetic). Anything a reader is
// not sure of (a structure it does not expect, a field whose reading by libavformat it does not
// model) sends the file to libavformat: the reader answers nothing.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "LibavDictionary.hpp"
#include "MediaFrameworkEntries.hpp"
#include "TagReader/BinaryReader.hpp"
#include "TagReader/TagModel.hpp"

namespace TagReader::OwnReading {

using namespace MediaFrameworkEntries;

inline std::uint32_t be32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}
inline std::uint32_t le32(const std::uint8_t* b) {
    return std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0];
}

inline bool readExactly(const OpenedFile& file, std::int64_t at, std::span<std::uint8_t> out) {
    return file.read(at, out) == static_cast<std::int64_t>(out.size());
}

// The last bytes of a file, where ID3v1 and APE tags lie, read at once: `bytes` holds the last
// `length` (the file's size where that is less than 160), none where the read fails.
struct FileTail {
    std::uint8_t bytes[160];
    std::int64_t length = 0;
    bool read = false;
    explicit FileTail(const OpenedFile& file) : length(std::min<std::int64_t>(file.size(), sizeof bytes)) {
        read = readExactly(file, file.size() - length, {bytes, static_cast<std::size_t>(length)});
    }
    // The bytes that start this far from the end; none past the start of the tail.
    const std::uint8_t* fromEnd(std::int64_t distance) const {
        return read && distance <= length ? bytes + (length - distance) : nullptr;
    }
    bool holds(std::int64_t distance, std::string_view magic) const {
        const auto* b = fromEnd(distance);
        return b && std::memcmp(b, magic.data(), magic.size()) == 0;
    }
};

// Blocks larger than this are left to libavformat: no comment block or picture we model comes near.
inline constexpr std::uint32_t largestOwnBlock = 16 * 1024 * 1024;

// Vorbis comments (a FLAC comment block, an Ogg comment header) into the dictionary, and the
// first picture of their METADATA_BLOCK_PICTURE comments into artwork where it holds none yet;
// false where libavformat's reading of them is not modelled. trailingBytes allows bytes after the
// last comment, where libavformat passes them over.
bool readVorbisComments(std::span<const std::uint8_t> block, Dictionary& dict, TimeLimit& limit, bool trailingBytes,
                        std::optional<Foundation::Data>& artwork);

// What libavformat makes of a FLAC picture block (from a FLAC file when flacBlock, else decoded
// from a picture comment): the picture it attaches, or none where it passes the block over.
struct PictureReading {
    bool modelled = true; // false: libavformat reads it in a way not modelled here
    std::optional<Foundation::Data> picture;
};
PictureReading flacPictureAsLibav(std::span<const std::uint8_t> block, bool flacBlock);

// The ID3v1 genres by number under libavformat's names: the first 80, the standard's list
// (ID3v1 tags, ID3v2 genres by number, MPEG-4 genre items).
inline constexpr std::string_view id3v1Genres[80]{"Blues",
                                                  "Classic Rock",
                                                  "Country",
                                                  "Dance",
                                                  "Disco",
                                                  "Funk",
                                                  "Grunge",
                                                  "Hip-Hop",
                                                  "Jazz",
                                                  "Metal",
                                                  "New Age",
                                                  "Oldies",
                                                  "Other",
                                                  "Pop",
                                                  "R&B",
                                                  "Rap",
                                                  "Reggae",
                                                  "Rock",
                                                  "Techno",
                                                  "Industrial",
                                                  "Alternative",
                                                  "Ska",
                                                  "Death Metal",
                                                  "Pranks",
                                                  "Soundtrack",
                                                  "Euro-Techno",
                                                  "Ambient",
                                                  "Trip-Hop",
                                                  "Vocal",
                                                  "Jazz+Funk",
                                                  "Fusion",
                                                  "Trance",
                                                  "Classical",
                                                  "Instrumental",
                                                  "Acid",
                                                  "House",
                                                  "Game",
                                                  "Sound Clip",
                                                  "Gospel",
                                                  "Noise",
                                                  "AlternRock",
                                                  "Bass",
                                                  "Soul",
                                                  "Punk",
                                                  "Space",
                                                  "Meditative",
                                                  "Instrumental Pop",
                                                  "Instrumental Rock",
                                                  "Ethnic",
                                                  "Gothic",
                                                  "Darkwave",
                                                  "Techno-Industrial",
                                                  "Electronic",
                                                  "Pop-Folk",
                                                  "Eurodance",
                                                  "Dream",
                                                  "Southern Rock",
                                                  "Comedy",
                                                  "Cult",
                                                  "Gangsta",
                                                  "Top 40",
                                                  "Christian Rap",
                                                  "Pop/Funk",
                                                  "Jungle",
                                                  "Native American",
                                                  "Cabaret",
                                                  "New Wave",
                                                  "Psychedelic",
                                                  "Rave",
                                                  "Showtunes",
                                                  "Trailer",
                                                  "Lo-Fi",
                                                  "Tribal",
                                                  "Acid Punk",
                                                  "Acid Jazz",
                                                  "Polka",
                                                  "Retro",
                                                  "Musical",
                                                  "Rock & Roll",
                                                  "Hard Rock"};

// What an ID3v2 tag gives libavformat: its metadata (frame names renamed to libavformat's common
// names, the ID3v2.3 date frames merged) and the picture it attaches.
struct ID3v2Reading {
    std::int64_t end = 0; // where the tag ends
    Dictionary dict;
    std::optional<Foundation::Data> picture;
    // Whether an entry has a four-letter name that starts with "I", like a RIFF INFO item's.
    bool infoLikeName = false;
};

// An ID3v2 tag at `at` (MP3 files, WAVE id3 chunks), and a 128-byte ID3v1 tag.
std::optional<ID3v2Reading> readID3v2ForLibav(const OpenedFile& file, std::int64_t at, TimeLimit& limit);
std::optional<Dictionary> readID3v1ForLibav(const std::uint8_t* tag);

// A reading's entries: the artwork, the common names from libavformat's dictionary, the duration.
inline TagMap libavEntries(Dictionary& dict, std::optional<Foundation::Data> artwork, double duration) {
    TagMap tags;
    if (artwork) tags.insert_or_assign(TagId::common(CommonTag::artwork), std::move(*artwork));
    storeCommonEntries(tags, [&](const char* key) { return dict.get(key); });
    finishEntries(tags, duration);
    return tags;
}

// Each container's reader, from the file's first byte.
std::optional<TagMap> flacWithoutLibav(const OpenedFile& file, TimeLimit& limit);
std::optional<TagMap> mp3WithoutLibav(const OpenedFile& file, TimeLimit& limit);
std::optional<TagMap> wavWithoutLibav(const OpenedFile& file, TimeLimit& limit);
std::optional<TagMap> mp4WithoutLibav(const OpenedFile& file, TimeLimit& limit);
// An Ogg file of one Vorbis or Opus stream.
std::optional<TagMap> oggWithoutLibav(const OpenedFile& file, TimeLimit& limit);

} // namespace TagReader::OwnReading
