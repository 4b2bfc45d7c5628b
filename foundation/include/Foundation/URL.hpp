#pragma once
// URLs as the system uses them: file URLs, and request URLs with percent-encoded queries.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Foundation {

struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const URLQueryItem&) const = default;
};

class URL {
public:
    URL() = default;
    // Parses an absolute or relative URL text; nullopt when it has characters a URL cannot hold
    // (controls, spaces) or a malformed percent escape.
    static std::optional<URL> fromString(std::string_view text);
    // A file URL for an absolute or relative (to the working directory) path.
    static URL fileURL(std::string_view path, bool isDirectory = false);

    const std::string& absoluteString() const { return text_; }
    std::string scheme() const;
    bool isFileURL() const { return scheme() == "file"; }
    std::string host() const;
    std::optional<int> port() const;
    // The decoded path ("/a b/c.mp3" for "file:///a%20b/c.mp3").
    std::string path() const;
    // The path as written, still percent-encoded.
    std::string percentEncodedPath() const;
    std::optional<std::string> query() const;
    std::vector<std::string> pathComponents() const;
    std::string lastPathComponent() const;
    std::string pathExtension() const;
    URL appendingPathComponent(std::string_view component) const;
    URL deletingLastPathComponent() const;

    bool operator==(const URL&) const = default;

private:
    explicit URL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The path and query of a request URL, built the way URL components build them.
struct URLComponents {
    std::string path;                                    // decoded
    std::optional<std::vector<URLQueryItem>> queryItems; // encoded on output

    // "path" or "path?name=value&..." with RFC 3986 percent-encoding of the query:
    // everything but unreserved characters and the sub-delims a query may hold is escaped,
    // and "&" and "=" inside names and values are escaped too ("+" and "," stay).
    std::string percentEncodedPathAndQuery() const;
};

// Percent-encodes every byte outside `allowed` (and every non-ASCII byte).
std::string percentEncode(std::string_view text, std::string_view allowed);
// Decodes %XX escapes; nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

} // namespace Foundation
