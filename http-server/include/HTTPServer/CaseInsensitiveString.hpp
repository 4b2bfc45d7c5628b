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

// A string that compares, orders and hashes by its lower-cased text; keeps its own letter case.
class CaseInsensitiveString {
public:
    CaseInsensitiveString() = default;
    CaseInsensitiveString(std::string text) : storage_(std::move(text)) {}
    CaseInsensitiveString(const char* text) : storage_(text) {}
    const std::string& description() const { return storage_; }
    const std::string& storage() const { return storage_; }

    friend bool operator==(const CaseInsensitiveString& a, const CaseInsensitiveString& b) {
        return lowercased(a.storage_) == lowercased(b.storage_);
    }
    friend bool operator<(const CaseInsensitiveString& a, const CaseInsensitiveString& b) {
        return lowercased(a.storage_) < lowercased(b.storage_);
    }
    friend bool operator<=(const CaseInsensitiveString& a, const CaseInsensitiveString& b) { return !(b < a); }
    friend bool operator>(const CaseInsensitiveString& a, const CaseInsensitiveString& b) { return b < a; }
    friend bool operator>=(const CaseInsensitiveString& a, const CaseInsensitiveString& b) { return !(a < b); }

private:
    std::string storage_;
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
        return std::hash<std::string>{}(HTTPServer::lowercased(s.storage()));
    }
};
