/*
 * Test helpers: hex turns hex text into Data, skipping spaces between byte pairs and throwing
 * std::invalid_argument on any other character. bytes builds a fixed pattern that depends on the
 * seed.
 */
#pragma once
// Small helpers shared by the Noise tests.

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "Foundation/Data.hpp"

namespace Noise::NoiseFixtures {

inline Foundation::Data hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not hex");
    };
    Foundation::Data out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
        i += 2;
    }
    return out;
}

inline Foundation::Data bytes(std::size_t count, std::uint8_t seed = 1) {
    Foundation::Data out(count);
    // Byte i is seed + 31·i + i/256, taken mod 256; with seed 1 the first three bytes are 1, 32
    // and 63.
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return out;
}

} // namespace Noise::NoiseFixtures
