#pragma once
// A received response head: version, status and header fields as they came.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SonavelConnect {

struct HTTPResponseHead {
    int versionMajor = 1;
    int versionMinor = 1;
    std::uint32_t status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first field of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
};

} // namespace SonavelConnect
