/*
 * URL keeps its text as given and parses it on demand. split() cuts the text into scheme,
 * authority, path, query and fragment, as views into that text. Each accessor, and each derived
 * URL, starts from that split. percentEncode and percentDecode handle escapes, and URLComponents
 * builds an encoded path and query from decoded parts.
 */
#include "Foundation/URL.hpp"

#include <filesystem>

namespace Foundation {
namespace {

constexpr std::string_view unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

struct Split {
    std::string_view scheme, authority, path, query, fragment;
    bool hasAuthority = false, hasQuery = false;
};

Split split(std::string_view t) {
    Split s;
    // A scheme needs a non-empty name and a colon before any '/', '?' or '#'. "mailto:a@b" has
    // one, while in "a/b:c" the colon belongs to the path.
    if (auto colon = t.find(':'); colon != std::string_view::npos && t.find_first_of("/?#") > colon && colon > 0) {
        s.scheme = t.substr(0, colon);
        t.remove_prefix(colon + 1);
    }
    if (t.starts_with("//")) {
        t.remove_prefix(2);
        auto end = t.find_first_of("/?#");
        s.authority = t.substr(0, end);
        s.hasAuthority = true;
        t = end == std::string_view::npos ? std::string_view{} : t.substr(end);
    }
    // The fragment is cut first, so a '?' after '#' stays in the fragment.
    if (auto hash = t.find('#'); hash != std::string_view::npos) {
        s.fragment = t.substr(hash + 1);
        t = t.substr(0, hash);
    }
    if (auto q = t.find('?'); q != std::string_view::npos) {
        s.query = t.substr(q + 1);
        s.hasQuery = true;
        t = t.substr(0, q);
    }
    s.path = t;
    return s;
}

} // namespace

std::string percentEncode(std::string_view text, std::string_view allowed) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Bytes 0x80 and up are always escaped, even if listed in `allowed`. For example, "é" (C3
        // A9) becomes "%C3%A9".
        if (c < 0x80 && (unreserved.find(static_cast<char>(c)) != std::string_view::npos ||
                         allowed.find(static_cast<char>(c)) != std::string_view::npos)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two more characters: "a%4" fails, while "%41" decodes to "A".
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<URL> URL::fromString(std::string_view text) {
    // Accepts any text without spaces or controls whose '%' escapes all decode. The text is
    // otherwise stored as given and not checked against URL syntax.
    if (text.empty()) return std::nullopt;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    }
    if (!percentDecode(text)) return std::nullopt;
    return URL(std::string(text));
}

URL URL::fileURL(std::string_view path, bool isDirectory) {
    std::string absolute(path);
    if (absolute.empty() || absolute.front() != '/') {
        // Relative paths are resolved against the working directory and normalized; absolute ones
        // are kept as written.
        absolute = (std::filesystem::current_path() / std::filesystem::path(absolute)).lexically_normal().string();
    }
    if (isDirectory && !absolute.ends_with('/')) absolute += '/';
    return URL("file://" + percentEncode(absolute, "/!$&'()*+,;=:@"));
}

std::string URL::scheme() const { return std::string(split(text_).scheme); }

std::string URL::host() const {
    auto a = split(text_).authority;
    // Userinfo ends at the last '@', and a bracketed IPv6 host is returned without brackets:
    // "u@[::1]:80" gives "::1".
    if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
    if (a.starts_with('[')) {
        auto close = a.find(']');
        return std::string(a.substr(1, close == std::string_view::npos ? a.size() - 1 : close - 1));
    }
    return std::string(a.substr(0, a.find(':')));
}

std::optional<int> URL::port() const {
    auto a = split(text_).authority;
    if (auto close = a.rfind(']'); close != std::string_view::npos) a.remove_prefix(close + 1);
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == a.size()) return std::nullopt;
    int v = 0;
    for (char c : a.substr(colon + 1)) {
        // Only digits count. v is checked before each further digit, so it cannot grow past what
        // an int holds.
        if (c < '0' || c > '9' || v > 65535) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::string URL::percentEncodedPath() const { return std::string(split(text_).path); }

std::string URL::path() const {
    auto p = percentEncodedPath();
    auto decoded = percentDecode(p).value_or(p);
    // "/a/b/" becomes "/a/b", while "/" stays as it is. If decoding fails, the encoded path is
    // used unchanged.
    if (decoded.size() > 1 && decoded.ends_with('/')) decoded.pop_back();
    return decoded;
}

std::optional<std::string> URL::query() const {
    auto s = split(text_);
    if (!s.hasQuery) return std::nullopt;
    return std::string(s.query);
}

std::vector<std::string> URL::pathComponents() const {
    std::vector<std::string> out;
    const auto p = path();
    if (p.starts_with('/')) out.emplace_back("/");
    std::size_t i = 0;
    while (i < p.size()) {
        auto next = p.find('/', i);
        if (next == std::string::npos) next = p.size();
        // Empty segments are skipped: "/a//b" gives "/", "a", "b".
        if (next > i) out.push_back(p.substr(i, next - i));
        i = next + 1;
    }
    return out;
}

std::string URL::lastPathComponent() const {
    auto parts = pathComponents();
    return parts.empty() ? std::string() : parts.back();
}

std::string URL::pathExtension() const {
    auto last = lastPathComponent();
    auto dot = last.rfind('.');
    // "a.tar.gz" gives "gz", while ".profile" and "name." give no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
    return last.substr(dot + 1);
}

URL URL::appendingPathComponent(std::string_view component) const {
    auto s = split(text_);
    std::string prefix = text_.substr(0, static_cast<std::size_t>(s.path.data() - text_.data()));
    std::string p(s.path);
    if (!p.ends_with('/')) p += '/';
    // '/' is not in the allowed set here, so a component "x/y" becomes one segment "x%2Fy" rather
    // than two.
    p += percentEncode(component, "!$&'()*+,;=:@");
    std::string rest;
    // The query is carried over; the fragment is not.
    if (s.hasQuery) rest = "?" + std::string(s.query);
    return URL(prefix + p + rest);
}

URL URL::deletingLastPathComponent() const {
    auto s = split(text_);
    std::string prefix = text_.substr(0, static_cast<std::size_t>(s.path.data() - text_.data()));
    std::string p(s.path);
    if (p.size() > 1 && p.ends_with('/')) p.pop_back();
    auto slash = p.rfind('/');
    // "/a/b/" gives "/a/". Both "/a" and "/" give "/", and a path without '/' becomes empty. The
    // query and fragment are dropped.
    p = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    return URL(prefix + p);
}

std::string URLComponents::percentEncodedPathAndQuery() const {
    std::string out = percentEncode(path, "/!$&'()*+,;=:@");
    // Items are joined with '&', and one without a value is just its name. An empty list still
    // yields a bare '?'.
    if (queryItems) {
        out += '?';
        bool first = true;
        // A query may hold these sub-delims and "/" and "?", but not the separators "&" and "=".
        constexpr std::string_view allowed = "!$'()*+,;:@/?";
        for (const auto& item : *queryItems) {
            if (!first) out += '&';
            first = false;
            out += percentEncode(item.name, allowed);
            if (item.value) out += "=" + percentEncode(*item.value, allowed);
        }
    }
    return out;
}

} // namespace Foundation
