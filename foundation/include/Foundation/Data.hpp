#pragma once
// Bytes, with the base64 forms the wire records and tokens use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Foundation {

class Data : public std::vector<std::uint8_t> {
public:
    using std::vector<std::uint8_t>::vector;
    Data() = default;
    explicit Data(std::vector<std::uint8_t> bytes) : std::vector<std::uint8_t>(std::move(bytes)) {}
    explicit Data(std::span<const std::uint8_t> bytes) : std::vector<std::uint8_t>(bytes.begin(), bytes.end()) {}

    // The bytes of a text, unchanged (no terminator).
    static Data fromString(std::string_view text);
    // The bytes as a text, unchanged (no validation of UTF-8).
    std::string toString() const;

    std::span<const std::uint8_t> span() const { return {data(), size()}; }

    void append(std::span<const std::uint8_t> bytes) { insert(end(), bytes.begin(), bytes.end()); }
    void append(std::string_view text) { insert(end(), text.begin(), text.end()); }

    // RFC 4648 section 4: "+", "/" and "=" padding, no line breaks.
    std::string base64EncodedString() const;
    // Strict: standard alphabet, padding required to a multiple of four, no white space.
    static std::optional<Data> fromBase64(std::string_view text);

    // RFC 4648 section 5 without padding.
    std::string base64URLEncodedString() const;
    // Padding optional; a length with remainder 1 (mod 4) is invalid.
    static std::optional<Data> fromBase64URL(std::string_view text);

    std::string hexString() const;
};

} // namespace Foundation
