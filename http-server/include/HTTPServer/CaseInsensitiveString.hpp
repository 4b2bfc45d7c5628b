#pragma once
// Small value types of the server's interface: case-insensitive keys, run-time coding keys and the
// reasons a request body can be refused.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/NSError.hpp"

namespace HTTPServer {

// Unicode default lower-case mapping (locale independent).
std::string lowercased(std::string_view text);

// Text equality as the server's values compare text: canonically equivalent Unicode is equal
// ("\u00E9" and "e\u0301"); ASCII text and text that is not valid UTF-8 compare byte by byte.
bool canonicallyEqual(std::string_view a, std::string_view b);
// A hash that agrees with canonicallyEqual.
std::size_t canonicalHash(std::string_view text);
// The composed (NFC) form of valid UTF-8 text; other text unchanged.
std::string canonicalForm(std::string_view text);

// A string that compares, orders and hashes by its lower-cased text (canonically equivalent
// Unicode counts as equal); keeps its own letter case. The compared form is made once, with the
// value.
class CaseInsensitiveString {
public:
    CaseInsensitiveString() = default;
    CaseInsensitiveString(std::string text) : storage_(std::move(text)), folded_(fold(storage_)) {}
    CaseInsensitiveString(const char* text) : CaseInsensitiveString(std::string(text)) {}
    const std::string& description() const { return storage_; }
    const std::string& storage() const { return storage_; }
    // The lower-cased, composed text that comparisons and hashing use.
    const std::string& folded() const { return folded_; }

    friend bool operator==(const CaseInsensitiveString& a, const CaseInsensitiveString& b) {
        return a.folded_ == b.folded_;
    }
    friend bool operator<(const CaseInsensitiveString& a, const CaseInsensitiveString& b) {
        return a.folded_ < b.folded_;
    }
    friend bool operator<=(const CaseInsensitiveString& a, const CaseInsensitiveString& b) { return !(b < a); }
    friend bool operator>(const CaseInsensitiveString& a, const CaseInsensitiveString& b) { return b < a; }
    friend bool operator>=(const CaseInsensitiveString& a, const CaseInsensitiveString& b) { return !(a < b); }

    static std::string fold(std::string_view text);

private:
    std::string storage_;
    std::string folded_;
};

// A coding key made at run time from a string or an integer.
struct HTTPCodingKey {
    std::string stringValue;
    std::optional<std::int64_t> intValue;

    explicit HTTPCodingKey(std::string s) : stringValue(std::move(s)) {}
    explicit HTTPCodingKey(std::int64_t i) : stringValue(std::to_string(i)), intValue(i) {}
    static HTTPCodingKey fromStringValue(std::string s) { return HTTPCodingKey(std::move(s)); }
    static HTTPCodingKey fromIntValue(std::int64_t i) { return HTTPCodingKey(i); }
    std::string description() const {
        return intValue ? "HTTPCodingKey(\"" + stringValue + "\", " + std::to_string(*intValue) + ")"
                        : "HTTPCodingKey(\"" + stringValue + "\")";
    }
    std::string debugDescription() const { return description(); }
    bool operator==(const HTTPCodingKey&) const = default;
};

inline HTTPCodingKey codingKey(std::string s) { return HTTPCodingKey(std::move(s)); }
inline HTTPCodingKey codingKey(std::int64_t i) { return HTTPCodingKey(i); }

// Why reading a request body failed. maxBodySize is what every size limit of the server reports.
struct HTTPError {
    enum class Reason { noContent, noContentType, unknownContentType, maxBodySize };
    Reason reason;
    bool operator==(const HTTPError&) const = default;
};
Foundation::NSError toNSError(const HTTPError& error);

} // namespace HTTPServer

template <>
struct std::hash<HTTPServer::CaseInsensitiveString> {
    std::size_t operator()(const HTTPServer::CaseInsensitiveString& s) const noexcept {
        return std::hash<std::string>{}(s.folded());
    }
};
