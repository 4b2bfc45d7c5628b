#pragma once
// What the application knows about its own build: the bundle version it was built with (the
// CMake cache variable SONAVEL_BUILD_NUMBER, "0" unless the build sets one) and the build
// number read from it, which the launch line shows.

#include <cstdint>
#include <string_view>

namespace Sonavel_Transfer {

struct Bundle {
    // The bundle version text of this build, as set at build time.
    static std::string_view version() noexcept;

    // The build number of this build: buildNumber(version()).
    static std::int64_t buildNumber() noexcept;

    // A bundle version as a whole number: an optional sign ("+" or "-") and ASCII decimal digits,
    // nothing else, that fit a signed 64-bit integer; 0 for any other text ("12a", "1.2", " 12",
    // "", a number too large).
    static std::int64_t buildNumber(std::string_view bundleVersion) noexcept;
};

} // namespace Sonavel_Transfer
