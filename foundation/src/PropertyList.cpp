#include "Foundation/PropertyList.hpp"

#include "Foundation/Text.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace Foundation {
namespace {

struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// libplist's dates count from 2001 too.
constexpr int maxNesting = 128;

// libplist hands dates in and out as 32-bit whole seconds plus unsigned microseconds: that ends
// in 2069 and drops the sign of a fraction before 2001. A one-object binary property list
// carries the date's exact double, so dates go through that form instead.
constexpr std::size_t dateListSize = 8 + 9 + 1 + 32;

std::optional<double> dateSeconds(plist_t node) {
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(node, &bin, &len);
    if (!bin) return std::nullopt;
    std::optional<double> out;
    const auto* b = reinterpret_cast<const unsigned char*>(bin);
    // "bplist00", then the one object: marker 0x33 and a big-endian double.
    if (len >= 17 && std::memcmp(b, "bplist00", 8) == 0 && b[8] == 0x33) {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | b[9 + i];
        double v = 0;
        std::memcpy(&v, &bits, sizeof v);
        out = v;
    }
    plist_to_bin_free(bin);
    return out;
}

plist_t newDateNode(double secondsSinceReferenceDate) {
    std::array<unsigned char, dateListSize> b{};
    std::memcpy(b.data(), "bplist00", 8);
    b[8] = 0x33;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &secondsSinceReferenceDate, sizeof bits);
    for (int i = 0; i < 8; ++i) b[9 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    b[17] = 8; // the offset table: one object, at offset 8
    unsigned char* trailer = b.data() + 18;
    trailer[6] = 1;   // offset size
    trailer[7] = 1;   // object reference size
    trailer[15] = 1;  // object count
    trailer[31] = 17; // offset of the offset table
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()), &node);
    return node;
}

// libplist parses and frees recursively and copies shared objects of a binary list, so a
// hostile document could overflow the stack or expand without bound. These scans bound the
// nesting (and, for binary lists, the expanded size) before libplist sees the bytes.
constexpr std::size_t maxExpandedObjects = 1'000'000;

// libplist aborts on a string with a NUL inside: no NUL byte, and no character reference to one.
bool hasXMLNul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return true;
    for (auto at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
        auto i = at + 2;
        const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex) ++i;
        bool digits = false, nonZero = false;
        for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
            if (!hex && !std::isdigit(static_cast<unsigned char>(text[i]))) break;
            digits = true;
            if (text[i] != '0') nonZero = true;
        }
        if (digits && !nonZero) return true;
    }
    return false;
}

// libplist's XML reader compares each new key with the dictionary's earlier ones (one by one,
// then in a table of 4096 chains under a hash that is easy to collide), and takes out each
// character reference by moving the rest of its text: both cost the square of what one
// dictionary or one text holds. These bounds keep the cost a small multiple of the length.
constexpr std::size_t maxDictionaryMembers = 256;
constexpr std::size_t maxReferencesPerText = 1024;

std::expected<void, PropertyListError> checkXMLStructure(std::string_view text) {
    if (hasXMLNul(text)) return std::unexpected(PropertyListError{"property list text holds a NUL character"});
    // The open arrays and dictionaries, innermost last, with a dictionary's member count.
    struct Open {
        bool dictionary;
        std::size_t members;
    };
    std::vector<Open> open;
    std::size_t references = 0; // in the text of the current element, comments and CDATA apart
    std::size_t i = 0, textStart = 0;
    auto skipPast = [&](std::string_view end) {
        const auto at = text.find(end, i);
        i = at == std::string_view::npos ? text.size() : at + end.size();
        textStart = i;
    };
    while ((i = text.find('<', i)) != std::string_view::npos) {
        references += static_cast<std::size_t>(std::count(text.begin() + textStart, text.begin() + i, '&'));
        if (references > maxReferencesPerText) {
            return std::unexpected(PropertyListError{"property list text holds too many character references"});
        }
        const auto rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
            continue;
        }
        if (rest.starts_with("<?") || rest.starts_with("<!")) {
            skipPast(">");
            continue;
        }
        const bool closing = rest.starts_with("</");
        const auto nameStart = closing ? 2 : 1;
        const auto nameEnd = rest.find_first_of(" \t\r\n/>", nameStart);
        const auto name =
            rest.substr(nameStart, nameEnd == std::string_view::npos ? std::string_view::npos : nameEnd - nameStart);
        const auto tagEnd = rest.find('>');
        if (tagEnd == std::string_view::npos) break; // unterminated: libplist refuses it
        const bool selfClosing = tagEnd > 0 && rest[tagEnd - 1] == '/';
        if (name == "array" || name == "dict") {
            if (closing) {
                if (!open.empty()) open.pop_back();
            } else if (!selfClosing) {
                if (open.size() > static_cast<std::size_t>(maxNesting)) {
                    return std::unexpected(PropertyListError{"property list nested too deeply"});
                }
                open.push_back({name == "dict", 0});
            }
        } else if (name == "key" && !closing && !open.empty() && open.back().dictionary &&
                   ++open.back().members > maxDictionaryMembers) {
            return std::unexpected(PropertyListError{"property list dictionary has too many members"});
        }
        i += tagEnd + 1;
        textStart = i;
        references = 0;
    }
    return {};
}

std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | p[k];
    return v;
}

std::expected<void, PropertyListError> checkBinaryStructure(std::span<const std::uint8_t> b) {
    const std::unexpected malformed(PropertyListError{"malformed binary property list"});
    if (b.size() < 8 + 32) return malformed;
    const auto* trailer = b.data() + b.size() - 32;
    const std::size_t offsetSize = trailer[6], refSize = trailer[7];
    const auto count = readBigEndian(trailer + 8, 8), top = readBigEndian(trailer + 16, 8);
    const auto tableOffset = readBigEndian(trailer + 24, 8);
    const std::size_t objectsEnd = b.size() - 32;
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 || top >= count) return malformed;
    if (tableOffset < 8 || tableOffset > objectsEnd || count > (objectsEnd - tableOffset) / offsetSize)
        return malformed;

    // The references of container `index` (arrays, sets, dictionaries' keys and values).
    auto children = [&](std::uint64_t index, std::vector<std::uint64_t>& out) -> bool {
        out.clear();
        const auto offset = readBigEndian(b.data() + tableOffset + index * offsetSize, offsetSize);
        if (offset < 8 || offset >= tableOffset) return false;
        const std::uint8_t marker = b[offset];
        const int type = marker >> 4;
        const bool container = type == 0xA || type == 0xC || type == 0xD;
        const bool text = type == 0x5 || type == 0x6; // ASCII, UTF-16
        if (!container && !text) return true;
        std::uint64_t n = marker & 0xF;
        std::uint64_t pos = offset + 1;
        if (n == 0xF) {
            if (pos >= tableOffset || (b[pos] >> 4) != 0x1) return false;
            const std::size_t intSize = std::size_t{1} << (b[pos] & 0xF);
            if (intSize > 8 || pos + 1 + intSize > tableOffset) return false;
            n = readBigEndian(b.data() + pos + 1, intSize);
            pos += 1 + intSize;
        }
        if (text) {
            // libplist aborts on a string with a NUL inside; such a string is refused here.
            const std::uint64_t unit = type == 0x6 ? 2 : 1;
            if (n > (tableOffset - pos) / unit) return false;
            for (std::uint64_t k = 0; k < n; ++k) {
                const auto* c = b.data() + pos + k * unit;
                if (c[0] == 0 && (unit == 1 || c[1] == 0)) return false;
            }
            return true;
        }
        if (type == 0xD) {
            if (n > tableOffset) return false;
            n *= 2;
        }
        if (n > (tableOffset - pos) / refSize) return false;
        out.reserve(n);
        for (std::uint64_t k = 0; k < n; ++k) {
            const auto ref = readBigEndian(b.data() + pos + k * refSize, refSize);
            if (ref >= count) return false;
            out.push_back(ref);
        }
        return true;
    };

    // Depth-first from the top object, without recursion; a shared object is visited once and
    // its expanded size remembered; a reference back into the current path is a cycle.
    enum : std::uint8_t { unvisited, onPath, done };
    std::vector<std::uint8_t> state(count, unvisited);
    std::vector<std::uint64_t> expanded(count, 0);
    struct Frame {
        std::uint64_t index;
        std::vector<std::uint64_t> refs;
        std::size_t next = 0;
        std::uint64_t size = 1;
    };
    std::vector<Frame> path;
    path.push_back({top, {}});
    if (!children(top, path.back().refs)) return malformed;
    state[top] = onPath;
    while (!path.empty()) {
        auto& f = path.back();
        if (f.next == f.refs.size()) {
            state[f.index] = done;
            expanded[f.index] = f.size;
            const auto size = f.size;
            path.pop_back();
            if (!path.empty()) {
                path.back().size += size;
                if (path.back().size > maxExpandedObjects)
                    return std::unexpected(PropertyListError{"property list too large"});
            }
            continue;
        }
        const auto child = f.refs[f.next++];
        if (state[child] == done) {
            f.size += expanded[child];
            if (f.size > maxExpandedObjects) return std::unexpected(PropertyListError{"property list too large"});
            continue;
        }
        if (state[child] == onPath) return std::unexpected(PropertyListError{"property list refers to itself"});
        if (path.size() > static_cast<std::size_t>(maxNesting))
            return std::unexpected(PropertyListError{"property list nested too deeply"});
        Frame next{child, {}};
        if (!children(child, next.refs)) return malformed;
        state[child] = onPath;
        path.push_back(std::move(next));
    }
    return {};
}

// Strings must be UTF-8 text: libplist passes the bytes of a binary list's ASCII strings through
// unchecked, and then writes lists it cannot read back.
// Text libplist can write faithfully: valid UTF-8 without NUL (its strings end at a NUL).
bool isWritableText(std::string_view text) { return text.find('\0') == std::string_view::npos && isValidUTF8(text); }

std::expected<void, PropertyListError> checkWritable(const PropertyList& p, int depth) {
    if (depth > maxNesting) return std::unexpected(PropertyListError{"property list nested too deeply"});
    if (const auto* s = p.string()) {
        if (!isWritableText(*s)) return std::unexpected(PropertyListError{"string is not valid UTF-8 text"});
    } else if (const auto* a = p.array()) {
        for (const auto& e : *a) {
            if (auto ok = checkWritable(e, depth + 1); !ok) return ok;
        }
    } else if (const auto* d = p.dictionary()) {
        for (const auto& [k, v] : *d) {
            if (!isWritableText(k)) return std::unexpected(PropertyListError{"key is not valid UTF-8 text"});
            if (auto ok = checkWritable(v, depth + 1); !ok) return ok;
        }
    }
    return {};
}

std::expected<PropertyList, PropertyListError> fromNode(plist_t node, int depth) {
    if (depth > maxNesting) return std::unexpected(PropertyListError{"property list nested too deeply"});
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return PropertyList(v != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Negative integers are kept as their 64-bit two's complement pattern.
        return PropertyList(static_cast<std::int64_t>(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return PropertyList(v);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        char* s = nullptr;
        if (plist_get_node_type(node) == PLIST_STRING)
            plist_get_string_val(node, &s);
        else
            plist_get_key_val(node, &s);
        std::string out = s ? s : "";
        std::free(s);
        if (!isValidUTF8(out)) return std::unexpected(PropertyListError{"string is not valid UTF-8 text"});
        return PropertyList(std::move(out));
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &d, &len);
        Data out(reinterpret_cast<const std::uint8_t*>(d), reinterpret_cast<const std::uint8_t*>(d) + len);
        std::free(d);
        return PropertyList(std::move(out));
    }
    case PLIST_DATE: {
        const auto seconds = dateSeconds(node);
        if (!seconds) return std::unexpected(PropertyListError{"unreadable date"});
        return PropertyList(Date::fromTimeIntervalSinceReferenceDate(*seconds));
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        return PropertyList(static_cast<std::int64_t>(v));
    }
    case PLIST_ARRAY: {
        // Walked with an iterator: libplist finds an element of a binary list's array by its
        // position one by one from the first, which would make reading an array quadratic.
        PropertyList::Array out;
        out.reserve(plist_array_get_size(node));
        plist_array_iter it = nullptr;
        plist_array_new_iter(node, &it);
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, it, &item);
            if (!item) break;
            auto e = fromNode(item, depth + 1);
            if (!e) {
                std::free(it);
                return e;
            }
            out.push_back(std::move(*e));
        }
        std::free(it);
        return PropertyList(std::move(out));
    }
    case PLIST_DICT: {
        PropertyList::Dictionary out;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(node, it, &key, &val);
            if (!val) {
                std::free(key);
                break;
            }
            auto e = fromNode(val, depth + 1);
            std::string k = key ? key : "";
            std::free(key);
            if (e && !isValidUTF8(k)) e = std::unexpected(PropertyListError{"key is not valid UTF-8 text"});
            if (!e) {
                std::free(it);
                return e;
            }
            out.emplace_back(std::move(k), std::move(*e));
        }
        std::free(it);
        return PropertyList(std::move(out));
    }
    default: return std::unexpected(PropertyListError{"unsupported property list value"});
    }
}

plist_t toNode(const PropertyList& p) {
    struct Visitor {
        plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
        plist_t operator()(std::int64_t v) const { return plist_new_uint(static_cast<uint64_t>(v)); }
        plist_t operator()(double v) const { return plist_new_real(v); }
        plist_t operator()(bool v) const { return plist_new_bool(v ? 1 : 0); }
        plist_t operator()(const Data& d) const {
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        plist_t operator()(const Date& d) const {
            if (plist_t n = newDateNode(d.timeIntervalSinceReferenceDate())) return n;
            return plist_new_date(0, 0); // not reached: the one-object list is always well formed
        }
        plist_t operator()(const PropertyList::Array& a) const {
            plist_t n = plist_new_array();
            for (const auto& e : a) plist_array_append_item(n, toNode(e));
            return n;
        }
        plist_t operator()(const PropertyList::Dictionary& d) const {
            plist_t n = plist_new_dict();
            for (const auto& [k, v] : d) plist_dict_set_item(n, k.c_str(), toNode(v));
            return n;
        }
    };
    return std::visit(Visitor{}, p.value);
}

} // namespace

const PropertyList* PropertyList::operator[](std::string_view key) const {
    const auto* d = dictionary();
    if (!d) return nullptr;
    for (const auto& [k, v] : *d) {
        if (k == key) return &v;
    }
    return nullptr;
}

NSError toNSError(const PropertyListError& e) {
    return NSError("NSCocoaErrorDomain", 3840,
                   "The data couldn\u2019t be read because it isn\u2019t in the correct format.",
                   UserInfo{{"NSDebugDescription", e.message}});
}

std::expected<PropertyList, PropertyListError> decodePropertyList(std::span<const std::uint8_t> bytes,
                                                                  std::size_t maxSize) {
    if (bytes.empty()) return std::unexpected(PropertyListError{"empty property list"});
    if (bytes.size() > maxSize || bytes.size() > UINT32_MAX) {
        return std::unexpected(PropertyListError{"property list too large"});
    }
    plist_t raw = nullptr;
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    const auto len = static_cast<uint32_t>(bytes.size());
    if (plist_is_binary(text, len)) {
        if (auto ok = checkBinaryStructure(bytes); !ok) return std::unexpected(ok.error());
        plist_from_bin(text, len, &raw);
    } else {
        if (auto ok = checkXMLStructure(std::string_view(text, len)); !ok) return std::unexpected(ok.error());
        plist_from_xml(text, len, &raw);
    }
    if (!raw) return std::unexpected(PropertyListError{"not a property list"});
    PlistPtr owned(raw);
    return fromNode(raw, 0);
}

std::expected<std::string, PropertyListError> encodeXMLPropertyList(const PropertyList& plist) {
    if (auto ok = checkWritable(plist, 0); !ok) return std::unexpected(ok.error());
    PlistPtr node(toNode(plist));
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(static_cast<plist_t>(node.get()), &xml, &len);
    if (!xml) return std::unexpected(PropertyListError{"property list could not be written"});
    std::string out(xml, len);
    plist_to_xml_free(xml);
    return out;
}

std::expected<Data, PropertyListError> encodeBinaryPropertyList(const PropertyList& plist) {
    if (auto ok = checkWritable(plist, 0); !ok) return std::unexpected(ok.error());
    PlistPtr node(toNode(plist));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(static_cast<plist_t>(node.get()), &bin, &len);
    if (!bin) return std::unexpected(PropertyListError{"property list could not be written"});
    Data out(reinterpret_cast<const std::uint8_t*>(bin), reinterpret_cast<const std::uint8_t*>(bin) + len);
    plist_to_bin_free(bin);
    return out;
}

} // namespace Foundation
