#pragma once
// Header values made of a main value and ";"-separated parameters ("Content-Type",
// "Content-Disposition"), and media types built on them.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Foundation/JSON.hpp"
#include "HTTPServer/CaseInsensitiveString.hpp"

namespace HTTPServer {

// Parameters keyed without regard to case; a key keeps the case in which it was first stored.
// Iterates in insertion order. Each key is lower-cased once, when it is stored or looked up.
class HeaderParameters {
public:
    using Entry = std::pair<CaseInsensitiveString, std::string>;
    HeaderParameters() = default;
    HeaderParameters(std::initializer_list<Entry> entries) {
        for (const auto& [k, v] : entries) set(k, v);
    }
    const std::string* find(const CaseInsensitiveString& key) const;
    std::optional<std::string> operator[](const CaseInsensitiveString& key) const {
        if (const auto* v = find(key)) return *v;
        return std::nullopt;
    }
    void set(const CaseInsensitiveString& key, std::string value);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    friend bool operator==(const HeaderParameters& a, const HeaderParameters& b) { return a.entries_ == b.entries_; }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_; // folded key -> position in entries_
};

struct HTTPHeaderValue {
    std::string value;
    HeaderParameters parameters;

    // The most parameters one value may carry; a text with more does not parse. Real headers
    // carry a handful, and the cap bounds the work a peer's header line can cause.
    static constexpr std::size_t maxParameters = 64;

    static std::optional<HTTPHeaderValue> parse(std::string_view text);
    // Every parameter value quoted; a double quote inside a value is escaped with a backslash so the
    // text parses back to the same value.
    std::string serialize() const;
    bool operator==(const HTTPHeaderValue&) const = default;
};

struct HTTPMediaType {
    std::string type;
    std::string subType;
    HeaderParameters parameters;

    static std::optional<HTTPMediaType> parse(std::string_view text);
    // The type from the file-extension table: exact key match, none otherwise.
    static std::optional<HTTPMediaType> mediaType(std::string_view fileExtension);
    // Every (extension, media type) of the table in its documented order.
    static const std::vector<std::pair<std::string, HTTPMediaType>>& fileExtensionTable();

    std::string description() const;
    // Matching equality: "*" matches anything; parameters are ignored.
    friend bool operator==(const HTTPMediaType& a, const HTTPMediaType& b);

    static const HTTPMediaType& wildcard();
    static const HTTPMediaType& textPlain();
    static const HTTPMediaType& textHTML();
    static const HTTPMediaType& textCSS();
    static const HTTPMediaType& applicationFormURLEncoded();
    static const HTTPMediaType& multipartFormData();
    static const HTTPMediaType& multipartMixed();
    static const HTTPMediaType& applicationJSON();
    static const HTTPMediaType& applicationJSONAPI();
    static const HTTPMediaType& applicationXML();
    static const HTTPMediaType& applicationXMLDTD();
    static const HTTPMediaType& applicationPDF();
    static const HTTPMediaType& applicationZip();
    static const HTTPMediaType& applicationTar();
    static const HTTPMediaType& applicationGzip();
    static const HTTPMediaType& applicationBzip2();
    static const HTTPMediaType& applicationOctetStream();
    static const HTTPMediaType& imageGIF();
    static const HTTPMediaType& imageJPEG();
    static const HTTPMediaType& imagePNG();
    static const HTTPMediaType& imageSVG();
    static const HTTPMediaType& audioBasic();
    static const HTTPMediaType& audioMIDI();
    static const HTTPMediaType& audioMPEG();
    static const HTTPMediaType& audioWAV();
    static const HTTPMediaType& audioVorbis();
    static const HTTPMediaType& videoAVI();
    static const HTTPMediaType& videoMPEG();
};

} // namespace HTTPServer

template <>
struct std::hash<HTTPServer::HTTPMediaType> {
    std::size_t operator()(const HTTPServer::HTTPMediaType& m) const noexcept {
        return HTTPServer::canonicalHash(m.type) * 31 + HTTPServer::canonicalHash(m.subType);
    }
};

template <>
struct Foundation::JSONCoding<HTTPServer::HTTPHeaderValue> {
    static void encode(JSONEncodingNode& n, const HTTPServer::HTTPHeaderValue& v) { n.encodeString(v.serialize()); }
    static HTTPServer::HTTPHeaderValue decode(const JSONDecodingNode& n) {
        auto parsed = HTTPServer::HTTPHeaderValue::parse(n.decodeString());
        if (!parsed) n.failDataCorrupted("Invalid header value string");
        return std::move(*parsed);
    }
};
