/*
 * Builds FourCharCodes from text, a char or a Unicode scalar. When fourCharCodeIfValid gives no
 * code, the text is logged at notice level and unknownFourCharCode is returned. A scalar is first
 * encoded as UTF-8, so a non-ASCII scalar reaches the check as two to four bytes.
 */
#include "Sonavel_Transfer/base/FourCharCode.hpp"

#include "Sonavel_Transfer/base/AppLog.hpp"

namespace Sonavel_Transfer {

namespace {

std::string utf8(char32_t scalar) {
    // Not a scalar value (a surrogate or beyond U+10FFFF): shown as U+FFFD.
    if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = 0xFFFD;
    std::string out;
    // UTF-8 encoding; for example U+00E9 is below 0x800, so it takes two bytes: 0xC0|(0xE9>>6) =
    // 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
    return out;
}

} // namespace

std::string fourCharCodeFailureMessage(std::string_view text) {
    std::string line = "FourCharCode: Can't initialize with '";
    line += text;
    line += "', only printable ASCII allowed. Setting to '?\?\?\?'.";
    return line;
}

FourCharCode fourCharCode(std::string_view text) {
    if (const auto code = fourCharCodeIfValid(text)) return *code;
    AppLog::logger("FourCharCode").notice(fourCharCodeFailureMessage(text));
    return unknownFourCharCode;
}

// The char is viewed in place as one-byte text, and the view is used only within this call.
FourCharCode fourCharCode(char character) { return fourCharCode(std::string_view(&character, 1)); }

// The temporary string from utf8 lives until the end of the full expression, so the view stays
// valid for the whole call.
FourCharCode fourCharCode(char32_t scalar) { return fourCharCode(std::string_view(utf8(scalar))); }

} // namespace Sonavel_Transfer
