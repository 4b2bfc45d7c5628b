#pragma once
// Where each format keeps each song field, as data: one row per (format, field) names the
// identifiers to look up (frame ids, Vorbis field names, INFO chunk ids, ID3v1 field names) and
// how their text becomes the field's value. The lookups walk this table; nothing else knows a
// frame id.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "TagReader/TagModel.hpp"

namespace TagReader {

// How the stored value of a row's identifiers becomes the field's answer.
enum class Conversion : std::uint8_t {
    text,            // the text unchanged; the names are tried in order, the first holding text answers
    firstNumber,     // "3" or "3/12": the number before the one "/"; more pieces answer nothing
    leadingNumber,   // the number before the first "/", however many pieces follow
    integer,         // the whole text as an integer ("3/12" answers nothing)
    storedInteger,   // a value stored as an integer, unchanged
    year,            // the whole text as a year, without month and day
    date,            // a date: "YYYY", "YYYY-MM-DD" and anything after the day
    yearAndDayMonth, // the year from the first name, day and month ("DDMM") from the second
    dateList,        // dates separated by ";", the most complete one
    flag,            // "0" or "1" as a Boolean; any other text answers nothing
};

struct FieldSource {
    TagType format;
    LookupField field;
    Conversion conversion;
    // Identifiers in the format's own vocabulary; the second is empty when only one is used.
    std::array<std::string_view, 2> names;
};

// Every row, grouped by format. A (format, field) pair has at most one row; a pair without one
// answers nothing in that format. No row names artwork: artwork comes from the common entry.
std::span<const FieldSource> fieldTable();

// The key under which a format's reader stores the identifier `name`; none when the name is not
// in that format's vocabulary.
std::optional<TagId> keyFor(TagType format, std::string_view name);

} // namespace TagReader
