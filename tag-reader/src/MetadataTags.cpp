#include <algorithm>
#include <set>

#include "TagReader/TagModel.hpp"

namespace TagReader {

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
    static constexpr std::array<std::string_view, 18> commonNames{
        "grouping", "title", "artist", "album", "albumArtist", "trackNumber", "trackTotal", "discNumber", "discTotal",
        "date", "year", "compilation", "artwork", "duration", "comment", "genre", "isrc", "releaseLabel"};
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
    std::set<TagType> present;
    for (const auto& entry : rawTags_) {
        if (auto t = entry.first.tagType()) present.insert(*t);
    }
    tagTypes_.assign(present.begin(), present.end());
    std::sort(tagTypes_.begin(), tagTypes_.end(),
              [](TagType a, TagType b) { return precedence(a) > precedence(b); });
}

// ---- conversions --------------------------------------------------------------------------

std::optional<std::int64_t> parseInteger(std::string_view text) {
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

const std::string* textAt(const TagMap& raw, const TagId& key) {
    auto it = raw.find(key);
    if (it == raw.end()) return nullptr;
    return std::get_if<std::string>(&it->second);
}

// Rule V: the first piece before "/", however many pieces.
std::optional<std::int64_t> vorbisNumber(std::string_view text) {
    const auto piece = text.substr(0, text.find('/'));
    if (piece.empty()) return std::nullopt;
    return parseInteger(piece);
}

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

std::optional<std::int64_t> firstNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto pieces = split(text, '/');
    if (pieces.size() > 2 || pieces[0].empty()) return std::nullopt;
    return parseInteger(pieces[0]);
}

std::optional<MetadataDate> parseDate(std::string_view text) {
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
    if (dates.empty()) return std::nullopt;
    for (const auto& d : dates) {
        if (d.monthDay) return d;
    }
    return dates.front();
}

std::optional<MetadataDate> id3v2_3Date(const TagMap& raw) {
    const auto* tyer = textAt(raw, TagId::id3v2_3(ID3v2_3Tag::TYER));
    if (!tyer || tyer->empty()) return std::nullopt;
    const auto year = parseInteger(*tyer);
    if (!year) return std::nullopt;
    MetadataDate date{*year, std::nullopt};
    const auto* tdat = textAt(raw, TagId::id3v2_3(ID3v2_3Tag::TDAT));
    if (!tdat || tdat->size() != 4) return date;
    const auto day = parseInteger(std::string_view(*tdat).substr(0, 2));
    const auto month = parseInteger(std::string_view(*tdat).substr(2, 2));
    if (day && month) date.monthDay = MetadataDate::MonthDay{*month, *day};
    return date;
}

// ---- format tables ------------------------------------------------------------------------

namespace {

FieldValue text(const TagMap& raw, const TagId& key) {
    if (const auto* t = textAt(raw, key)) return *t;
    return std::monostate{};
}

template <class Tag>
FieldValue id3v2Common(LookupField field, const TagMap& raw, TagId (*make)(Tag)) {
    using F = LookupField;
    auto k = [&](std::string_view id) { return make(*fromRawValue<Tag>(id)); };
    switch (field) {
    case F::grouping: {
        auto v = text(raw, k("GRP1"));
        return std::holds_alternative<std::string>(v) ? v : text(raw, k("TIT1"));
    }
    case F::title: return text(raw, k("TIT2"));
    case F::album: return text(raw, k("TALB"));
    case F::artist: return text(raw, k("TPE1"));
    case F::albumArtist: return text(raw, k("TPE2"));
    case F::trackNumber:
        if (const auto* t = textAt(raw, k("TRCK"))) return orNone(firstNumber(*t));
        return std::monostate{};
    case F::discNumber:
        if (const auto* t = textAt(raw, k("TPOS"))) return orNone(firstNumber(*t));
        return std::monostate{};
    case F::compilation:
        if (const auto* t = textAt(raw, k("TCMP"))) return orNone(compilationFlag(*t));
        return std::monostate{};
    case F::genre: return text(raw, k("TCON"));
    case F::releaseLabel: return text(raw, k("TPUB"));
    case F::isrc: return text(raw, k("TSRC"));
    default: return std::monostate{};
    }
}

} // namespace

FieldValue formatValue(LookupField field, TagType format, const TagMap& raw) {
    using F = LookupField;
    switch (format) {
    case TagType::vorbis: {
        auto v = [&](const char* name) { return TagId::vorbis(name); };
        switch (field) {
        case F::grouping: return text(raw, v("GROUPING"));
        case F::title: return text(raw, v("TITLE"));
        case F::album: return text(raw, v("ALBUM"));
        case F::artist: return text(raw, v("ARTIST"));
        case F::albumArtist: return text(raw, v("ALBUMARTIST"));
        case F::trackNumber:
            if (const auto* t = textAt(raw, v("TRACKNUMBER"))) return orNone(vorbisNumber(*t));
            return std::monostate{};
        case F::discNumber:
            if (const auto* t = textAt(raw, v("DISCNUMBER"))) return orNone(vorbisNumber(*t));
            return std::monostate{};
        case F::date:
            if (const auto* t = textAt(raw, v("DATE"))) {
                std::vector<MetadataDate> dates;
                for (auto piece : split(*t, ';')) {
                    if (auto d = parseDate(piece)) dates.push_back(*d);
                }
                return orNone(preferredDate(dates));
            }
            return std::monostate{};
        case F::compilation:
            if (const auto* t = textAt(raw, v("COMPILATION"))) return orNone(compilationFlag(*t));
            return std::monostate{};
        case F::genre: return text(raw, v("GENRE"));
        case F::releaseLabel: return text(raw, v("LABEL"));
        case F::isrc: return text(raw, v("ISRC"));
        default: return std::monostate{};
        }
    }
    case TagType::id3v2_4:
        if (field == F::date) {
            if (const auto* t = textAt(raw, TagId::id3v2_4(ID3v2_4Tag::TDRC))) return orNone(parseDate(*t));
            return std::monostate{};
        }
        return id3v2Common<ID3v2_4Tag>(field, raw, &TagId::id3v2_4);
    case TagType::id3v2_3:
        if (field == F::date) return orNone(id3v2_3Date(raw));
        return id3v2Common<ID3v2_3Tag>(field, raw, &TagId::id3v2_3);
    case TagType::id3v2_0: {
        auto k = [](ID3v2_0Tag t) { return TagId::id3v2_0(t); };
        using T = ID3v2_0Tag;
        switch (field) {
        case F::grouping: return text(raw, k(T::TT1));
        case F::title: return text(raw, k(T::TT2));
        case F::album: return text(raw, k(T::TAL));
        case F::artist: return text(raw, k(T::TP1));
        case F::albumArtist: return text(raw, k(T::TP2));
        case F::trackNumber:
            if (const auto* t = textAt(raw, k(T::TRK))) return orNone(firstNumber(*t));
            return std::monostate{};
        case F::discNumber:
            if (const auto* t = textAt(raw, k(T::TPA))) return orNone(firstNumber(*t));
            return std::monostate{};
        case F::date:
            if (const auto* t = textAt(raw, k(T::TYE))) return orNone(yearOnly(*t));
            return std::monostate{};
        case F::compilation:
            if (const auto* t = textAt(raw, k(T::TCP))) return orNone(compilationFlag(*t));
            return std::monostate{};
        // The vocabulary holds TCO, the version-2 twin of TCON, so its genre is read too.
        case F::genre: return text(raw, k(T::TCO));
        case F::releaseLabel: return text(raw, k(T::TPB));
        case F::isrc: return text(raw, k(T::TRC));
        default: return std::monostate{};
        }
    }
    case TagType::listInfo: {
        auto k = [](ListInfoTag t) { return TagId::riffListInfo(t); };
        using T = ListInfoTag;
        switch (field) {
        case F::title: return text(raw, k(T::INAM));
        case F::album: return text(raw, k(T::IPRD));
        case F::artist: return text(raw, k(T::IART));
        case F::albumArtist: return text(raw, k(T::IAAR));
        case F::trackNumber:
            if (const auto* t = textAt(raw, k(T::ITRK))) return orNone(parseInteger(*t));
            return std::monostate{};
        case F::date:
            if (const auto* t = textAt(raw, k(T::ICRD))) return orNone(parseDate(*t));
            return std::monostate{};
        case F::genre: return text(raw, k(T::IGNR));
        // The vocabulary keeps a TSRC sub-chunk; it is the ISRC.
        case F::isrc: return text(raw, k(T::TSRC));
        default: return std::monostate{};
        }
    }
    case TagType::id3v1: {
        auto k = [](ID3v1Tag t) { return TagId::id3v1(t); };
        using T = ID3v1Tag;
        switch (field) {
        case F::title: return text(raw, k(T::title));
        case F::album: return text(raw, k(T::albumName));
        case F::artist: return text(raw, k(T::artist));
        case F::trackNumber: {
            auto it = raw.find(k(T::trackNumber));
            if (it != raw.end()) {
                if (const auto* n = std::get_if<std::int64_t>(&it->second)) return *n;
            }
            return std::monostate{};
        }
        case F::date:
            if (const auto* t = textAt(raw, k(T::year))) return orNone(yearOnly(*t));
            return std::monostate{};
        default: return std::monostate{};
        }
    }
    }
    return std::monostate{};
}

FieldValue lookupInFormats(LookupField field, const TagMap& rawTags, const std::vector<TagType>& tagTypes) {
    for (auto type : tagTypes) {
        auto v = formatValue(field, type, rawTags);
        if (!std::holds_alternative<std::monostate>(v)) return v;
    }
    return std::monostate{};
}

// ---- getters ------------------------------------------------------------------------------

namespace {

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

std::optional<std::int64_t> commonNumber(const TagMap& raw, CommonTag tag) {
    const auto* v = commonValue(raw, tag);
    if (v == nullptr) return std::nullopt;
    if (const auto* n = std::get_if<std::int64_t>(v)) return *n;
    if (const auto* s = std::get_if<std::string>(v)) return firstNumber(*s);
    return std::nullopt;
}

} // namespace

#define SONAVEL_TEXT_GETTER(name, field, common)                                   \
    std::optional<std::string> MetadataTags::name() const {                        \
        auto v = lookupInFormats(LookupField::field, rawTags_, tagTypes_);         \
        if (auto* s = std::get_if<std::string>(&v)) return *s;                     \
        return commonText(rawTags_, CommonTag::common);                            \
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

std::optional<Foundation::Data> MetadataTags::artwork() const {
    const auto* v = commonValue(rawTags_, CommonTag::artwork);
    if (v == nullptr) return std::nullopt;
    if (const auto* d = std::get_if<Foundation::Data>(v)) return *d;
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
    if (auto text = commonText(rawTags_, CommonTag::date)) return parseDate(*text);
    if (auto text = commonText(rawTags_, CommonTag::year)) return parseDate(*text);
    return std::nullopt;
}

bool MetadataTags::compilation() const {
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
    const auto* v = commonValue(rawTags_, CommonTag::duration);
    if (v == nullptr) return 0;
    if (const auto* d = std::get_if<double>(v)) return *d;
    if (const auto* n = std::get_if<std::int64_t>(v)) return static_cast<double>(*n);
    return 0;
}

} // namespace TagReader
