/*
 * Maps each tag format and lookup field to the stored names it is read from and the conversion
 * applied to them, in a constexpr table. A compile-time check walks every row to confirm that each
 * name is in its format's vocabulary and that each format and field pair appears once, so a
 * mistyped identifier stops the build. fieldTable hands out the rows. keyFor turns a format and a
 * stored name into the TagId used as a map key, or none when the name is not in that vocabulary.
 */
#include "TagReader/FieldTable.hpp"

#include <iterator>
#include <string>

namespace TagReader {

namespace {

using F = LookupField;
using C = Conversion;
using T = TagType;

// Formats in descending precedence, fields in getter order.
constexpr FieldSource table[]{
    // Vorbis comments (field names as the FLAC reader stores them: upper case).
    {T::vorbis, F::grouping, C::text, {"GROUPING"}},
    {T::vorbis, F::title, C::text, {"TITLE"}},
    {T::vorbis, F::album, C::text, {"ALBUM"}},
    {T::vorbis, F::artist, C::text, {"ARTIST"}},
    {T::vorbis, F::albumArtist, C::text, {"ALBUMARTIST"}},
    {T::vorbis, F::trackNumber, C::leadingNumber, {"TRACKNUMBER"}},
    {T::vorbis, F::discNumber, C::leadingNumber, {"DISCNUMBER"}},
    {T::vorbis, F::date, C::dateList, {"DATE"}},
    {T::vorbis, F::compilation, C::flag, {"COMPILATION"}},
    {T::vorbis, F::genre, C::text, {"GENRE"}},
    {T::vorbis, F::releaseLabel, C::text, {"LABEL"}},
    {T::vorbis, F::isrc, C::text, {"ISRC"}},

    // ID3v2.4
    {T::id3v2_4, F::grouping, C::text, {"GRP1", "TIT1"}},
    {T::id3v2_4, F::title, C::text, {"TIT2"}},
    {T::id3v2_4, F::album, C::text, {"TALB"}},
    {T::id3v2_4, F::artist, C::text, {"TPE1"}},
    {T::id3v2_4, F::albumArtist, C::text, {"TPE2"}},
    {T::id3v2_4, F::trackNumber, C::firstNumber, {"TRCK"}},
    {T::id3v2_4, F::discNumber, C::firstNumber, {"TPOS"}},
    {T::id3v2_4, F::date, C::date, {"TDRC"}},
    {T::id3v2_4, F::compilation, C::flag, {"TCMP"}},
    {T::id3v2_4, F::genre, C::text, {"TCON"}},
    {T::id3v2_4, F::releaseLabel, C::text, {"TPUB"}},
    {T::id3v2_4, F::isrc, C::text, {"TSRC"}},

    // ID3v2.3: as 2.4, but the date is the year frame with the day-and-month frame.
    {T::id3v2_3, F::grouping, C::text, {"GRP1", "TIT1"}},
    {T::id3v2_3, F::title, C::text, {"TIT2"}},
    {T::id3v2_3, F::album, C::text, {"TALB"}},
    {T::id3v2_3, F::artist, C::text, {"TPE1"}},
    {T::id3v2_3, F::albumArtist, C::text, {"TPE2"}},
    {T::id3v2_3, F::trackNumber, C::firstNumber, {"TRCK"}},
    {T::id3v2_3, F::discNumber, C::firstNumber, {"TPOS"}},
    {T::id3v2_3, F::date, C::yearAndDayMonth, {"TYER", "TDAT"}},
    {T::id3v2_3, F::compilation, C::flag, {"TCMP"}},
    {T::id3v2_3, F::genre, C::text, {"TCON"}},
    {T::id3v2_3, F::releaseLabel, C::text, {"TPUB"}},
    {T::id3v2_3, F::isrc, C::text, {"TSRC"}},

    // ID3v2.2 (three-character frames). TCO is the twin of TCON, so its genre is read too.
    {T::id3v2_0, F::grouping, C::text, {"TT1"}},
    {T::id3v2_0, F::title, C::text, {"TT2"}},
    {T::id3v2_0, F::album, C::text, {"TAL"}},
    {T::id3v2_0, F::artist, C::text, {"TP1"}},
    {T::id3v2_0, F::albumArtist, C::text, {"TP2"}},
    {T::id3v2_0, F::trackNumber, C::firstNumber, {"TRK"}},
    {T::id3v2_0, F::discNumber, C::firstNumber, {"TPA"}},
    {T::id3v2_0, F::date, C::year, {"TYE"}},
    {T::id3v2_0, F::compilation, C::flag, {"TCP"}},
    {T::id3v2_0, F::genre, C::text, {"TCO"}},
    {T::id3v2_0, F::releaseLabel, C::text, {"TPB"}},
    {T::id3v2_0, F::isrc, C::text, {"TRC"}},

    // RIFF LIST/INFO. The vocabulary keeps a TSRC sub-chunk; it is the ISRC.
    {T::listInfo, F::title, C::text, {"INAM"}},
    {T::listInfo, F::album, C::text, {"IPRD"}},
    {T::listInfo, F::artist, C::text, {"IART"}},
    {T::listInfo, F::albumArtist, C::text, {"IAAR"}},
    {T::listInfo, F::trackNumber, C::integer, {"ITRK"}},
    {T::listInfo, F::date, C::date, {"ICRD"}},
    {T::listInfo, F::genre, C::text, {"IGNR"}},
    {T::listInfo, F::isrc, C::text, {"TSRC"}},

    // ID3v1 (field names; the track is stored as a number).
    {T::id3v1, F::title, C::text, {"title"}},
    {T::id3v1, F::album, C::text, {"albumName"}},
    {T::id3v1, F::artist, C::text, {"artist"}},
    {T::id3v1, F::trackNumber, C::storedInteger, {"trackNumber"}},
    {T::id3v1, F::date, C::year, {"year"}},
};

template <class E>
constexpr bool inVocabulary(std::string_view name) {
    // A name is known when fromRawValue parses it into a case of E. Because this is constexpr, the
    // parse can also run inside the static_assert below.
    return fromRawValue<E>(name).has_value();
}

constexpr bool nameIsKnown(TagType format, std::string_view name) {
    switch (format) {
    // Vorbis names are free-form, so any non-empty name counts. An empty one is refused, because
    // an empty second slot means the row has no second name.
    case T::vorbis: return !name.empty();
    case T::id3v2_4: return inVocabulary<ID3v2_4Tag>(name);
    case T::id3v2_3: return inVocabulary<ID3v2_3Tag>(name);
    case T::id3v2_0: return inVocabulary<ID3v2_0Tag>(name);
    case T::listInfo: return inVocabulary<ListInfoTag>(name);
    case T::id3v1: return inVocabulary<ID3v1Tag>(name);
    }
    // Reached only for a TagType value outside the listed cases. Answering false makes any such
    // row fail the check.
    return false;
}

// A mistyped identifier would silently answer nothing; the build refuses it instead.
constexpr bool tableIsWellFormed() {
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto& row = table[i];
        // No row may name the artwork field, and every row's first name must be known to its
        // format.
        if (row.field == F::artwork || !nameIsKnown(row.format, row.names[0])) return false;
        // Only the year-and-day-month conversion needs both names, as in the ID3v2.3 date row
        // reading TYER and TDAT. Any other row may carry a second name only as a text fallback,
        // such as GRP1 then TIT1 for grouping, and that name must also be known.
        const bool twoNames = row.conversion == C::yearAndDayMonth;
        if (twoNames && !nameIsKnown(row.format, row.names[1])) return false;
        if (!twoNames && !row.names[1].empty() && (row.conversion != C::text || !nameIsKnown(row.format, row.names[1])))
            return false;
        // Each row is compared only with the rows after it, so each pair is checked once. This
        // finds a duplicated format and field pair, which would make one of the two rows
        // unreachable.
        for (std::size_t j = i + 1; j < std::size(table); ++j) {
            if (table[j].format == row.format && table[j].field == row.field) return false;
        }
    }
    return true;
}
// static_assert runs the whole check during compilation, so a bad row never reaches a running
// program.
static_assert(tableIsWellFormed(), "every identifier of the field table is in its format's vocabulary, once per field");

} // namespace

// The span views the static array, so it stays valid for the life of the program.
std::span<const FieldSource> fieldTable() { return table; }

// Follows nameIsKnown case by case but builds the key instead of a yes or no. For example,
// keyFor(id3v2_3, "TYER") yields TagId::id3v2_3 of the parsed case, while an id outside that
// version's vocabulary yields none.
std::optional<TagId> keyFor(TagType format, std::string_view name) {
    switch (format) {
    case T::vorbis:
        if (name.empty()) return std::nullopt;
        // The name is copied into an owned string because the view may not outlive the call, while
        // the key may be stored in a map.
        return TagId::vorbis(std::string(name));
    case T::id3v2_4:
        if (auto t = fromRawValue<ID3v2_4Tag>(name)) return TagId::id3v2_4(*t);
        return std::nullopt;
    case T::id3v2_3:
        if (auto t = fromRawValue<ID3v2_3Tag>(name)) return TagId::id3v2_3(*t);
        return std::nullopt;
    case T::id3v2_0:
        if (auto t = fromRawValue<ID3v2_0Tag>(name)) return TagId::id3v2_0(*t);
        return std::nullopt;
    case T::listInfo:
        if (auto t = fromRawValue<ListInfoTag>(name)) return TagId::riffListInfo(*t);
        return std::nullopt;
    case T::id3v1:
        if (auto t = fromRawValue<ID3v1Tag>(name)) return TagId::id3v1(*t);
        return std::nullopt;
    }
    // Reached only for a TagType value outside the listed cases, which has no key.
    return std::nullopt;
}

} // namespace TagReader
