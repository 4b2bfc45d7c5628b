#include "Foundation/PropertyList.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace Foundation {
namespace {

struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// libplist's dates count from 2001 too.
constexpr int maxNesting = 128;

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
        if (plist_get_node_type(node) == PLIST_STRING) plist_get_string_val(node, &s);
        else plist_get_key_val(node, &s);
        std::string out = s ? s : "";
        std::free(s);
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
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return PropertyList(Date::fromTimeIntervalSinceReferenceDate(sec + usec / 1e6));
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        return PropertyList(static_cast<std::int64_t>(v));
    }
    case PLIST_ARRAY: {
        PropertyList::Array out;
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            auto e = fromNode(plist_array_get_item(node, i), depth + 1);
            if (!e) return e;
            out.push_back(std::move(*e));
        }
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
            const double t = d.timeIntervalSinceReferenceDate();
            const auto sec = static_cast<int32_t>(t);
            return plist_new_date(sec, static_cast<int32_t>((t - sec) * 1e6));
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
    return NSError("NSCocoaErrorDomain", 3840, "The data couldn\u2019t be read because it isn\u2019t in the correct format.",
                   UserInfo{{"NSDebugDescription", e.message}});
}

std::expected<PropertyList, PropertyListError> decodePropertyList(std::span<const std::uint8_t> bytes, std::size_t maxSize) {
    if (bytes.empty()) return std::unexpected(PropertyListError{"empty property list"});
    if (bytes.size() > maxSize || bytes.size() > UINT32_MAX) {
        return std::unexpected(PropertyListError{"property list too large"});
    }
    plist_t raw = nullptr;
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    const auto len = static_cast<uint32_t>(bytes.size());
    if (plist_is_binary(text, len)) plist_from_bin(text, len, &raw);
    else plist_from_xml(text, len, &raw);
    if (!raw) return std::unexpected(PropertyListError{"not a property list"});
    PlistPtr owned(raw);
    return fromNode(raw, 0);
}

std::expected<std::string, PropertyListError> encodeXMLPropertyList(const PropertyList& plist) {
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
