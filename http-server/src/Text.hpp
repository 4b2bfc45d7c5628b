#pragma once
// Text helpers shared by the parsers of this library (not installed).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Text.hpp"

namespace HTTPServer::detail {

// Trims spaces, tabs and the other Unicode space separators (not line breaks) from both ends.
std::string_view trimSpaceSeparators(std::string_view text);

// True when text[i] is the separator as a whole character: not followed by a combining mark.
bool isSeparatorAt(std::string_view text, std::size_t i, char separator);

// Cuts at separator: no piece, one piece, or (first non-empty piece, rest if non-empty).
std::vector<std::string_view> cutOnce(std::string_view text, char separator);

using Foundation::isValidUTF8;

// Each invalid sequence replaced by U+FFFD.
std::string repairUTF8(std::string_view text);

} // namespace HTTPServer::detail
