#pragma once
// The tag model: keys naming one field of one format, the values stored under them, and the
// read-only view callers use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Foundation/Data.hpp"
#include "TagReader/Vocabularies.hpp"

namespace TagReader {

enum class CommonTag : std::uint8_t {
    grouping,
    title,
    artist,
    album,
    albumArtist,
    trackNumber,
    trackTotal,
    discNumber,
    discTotal,
    date,
    year,
    compilation,
    artwork,
    duration,
    comment,
    genre,
    isrc,
    releaseLabel
};

enum class TagType : std::uint8_t { vorbis, listInfo, id3v1, id3v2_0, id3v2_3, id3v2_4 };
int precedence(TagType type);

// One tag of one format. Equal when the case and the payload are equal; Vorbis names compare
// as exact text.
class TagId {
public:
    enum class Kind : std::uint8_t { id3v1, id3v2_0, id3v2_3, id3v2_4, vorbis, riffListInfo, common };

    static TagId id3v1(ID3v1Tag t) { return TagId(Kind::id3v1, static_cast<std::uint8_t>(t)); }
    static TagId id3v2_0(ID3v2_0Tag t) { return TagId(Kind::id3v2_0, static_cast<std::uint8_t>(t)); }
    static TagId id3v2_3(ID3v2_3Tag t) { return TagId(Kind::id3v2_3, static_cast<std::uint8_t>(t)); }
    static TagId id3v2_4(ID3v2_4Tag t) { return TagId(Kind::id3v2_4, static_cast<std::uint8_t>(t)); }
    static TagId vorbis(std::string name) { return TagId(Kind::vorbis, 0, std::move(name)); }
    static TagId riffListInfo(ListInfoTag t) { return TagId(Kind::riffListInfo, static_cast<std::uint8_t>(t)); }
    static TagId common(CommonTag t) { return TagId(Kind::common, static_cast<std::uint8_t>(t)); }

    Kind kind() const { return kind_; }
    // The payload case as its number (vocabulary or CommonTag order); 0 for vorbis.
    std::uint8_t code() const { return code_; }
    const std::string& vorbisName() const { return name_; }
    // The format it belongs to; none for common.
    std::optional<TagType> tagType() const;
    // "id3v2_3(TIT2)", "vorbis(TITLE)", "common(title)" - for tools and test output.
    std::string description() const;

    auto operator<=>(const TagId&) const = default;
    bool operator==(const TagId&) const = default;

private:
    TagId(Kind kind, std::uint8_t code, std::string name = {}) : kind_(kind), code_(code), name_(std::move(name)) {}
    Kind kind_;
    std::uint8_t code_;
    std::string name_;
};

// A stored value. monostate is the "present key without a value" that a later reader may fill.
using TagValue = std::variant<std::monostate, std::string, std::int64_t, bool, double, Foundation::Data>;
using TagMap = std::map<TagId, TagValue>;

struct MetadataDate {
    struct MonthDay {
        std::int64_t month = 0;
        std::int64_t day = 0;
        bool operator==(const MonthDay&) const = default;
        auto operator<=>(const MonthDay&) const = default;
    };
    std::int64_t year = 0;
    std::optional<MonthDay> monthDay;
    bool operator==(const MetadataDate&) const = default;
    auto operator<=>(const MetadataDate&) const = default;
};

// The tags of one file with the formats present, in descending precedence.
class MetadataTags {
public:
    MetadataTags() = default;
    explicit MetadataTags(TagMap rawTags);

    const TagMap& rawTags() const { return rawTags_; }
    const std::vector<TagType>& tagTypes() const { return tagTypes_; }
    bool isEmpty() const { return rawTags_.empty(); }

    std::optional<std::string> grouping() const;
    std::optional<std::string> title() const;
    std::optional<std::string> album() const;
    std::optional<std::string> artist() const;
    std::optional<std::string> albumArtist() const;
    std::optional<Foundation::Data> artwork() const;
    // The artwork where the tags hold it (null for none), for readers that need not copy it.
    const Foundation::Data* artworkBytes() const;
    std::optional<std::int64_t> trackNumber() const;
    std::optional<std::int64_t> discNumber() const;
    std::optional<MetadataDate> date() const;
    bool compilation() const;
    std::optional<std::string> genre() const;
    std::optional<std::string> releaseLabel() const;
    std::optional<std::string> isrc() const;
    double duration() const;

private:
    TagMap rawTags_;
    std::vector<TagType> tagTypes_;
};

// The lookup helpers behind the getters, exposed for tests.
enum class LookupField : std::uint8_t {
    grouping,
    title,
    album,
    artist,
    albumArtist,
    artwork,
    trackNumber,
    discNumber,
    date,
    compilation,
    genre,
    releaseLabel,
    isrc
};
using FieldValue = std::variant<std::monostate, std::string, std::int64_t, MetadataDate, bool>;

FieldValue lookupInFormats(LookupField field, const TagMap& rawTags, const std::vector<TagType>& tagTypes);
FieldValue formatValue(LookupField field, TagType format, const TagMap& rawTags);
// Base 10, optional sign, ASCII digits only, fits 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);
std::optional<std::int64_t> firstNumber(std::string_view text);
std::optional<MetadataDate> parseDate(std::string_view text);
std::optional<MetadataDate> preferredDate(const std::vector<MetadataDate>& dates);
std::optional<MetadataDate> id3v2_3Date(const TagMap& rawTags);

} // namespace TagReader
