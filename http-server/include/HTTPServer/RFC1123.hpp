#pragma once
// Dates in the fixed-length RFC 1123 form HTTP uses: "Thu, 01 Jan 1970 00:00:00 GMT". English names
// in every locale; no shared formatter state.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Date.hpp"

namespace HTTPServer {

// Whole seconds, rounded down (also before 1970).
std::string rfc1123Text(Foundation::Date date);
// The instant the text names; none for any other layout.
std::optional<Foundation::Date> dateFromRFC1123Text(std::string_view text);

// A holder for a broken-down time and its text (nothing in the library fills one).
struct RFC1123DateCache {
    struct Entry {
        std::int64_t key = 0;
        std::tm components{};
    };
    std::optional<Entry> cachedTimeComponents;
    std::string timestamp;
};

} // namespace HTTPServer
