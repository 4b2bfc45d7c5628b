#pragma once
// The ordered header list of requests, responses and multipart parts, the header-name vocabulary
// and the Basic and Bearer credential forms of "Authorization".
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/JSON.hpp"
#include "HTTPServer/CaseInsensitiveString.hpp"

namespace HTTPServer {

struct BasicAuthorization {
    std::string username;
    std::string password;
    bool operator==(const BasicAuthorization&) const = default;
};

struct BearerAuthorization {
    std::string token;
    bool operator==(const BearerAuthorization&) const = default;
};

// Ordered (name, value) entries; name lookups ignore ASCII letter case.
class HTTPHeaders {
public:
    // A header name, stored lower-cased when made from text.
    class Name {
    public:
        explicit Name(std::string_view text);
        static Name fromStored(std::string lowercasedText) { // used by decoding: no lowering
            Name n;
            n.lowercased_ = std::move(lowercasedText);
            return n;
        }
        const std::string& lowercased() const { return lowercased_; }
        const std::string& description() const { return lowercased_; }
        // Equal texts, canonically equivalent Unicode counting as equal; no case folding here.
        friend bool operator==(const Name& a, const Name& b);

#define SONAVEL_HEADER_NAME(id, text) static const Name& id();
#include "HTTPServer/HeaderNames.inc"
#undef SONAVEL_HEADER_NAME
        // Every predefined name in its documented order.
        static const std::vector<std::reference_wrapper<const Name>>& all();

    private:
        Name() = default;
        std::string lowercased_;
    };

    using Entry = std::pair<std::string, std::string>;

    HTTPHeaders() = default;
    HTTPHeaders(std::initializer_list<Entry> entries) : entries_(entries) {}

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    // Text-keyed operations (ASCII case-insensitive).
    void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
    std::vector<std::string> values(std::string_view name) const;
    std::optional<std::string> first(std::string_view name) const;
    bool contains(std::string_view name) const;
    void remove(std::string_view name);
    void replaceOrAdd(std::string name, std::string value);

    // Name-keyed operations: each uses the name's lower-cased text.
    std::optional<std::string> first(const Name& name) const { return first(std::string_view(name.lowercased())); }
    std::vector<std::string> operator[](const Name& name) const { return values(name.lowercased()); }
    bool contains(const Name& name) const { return contains(std::string_view(name.lowercased())); }
    void add(const Name& name, std::string value) { add(name.lowercased(), std::move(value)); }
    void replaceOrAdd(const Name& name, std::string value) { replaceOrAdd(name.lowercased(), std::move(value)); }
    void remove(const Name& name) { remove(std::string_view(name.lowercased())); }

    // "name: value" lines joined by "\n", nothing after the last.
    std::string debugDescription() const;

    std::optional<BasicAuthorization> basicAuthorization() const;
    void setBasicAuthorization(const std::optional<BasicAuthorization>& value);
    std::optional<BearerAuthorization> bearerAuthorization() const;
    void setBearerAuthorization(const std::optional<BearerAuthorization>& value);

    bool operator==(const HTTPHeaders&) const = default;

private:
    std::vector<Entry> entries_;
};

bool asciiCaseInsensitiveEqual(std::string_view a, std::string_view b);

} // namespace HTTPServer

template <>
struct std::hash<HTTPServer::HTTPHeaders::Name> {
    std::size_t operator()(const HTTPServer::HTTPHeaders::Name& n) const noexcept {
        return HTTPServer::canonicalHash(n.lowercased());
    }
};

template <>
struct Foundation::JSONCoding<HTTPServer::HTTPHeaders::Name> {
    static void encode(JSONEncodingNode& n, const HTTPServer::HTTPHeaders::Name& v) {
        n.encode("lowercased", v.lowercased());
    }
    static HTTPServer::HTTPHeaders::Name decode(const JSONDecodingNode& n) {
        return HTTPServer::HTTPHeaders::Name::fromStored(n.decode<std::string>("lowercased"));
    }
};
