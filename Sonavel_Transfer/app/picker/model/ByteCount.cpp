/*
 * Formats signed byte counts in decimal units, scaling by 1000 and rounding per unit before
 * settling on one.
 */
#include "picker/model/ByteCount.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace Sonavel_Transfer {

namespace {

std::string formatted(double value, int fractionDigits) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", fractionDigits, value);
    std::string text = buffer;
    // Trailing zeros are stripped only after a decimal point, so "100" keeps its zeros.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

std::string sizeText(std::uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static constexpr std::array<const char*, 8> units = {"KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    for (;;) {
        const int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
        const double scale = std::pow(10.0, digits);
        const double rounded = std::round(value * scale) / scale;
        // A figure that rounds up to 1000 reads in the next unit ("1 MB", not "1000 KB").
        if (rounded >= 1000.0 && unit + 1 < units.size()) {
            // Example: 999,950 bytes is 999.95 KB, which rounds to 1000, so it moves to MB:
            // 0.99995 rounds to 1.0 and prints as "1 MB".
            value /= 1000.0;
            ++unit;
            continue;
        }
        return formatted(rounded, digits) + " " + units[unit];
    }
}

} // namespace

std::string byteCountText(std::int64_t bytes) {
    // Adding one after negating bytes + 1 keeps INT64_MIN from overflowing: it becomes
    // 9223372036854775808 as unsigned.
    if (bytes < 0) return "-" + sizeText(static_cast<std::uint64_t>(-(bytes + 1)) + 1);
    return sizeText(static_cast<std::uint64_t>(bytes));
}

} // namespace Sonavel_Transfer
