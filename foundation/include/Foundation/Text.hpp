#pragma once
// Text basics every module shares: ASCII letter case and UTF-8 validity.
//
// Case rules here touch only the ASCII letters A-Z and a-z, whatever the process locale; every
// other byte, UTF-8 sequences included, compares and maps as itself. Protocol names (header
// fields, file extensions, tokens) are ASCII by definition; text for people needs Unicode rules
// and goes through ICU instead.

#include <string>
#include <string_view>

namespace Foundation {

constexpr char asciiLowercased(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUppercased(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);

// Same length and the same bytes once ASCII letters are lower-cased.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);

// Well-formed UTF-8: no stray continuation bytes, no truncated, overlong or surrogate sequences,
// nothing past U+10FFFF. The empty text is valid.
bool isValidUTF8(std::string_view text);

} // namespace Foundation
