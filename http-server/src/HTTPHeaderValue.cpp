/*
 * Parses and writes header values of the form `main; key=value; ...` and media types built on
 * them. Parameters sit in a table that folds key case for lookup but keeps each key's first
 * spelling and its insertion order. HTTPMediaType::parse runs the header parser first, then splits
 * its main value at one slash. Equality between media types honours `*` wildcards and ignores
 * parameters. The well-known media types and the extension table are each built once on first use
 * and never freed, so references to them stay valid for the life of the process.
 */
#include "HTTPServer/HTTPHeaderValue.hpp"

#include <unordered_map>

#include "Text.hpp"

namespace HTTPServer {

// Looks up by the folded key, so "Charset" and "charset" find the same entry; nullptr means the
// key is absent, not that its value is empty.
const std::string* HeaderParameters::find(const CaseInsensitiveString& key) const {
    const auto it = index_.find(key.folded());
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void HeaderParameters::set(const CaseInsensitiveString& key, std::string value) {
    // A new folded key maps to the index its entry is about to take; a repeated key overwrites the
    // value in place and keeps the first key's spelling and position. Example: setting "Charset"=a
    // and then "charset"=b leaves one entry, "Charset"=b.
    const auto [it, added] = index_.try_emplace(key.folded(), entries_.size());
    if (added) {
        entries_.emplace_back(key, std::move(value));
    } else {
        entries_[it->second].second = std::move(value);
    }
}

namespace {

// Where a parameter's key ends: the first ";" or "=" (as whole characters) from `from`, or npos.
std::size_t findKeyEnd(std::string_view text, std::size_t from = 0) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (detail::isSeparatorAt(text, i, ';') || detail::isSeparatorAt(text, i, '=')) return i;
    }
    return std::string_view::npos;
}

// First occurrence of separator as a whole character, or npos.
std::size_t findSeparator(std::string_view text, char separator, std::size_t from = 0) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (detail::isSeparatorAt(text, i, separator)) return i;
    }
    return std::string_view::npos;
}

} // namespace

// Each step consumes the text it scans, so a value is parsed in one pass over its text.
std::optional<HTTPHeaderValue> HTTPHeaderValue::parse(std::string_view text) {
    // Only the first ";" separates the main value from the parameter text. An empty result from
    // cutOnce rejects the whole text, and a value with no ";" returns with no parameters.
    const auto pieces = detail::cutOnce(text, ';');
    if (pieces.empty()) return std::nullopt;
    HTTPHeaderValue out;
    out.value = std::string(pieces[0]);
    if (pieces.size() == 1) return out;
    std::string_view rest = pieces[1];
    std::size_t count = 0;
    while (!rest.empty()) {
        // Each parameter, flags included, is counted before it is parsed, so text with more than
        // maxParameters parameters is rejected whole rather than cut short.
        if (++count > maxParameters) return std::nullopt;
        const auto keyEnd = findKeyEnd(rest);
        std::string_view key, value;
        std::string unquoted;
        bool quoted = false;
        // A key with no "=" before the next ";" or the end is a flag, and its value stays empty:
        // "a; secure" sets secure to "".
        if (keyEnd == std::string_view::npos || rest[keyEnd] == ';') {
            // a flag: no "=" before the next ";"
            key = rest.substr(0, keyEnd);
            rest = keyEnd == std::string_view::npos ? std::string_view{} : rest.substr(keyEnd + 1);
        } else {
            // Splits at the first "="; a key with nothing after its "=" ends the parameter text
            // with an empty value.
            const auto pair = detail::cutOnce(rest, '=');
            if (pair.empty()) return std::nullopt;
            key = pair[0];
            if (pair.size() == 1) {
                rest = {};
            } else {
                std::string_view remainder = pair[1];
                // A quoted value may contain ";" because the search for the next separator starts
                // after the closing quote. Example: `name="x;y"; q=1` gives name x;y and q 1. Any
                // text between the closing quote and the ";" is dropped.
                if (remainder.front() == '"') {
                    std::size_t close = std::string_view::npos;
                    for (std::size_t i = 1; i < remainder.size(); ++i) {
                        // A quote preceded by a backslash does not close the value.
                        if (remainder[i] == '"' && remainder[i - 1] != '\\') {
                            close = i;
                            break;
                        }
                    }
                    if (close == std::string_view::npos) return std::nullopt;
                    const auto inner = remainder.substr(1, close - 1);
                    unquoted.reserve(inner.size());
                    for (std::size_t i = 0; i < inner.size(); ++i) {
                        // Only the backslash of an escaped quote is removed; any other backslash
                        // is kept as written.
                        if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') continue;
                        unquoted += inner[i];
                    }
                    quoted = true;
                    const auto next = findSeparator(remainder, ';', close + 1);
                    rest = next == std::string_view::npos ? std::string_view{} : remainder.substr(next + 1);
                } else {
                    const auto next = findSeparator(remainder, ';');
                    value = remainder.substr(0, next);
                    rest = next == std::string_view::npos ? std::string_view{} : remainder.substr(next + 1);
                }
            }
        }
        // Trimming happens after unquoting, so spaces at the edges of a quoted value are trimmed
        // too. A repeated key keeps its last value through set.
        const auto trimmedKey = detail::trimSpaceSeparators(key);
        const auto trimmedValue = detail::trimSpaceSeparators(quoted ? std::string_view(unquoted) : value);
        out.parameters.set(CaseInsensitiveString(std::string(trimmedKey)), std::string(trimmedValue));
    }
    return out;
}

std::string HTTPHeaderValue::serialize() const {
    // Every parameter is written quoted, with each quote escaped, so parse does not read a ";"
    // inside a value as a separator. Keys keep the spelling they were first set with.
    std::string out = value;
    for (const auto& [k, v] : parameters) {
        out += "; " + k.storage() + "=\"";
        for (char c : v) {
            if (c == '"') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

// ---- media types ----

std::optional<HTTPMediaType> HTTPMediaType::parse(std::string_view text) {
    auto header = HTTPHeaderValue::parse(text);
    if (!header) return std::nullopt;
    std::string_view main = header->value;
    // Splits the main value at "/" separators and skips empty pieces. Once two pieces are found,
    // any text left becomes a third piece, which rejects the value. Examples: "text/plain" gives
    // text and plain, and "text//plain" gives the same. "a/b/c" and "text/" are rejected, while
    // "text/plain/" is accepted because nothing follows the last slash.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= main.size(); ++i) {
        if (i < main.size() && !detail::isSeparatorAt(main, i, '/')) continue;
        if (i > start) pieces.push_back(main.substr(start, i - start));
        start = i + 1;
        if (pieces.size() == 2) {
            if (start < main.size()) pieces.push_back(main.substr(start));
            break;
        }
    }
    if (pieces.size() != 2) return std::nullopt;
    return HTTPMediaType{std::string(detail::trimSpaceSeparators(pieces[0])),
                         std::string(detail::trimSpaceSeparators(pieces[1])), std::move(header->parameters)};
}

std::string HTTPMediaType::description() const {
    // Unlike serialize, parameter values are written bare, with no quotes or escaping, so a value
    // containing ";" does not read back as one parameter.
    std::string out = type + "/" + subType;
    for (const auto& [k, v] : parameters) out += "; " + k.storage() + "=" + v;
    return out;
}

bool operator==(const HTTPMediaType& a, const HTTPMediaType& b) {
    if (a.type == "*" || b.type == "*") return true;
    if (!canonicallyEqual(a.type, b.type)) return false;
    if (a.subType == "*" || b.subType == "*") return true;
    return canonicallyEqual(a.subType, b.subType);
}

// Each accessor builds its type on the first call, on the heap and never freed, so the reference
// stays valid even while other statics are destroyed. The charset flag adds charset=utf-8 as the
// only parameter.
#define SONAVEL_MEDIA_TYPE(name, t, s, charset)                                                                        \
    const HTTPMediaType& HTTPMediaType::name() {                                                                       \
        static const auto& value =                                                                                     \
            *new HTTPMediaType{t, s, charset ? HeaderParameters{{"charset", "utf-8"}} : HeaderParameters{}};           \
        return value;                                                                                                  \
    }
SONAVEL_MEDIA_TYPE(wildcard, "*", "*", false)
SONAVEL_MEDIA_TYPE(textPlain, "text", "plain", true)
SONAVEL_MEDIA_TYPE(textHTML, "text", "html", true)
SONAVEL_MEDIA_TYPE(textCSS, "text", "css", true)
SONAVEL_MEDIA_TYPE(applicationFormURLEncoded, "application", "x-www-form-urlencoded", true)
SONAVEL_MEDIA_TYPE(multipartFormData, "multipart", "form-data", false)
SONAVEL_MEDIA_TYPE(multipartMixed, "multipart", "mixed", false)
SONAVEL_MEDIA_TYPE(applicationJSON, "application", "json", true)
SONAVEL_MEDIA_TYPE(applicationJSONAPI, "application", "vnd.api+json", true)
SONAVEL_MEDIA_TYPE(applicationXML, "application", "xml", true)
SONAVEL_MEDIA_TYPE(applicationXMLDTD, "application", "xml-dtd", true)
SONAVEL_MEDIA_TYPE(applicationPDF, "application", "pdf", false)
SONAVEL_MEDIA_TYPE(applicationZip, "application", "zip", false)
SONAVEL_MEDIA_TYPE(applicationTar, "application", "x-tar", false)
SONAVEL_MEDIA_TYPE(applicationGzip, "application", "x-gzip", false)
SONAVEL_MEDIA_TYPE(applicationBzip2, "application", "x-bzip2", false)
SONAVEL_MEDIA_TYPE(applicationOctetStream, "application", "octet-stream", false)
SONAVEL_MEDIA_TYPE(imageGIF, "image", "gif", false)
SONAVEL_MEDIA_TYPE(imageJPEG, "image", "jpeg", false)
SONAVEL_MEDIA_TYPE(imagePNG, "image", "png", false)
SONAVEL_MEDIA_TYPE(imageSVG, "image", "svg+xml", false)
SONAVEL_MEDIA_TYPE(audioBasic, "audio", "basic", false)
SONAVEL_MEDIA_TYPE(audioMIDI, "audio", "x-midi", false)
SONAVEL_MEDIA_TYPE(audioMPEG, "audio", "mpeg", false)
SONAVEL_MEDIA_TYPE(audioWAV, "audio", "wav", false)
SONAVEL_MEDIA_TYPE(audioVorbis, "audio", "vorbis", false)
SONAVEL_MEDIA_TYPE(videoAVI, "video", "avi", false)
SONAVEL_MEDIA_TYPE(videoMPEG, "video", "mpeg", false)
#undef SONAVEL_MEDIA_TYPE

namespace {
struct ExtensionRow {
    const char* extension;
    const char* type;
    const char* subType;
};
// Rows come from the extension list in file order, each giving an extension, a type and a subtype.
constexpr ExtensionRow extensionRows[] = {
#include "HTTPServer/FileExtensions.inc"
};
} // namespace

const std::vector<std::pair<std::string, HTTPMediaType>>& HTTPMediaType::fileExtensionTable() {
    // Built once, in row order, with no parameters on any type.
    static const auto& table = *new auto([] {
        std::vector<std::pair<std::string, HTTPMediaType>> out;
        for (const auto& row : extensionRows) out.emplace_back(row.extension, HTTPMediaType{row.type, row.subType, {}});
        return out;
    }());
    return table;
}

std::optional<HTTPMediaType> HTTPMediaType::mediaType(std::string_view fileExtension) {
    // The index keys are views into the table's strings, and its values point at the table's
    // entries. This holds only because the table is never freed or changed. emplace keeps the
    // first row for an extension that is listed twice.
    static const auto& index = *new auto([] {
        std::unordered_map<std::string_view, const HTTPMediaType*> out;
        for (const auto& [ext, type] : fileExtensionTable()) out.emplace(ext, &type);
        return out;
    }());
    // The lookup is an exact match: the extension must be spelled as in the table, since no case
    // folding or dot handling is done here.
    const auto it = index.find(fileExtension);
    if (it == index.end()) return std::nullopt;
    // Returns a copy of the table entry.
    return *it->second;
}

} // namespace HTTPServer
