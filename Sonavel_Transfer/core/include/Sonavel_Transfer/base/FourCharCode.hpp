#pragma once
// Four-character codes of the desktop player's events ('SnvT', 'SnvB'), written as text in our
// code: a 32-bit unsigned integer whose most significant byte is the first character.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Sonavel_Transfer {

using FourCharCode = std::uint32_t;

// '????', the code of a text that is not four one-byte characters (decimal 1061109567).
inline constexpr FourCharCode unknownFourCharCode = 0x3F3F3F3F;

// The code of exactly four characters of one UTF-8 byte each (seven-bit ASCII), the first
// character in the most significant byte; none otherwise. Nothing else about the characters is
// checked: controls pass too, except that a carriage return followed by a line feed is one
// character of two bytes.
constexpr std::optional<FourCharCode> fourCharCodeIfValid(std::string_view text) noexcept {
    if (text.size() != 4) return std::nullopt;
    FourCharCode code = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) return std::nullopt;
        if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return std::nullopt;
        code = (code << 8) | byte;
    }
    return code;
}

// The line a text that fails gives: "FourCharCode: Can't initialize with '<text>', only
// printable ASCII allowed. Setting to '????'."
std::string fourCharCodeFailureMessage(std::string_view text);

// The code of `text`; otherwise the failure line goes to the application's log (where a
// command-line run shows it) and the code is '????'. The character forms are the one-character
// text of that character, which never makes a code.
FourCharCode fourCharCode(std::string_view text);
FourCharCode fourCharCode(char character);
FourCharCode fourCharCode(char32_t scalar);

} // namespace Sonavel_Transfer
