/*
 * Turns a map of raw tags keyed by TagId into typed values such as text, track numbers, dates, a
 * compilation flag, artwork and duration. The MetadataTags constructor records which tag formats
 * occur and orders them by precedence, highest first. Each getter calls lookupInFormats, which
 * walks that order and asks a lazily built table (resolvedTable) for the keys and conversion of
 * that format and field. It returns the first converted value that is not empty, and the getter
 * otherwise falls back to the entries stored under common keys. The conversions parse signed
 * integers, "n/m" numbers, ISO-style dates, split day-month dates and 0/1 flags.
 */
#include <algorithm>
#include <array>
#include <set>

#include "TagReader/FieldTable.hpp"
#include "TagReader/TagModel.hpp"

namespace TagReader {

// Higher wins: Vorbis is consulted before any ID3v2 version, then RIFF LIST INFO, then ID3v1. The
// listed values are distinct, so their order never ties.
int precedence(TagType type) {
    switch (type) {
    case TagType::vorbis: return 110;
    case TagType::id3v2_4: return 100;
    case TagType::id3v2_3: return 95;
    case TagType::id3v2_0: return 90;
    case TagType::listInfo: return 70;
    case TagType::id3v1: return 50;
    }
    return 0;
}

// Common ids belong to no format, so they never add to the format order built by the constructor.
std::optional<TagType> TagId::tagType() const {
    switch (kind_) {
    case Kind::id3v1: return TagType::id3v1;
    case Kind::id3v2_0: return TagType::id3v2_0;
    case Kind::id3v2_3: return TagType::id3v2_3;
    case Kind::id3v2_4: return TagType::id3v2_4;
    case Kind::vorbis: return TagType::vorbis;
    case Kind::riffListInfo: return TagType::listInfo;
    case Kind::common: return std::nullopt;
    }
    return std::nullopt;
}

std::string TagId::description() const {
    // Indexed by code_ for common ids, so a common code_ must be below 18.
    static constexpr std::array<std::string_view, 18> commonNames{
        "grouping",   "title",      "artist",    "album", "albumArtist", "trackNumber",
        "trackTotal", "discNumber", "discTotal", "date",  "year",        "compilation",
        "artwork",    "duration",   "comment",   "genre", "isrc",        "releaseLabel"};
    auto wrap = [](std::string_view kind, std::string_view payload) {
        return std::string(kind) + "(" + std::string(payload) + ")";
    };
    switch (kind_) {
    case Kind::id3v1: return wrap("id3v1", rawValue(static_cast<ID3v1Tag>(code_)));
    case Kind::id3v2_0: return wrap("id3v2_0", rawValue(static_cast<ID3v2_0Tag>(code_)));
    case Kind::id3v2_3: return wrap("id3v2_3", rawValue(static_cast<ID3v2_3Tag>(code_)));
    case Kind::id3v2_4: return wrap("id3v2_4", rawValue(static_cast<ID3v2_4Tag>(code_)));
    case Kind::vorbis: return wrap("vorbis", name_);
    case Kind::riffListInfo: return wrap("riffListInfo", rawValue(static_cast<ListInfoTag>(code_)));
    case Kind::common: return wrap("common", commonNames[code_]);
    }
    return {};
}

MetadataTags::MetadataTags(TagMap rawTags) : rawTags_(std::move(rawTags)) {
    // The set drops duplicates, since many keys share one format.
    std::set<TagType> present;
    for (const auto& entry : rawTags_) {
        if (auto t = entry.first.tagType()) present.insert(*t);
    }
    tagTypes_.assign(present.begin(), present.end());
    // For example, keys of ID3v1 and Vorbis give the order [vorbis, id3v1].
    std::sort(tagTypes_.begin(), tagTypes_.end(), [](TagType a, TagType b) { return precedence(a) > precedence(b); });
}

// ---- conversions --------------------------------------------------------------------------

std::optional<std::int64_t> parseInteger(std::string_view text) {
    // Rejects empty text, text that is only a sign, any non-digit, and values outside int64.
    if (text.empty()) return std::nullopt;
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate negatively so that INT64_MIN fits.
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // The value is kept at or below zero, and this check ensures value*10 - digit stays at or
        // above INT64_MIN. "-9223372036854775808" yields INT64_MIN, while "9223372036854775808"
        // reaches INT64_MIN and is rejected below because it cannot be negated.
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == INT64_MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

namespace {

// Always yields at least one piece, so empty text gives one empty piece and "a//b" gives "a", "",
// "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Null both when the key is absent and when its value is not text.
const std::string* textAt(const TagMap& raw, const TagId& key) {
    auto it = raw.find(key);
    if (it == raw.end()) return nullptr;
    return std::get_if<std::string>(&it->second);
}

// Rule V: the first piece before "/", however many pieces.
std::optional<std::int64_t> vorbisNumber(std::string_view text) {
    // Takes the text before the first "/" and ignores how many pieces follow, so "3/12/x" gives 3
    // and "/5" gives nothing.
    const auto piece = text.substr(0, text.find('/'));
    if (piece.empty()) return std::nullopt;
    return parseInteger(piece);
}

// Only "0" and "1" (or "+0", "-1" is rejected) count; any other integer is no answer.
std::optional<bool> compilationFlag(std::string_view text) {
    const auto n = parseInteger(text);
    if (!n) return std::nullopt;
    if (*n == 0) return false;
    if (*n == 1) return true;
    return std::nullopt;
}

std::optional<MetadataDate> yearOnly(std::string_view text) {
    const auto n = parseInteger(text);
    if (!n) return std::nullopt;
    return MetadataDate{*n, std::nullopt};
}

template <class T>
FieldValue orNone(const std::optional<T>& v) {
    if (!v) return std::monostate{};
    return *v;
}

} // namespace

// Allows at most one "/": "3/12" gives 3, "3" gives 3, and "3/12/1" or "/12" give nothing.
std::optional<std::int64_t> firstNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto pieces = split(text, '/');
    if (pieces.size() > 2 || pieces[0].empty()) return std::nullopt;
    return parseInteger(pieces[0]);
}

std::optional<MetadataDate> parseDate(std::string_view text) {
    // The first four characters must be a year, as in "2001xyz", which gives 2001 alone. A month
    // and day are added only for the "YYYY-MM-DD" layout, as in "2001-07-15", and their ranges are
    // not checked.
    if (text.size() < 4) return std::nullopt;
    const auto year = parseInteger(text.substr(0, 4));
    if (!year) return std::nullopt;
    MetadataDate date{*year, std::nullopt};
    if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
        const auto month = parseInteger(text.substr(5, 2));
        const auto day = parseInteger(text.substr(8, 2));
        if (month && day) date.monthDay = MetadataDate::MonthDay{*month, *day};
    }
    return date;
}

std::optional<MetadataDate> preferredDate(const std::vector<MetadataDate>& dates) {
    // Prefers the first date that carries a month and day, otherwise the first date.
    if (dates.empty()) return std::nullopt;
    for (const auto& d : dates) {
        if (d.monthDay) return d;
    }
    return dates.front();
}

namespace {

// The year from one text, and day and month ("DDMM") from another when it is exactly that.
std::optional<MetadataDate> yearWithDayMonth(const TagMap& raw, const TagId& yearKey, const TagId& dayMonthKey) {
    // The whole year text must be an integer. A day-month text not exactly four characters long
    // leaves the year alone, and "2507" gives day 25, month 7.
    const auto* yearText = textAt(raw, yearKey);
    if (!yearText || yearText->empty()) return std::nullopt;
    const auto year = parseInteger(*yearText);
    if (!year) return std::nullopt;
    MetadataDate date{*year, std::nullopt};
    const auto* dayMonth = textAt(raw, dayMonthKey);
    if (!dayMonth || dayMonth->size() != 4) return date;
    const auto day = parseInteger(std::string_view(*dayMonth).substr(0, 2));
    const auto month = parseInteger(std::string_view(*dayMonth).substr(2, 2));
    if (day && month) date.monthDay = MetadataDate::MonthDay{*month, *day};
    return date;
}

std::optional<MetadataDate> dateList(std::string_view text) {
    // For example, "2001;2003-05-06" gives 2003-05-06, because it has a month and day; pieces that
    // do not parse are skipped.
    std::vector<MetadataDate> dates;
    for (auto piece : split(text, ';')) {
        if (auto d = parseDate(piece)) dates.push_back(*d);
    }
    return preferredDate(dates);
}

// One row of the field table with its identifiers turned into keys once.
struct ResolvedSource {
    Conversion conversion = Conversion::text;
    std::vector<TagId> keys;
};

constexpr std::size_t formatCount = 6;
// One slot for each LookupField value up to isrc.
constexpr std::size_t fieldCount = static_cast<std::size_t>(LookupField::isrc) + 1;
using ResolvedTable = std::array<std::array<std::optional<ResolvedSource>, fieldCount>, formatCount>;

const ResolvedTable& resolvedTable() {
    // Built once on first use and never destroyed. Names keyFor cannot map are dropped, and a
    // later row for the same format and field replaces an earlier one.
    static const auto& resolved = *new auto([] {
        ResolvedTable out;
        for (const auto& row : fieldTable()) {
            ResolvedSource source{row.conversion, {}};
            for (auto name : row.names) {
                if (auto key = keyFor(row.format, name)) source.keys.push_back(std::move(*key));
            }
            out[static_cast<std::size_t>(row.format)][static_cast<std::size_t>(row.field)] = std::move(source);
        }
        return out;
    }());
    return resolved;
}

FieldValue convert(const ResolvedSource& source, const TagMap& raw) {
    // Expects at least one key.
    const TagId& key = source.keys.front();
    if (source.conversion == Conversion::text) {
        for (const auto& k : source.keys) {
            if (const auto* t = textAt(raw, k)) return *t;
        }
        return std::monostate{};
    }
    if (source.conversion == Conversion::storedInteger) {
        auto it = raw.find(key);
        if (it != raw.end()) {
            if (const auto* n = std::get_if<std::int64_t>(&it->second)) return *n;
        }
        return std::monostate{};
    }
    // Needs the year key first and the day-month key second; at() throws if the second is missing.
    if (source.conversion == Conversion::yearAndDayMonth) return orNone(yearWithDayMonth(raw, key, source.keys.at(1)));
    // Every remaining conversion parses text, so a missing or non-text entry gives nothing.
    const auto* t = textAt(raw, key);
    if (!t) return std::monostate{};
    switch (source.conversion) {
    case Conversion::firstNumber: return orNone(firstNumber(*t));
    case Conversion::leadingNumber: return orNone(vorbisNumber(*t));
    case Conversion::integer: return orNone(parseInteger(*t));
    case Conversion::year: return orNone(yearOnly(*t));
    case Conversion::date: return orNone(parseDate(*t));
    case Conversion::dateList: return orNone(dateList(*t));
    case Conversion::flag: return orNone(compilationFlag(*t));
    case Conversion::text:
    case Conversion::storedInteger:
    case Conversion::yearAndDayMonth: break;
    }
    return std::monostate{};
}

} // namespace

std::optional<MetadataDate> id3v2_3Date(const TagMap& raw) {
    // The year comes from TYER and the day and month from a DDMM text in TDAT.
    return yearWithDayMonth(raw, TagId::id3v2_3(ID3v2_3Tag::TYER), TagId::id3v2_3(ID3v2_3Tag::TDAT));
}

// ---- format tables ------------------------------------------------------------------------

FieldValue formatValue(LookupField field, TagType format, const TagMap& raw) {
    const auto f = static_cast<std::size_t>(format);
    const auto l = static_cast<std::size_t>(field);
    // Formats or fields outside the table give nothing instead of indexing past it.
    if (f >= formatCount || l >= fieldCount) return std::monostate{};
    const auto& source = resolvedTable()[f][l];
    if (!source) return std::monostate{};
    return convert(*source, raw);
}

FieldValue lookupInFormats(LookupField field, const TagMap& rawTags, const std::vector<TagType>& tagTypes) {
    // The first format, in precedence order, whose conversion gives a value wins, even if a lower
    // format holds the same field.
    for (auto type : tagTypes) {
        auto v = formatValue(field, type, rawTags);
        if (!std::holds_alternative<std::monostate>(v)) return v;
    }
    return std::monostate{};
}

// ---- getters ------------------------------------------------------------------------------

namespace {

// Null when the common key is absent; otherwise points into the map.
const TagValue* commonValue(const TagMap& raw, CommonTag tag) {
    auto it = raw.find(TagId::common(tag));
    return it == raw.end() ? nullptr : &it->second;
}

std::optional<std::string> commonText(const TagMap& raw, CommonTag tag) {
    const auto* v = commonValue(raw, tag);
    if (v == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return std::nullopt;
}

// Takes a stored integer as it is, or reads text as an "n/m" number.
std::optional<std::int64_t> commonNumber(const TagMap& raw, CommonTag tag) {
    const auto* v = commonValue(raw, tag);
    if (v == nullptr) return std::nullopt;
    if (const auto* n = std::get_if<std::int64_t>(v)) return *n;
    if (const auto* s = std::get_if<std::string>(v)) return firstNumber(*s);
    return std::nullopt;
}

} // namespace

// A format value of another type falls through to the common text in the same way as no value.
#define SONAVEL_TEXT_GETTER(name, field, common)                                                                       \
    std::optional<std::string> MetadataTags::name() const {                                                            \
        auto v = lookupInFormats(LookupField::field, rawTags_, tagTypes_);                                             \
        if (auto* s = std::get_if<std::string>(&v)) return *s;                                                         \
        return commonText(rawTags_, CommonTag::common);                                                                \
    }

SONAVEL_TEXT_GETTER(grouping, grouping, grouping)
SONAVEL_TEXT_GETTER(title, title, title)
SONAVEL_TEXT_GETTER(album, album, album)
SONAVEL_TEXT_GETTER(artist, artist, artist)
SONAVEL_TEXT_GETTER(albumArtist, albumArtist, albumArtist)
SONAVEL_TEXT_GETTER(genre, genre, genre)
SONAVEL_TEXT_GETTER(releaseLabel, releaseLabel, releaseLabel)
SONAVEL_TEXT_GETTER(isrc, isrc, isrc)
#undef SONAVEL_TEXT_GETTER

const Foundation::Data* MetadataTags::artworkBytes() const {
    // Points into rawTags_, so it is valid only as long as this object lives.
    const auto* v = commonValue(rawTags_, CommonTag::artwork);
    return v ? std::get_if<Foundation::Data>(v) : nullptr;
}

std::optional<Foundation::Data> MetadataTags::artwork() const {
    // Returns a copy of the bytes.
    if (const auto* d = artworkBytes()) return *d;
    return std::nullopt;
}

std::optional<std::int64_t> MetadataTags::trackNumber() const {
    auto v = lookupInFormats(LookupField::trackNumber, rawTags_, tagTypes_);
    if (auto* n = std::get_if<std::int64_t>(&v)) return *n;
    return commonNumber(rawTags_, CommonTag::trackNumber);
}

std::optional<std::int64_t> MetadataTags::discNumber() const {
    auto v = lookupInFormats(LookupField::discNumber, rawTags_, tagTypes_);
    if (auto* n = std::get_if<std::int64_t>(&v)) return *n;
    return commonNumber(rawTags_, CommonTag::discNumber);
}

std::optional<MetadataDate> MetadataTags::date() const {
    auto v = lookupInFormats(LookupField::date, rawTags_, tagTypes_);
    if (auto* d = std::get_if<MetadataDate>(&v)) return *d;
    // An unparseable common date text ends the search here, without trying the common year.
    if (auto text = commonText(rawTags_, CommonTag::date)) return parseDate(*text);
    if (auto text = commonText(rawTags_, CommonTag::year)) return parseDate(*text);
    return std::nullopt;
}

bool MetadataTags::compilation() const {
    // Defaults to false. A common entry counts as true as the bool true, the text "1" or the
    // integer 1.
    auto v = lookupInFormats(LookupField::compilation, rawTags_, tagTypes_);
    if (auto* b = std::get_if<bool>(&v)) return *b;
    const auto* c = commonValue(rawTags_, CommonTag::compilation);
    if (c == nullptr) return false;
    if (const auto* b = std::get_if<bool>(c)) return *b;
    if (const auto* s = std::get_if<std::string>(c)) return *s == "1";
    if (const auto* n = std::get_if<std::int64_t>(c)) return *n == 1;
    return false;
}

double MetadataTags::duration() const {
    // Zero when no duration is stored or it is neither a double nor an integer.
    const auto* v = commonValue(rawTags_, CommonTag::duration);
    if (v == nullptr) return 0;
    if (const auto* d = std::get_if<double>(v)) return *d;
    if (const auto* n = std::get_if<std::int64_t>(v)) return static_cast<double>(*n);
    return 0;
}

} // namespace TagReader
