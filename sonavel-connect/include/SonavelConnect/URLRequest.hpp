#pragma once
// The parts of a URL request that the device protocol sends.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/Data.hpp"
#include "Foundation/URL.hpp"

namespace SonavelConnect {

struct URLRequest {
    std::optional<Foundation::URL> url;
    std::optional<std::string> httpMethod; // absent means "GET"
    // Header fields in the order they were first set; names compare without case.
    std::vector<std::pair<std::string, std::string>> allHTTPHeaderFields;
    std::optional<Foundation::Data> httpBody;
    double timeoutInterval = 60; // seconds; also the connection's all-idle time-out

    URLRequest() = default;
    explicit URLRequest(Foundation::URL u, double timeout = 60) : url(std::move(u)), timeoutInterval(timeout) {}

    // Replaces a field of the same name (any case) or appends a new one.
    void setValue(std::string value, std::string_view field);
    std::optional<std::string> value(std::string_view field) const;
    std::string method() const { return httpMethod.value_or("GET"); }
};

} // namespace SonavelConnect
