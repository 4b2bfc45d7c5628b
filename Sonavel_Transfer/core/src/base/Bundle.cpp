#include "Sonavel_Transfer/base/Bundle.hpp"

#include <charconv>

#include "BuildSettings.hpp"

namespace Sonavel_Transfer {

std::string_view Bundle::version() noexcept { return BuildSettings::bundleVersion; }

std::int64_t Bundle::buildNumber() noexcept { return buildNumber(version()); }

std::int64_t Bundle::buildNumber(std::string_view text) noexcept {
    // from_chars takes a leading "-" but no "+"; a "+" is dropped first, and must be followed by
    // a digit (so "+-1" stays invalid).
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
    }
    if (text.empty()) return 0;
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value, 10);
    if (error != std::errc() || next != end) return 0;
    return value;
}

} // namespace Sonavel_Transfer
