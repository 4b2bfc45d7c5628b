#pragma once
// Text basics every module shares: ASCII letter case and UTF-8 validity.
//
// Case rules here touch only the ASCII letters A-Z and a-z, whatever the process locale; every
// other byte, UTF-8 sequences included, compares and maps as itself. Protocol names (header
// fields, file extensions, tokens) are ASCII by definition; text for people needs Unicode rules
// and goes through ICU instead.

#include <cstddef>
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

inline constexpr char32_t replacementCharacter = 0xFFFD;

// One scalar value read from UTF-8 text at byte `i` (< text.size()). A byte that does not start a
// well-formed sequence reads as U+FFFD, one byte long, and not valid.
struct UTF8Scalar {
    char32_t value = 0;
    std::size_t length = 1;
    bool valid = true;
};
UTF8Scalar utf8ScalarAt(std::string_view text, std::size_t i);

// A file name (or path) as text to show, log or send: a name on Linux is bytes, and one copied
// from old media may be Latin-1 or a code page ("caf\xE9.mp3"). Valid UTF-8 stays byte for byte;
// every byte that does not belong to a well-formed sequence becomes one U+FFFD, as GLib's
// g_filename_display_name does on a UTF-8 system: a truncated, overlong or surrogate sequence
// gives one U+FFFD for each of its bytes, and so does a NUL, which no name can hold. Only for
// showing: the file is still opened by its own bytes.
std::string fileNameDisplayText(std::string_view bytes);

// The most Unicode scalar values a name from a peer keeps.
inline constexpr std::size_t nameLengthLimit = 255;

// A name a peer gave itself (a phone's device or app name, a Bonjour service name), made fit to
// show in a one-line label and to write into a log line. Every such name goes through here where
// it enters, once, so that views and logs see the same text:
// - line breaks (U+000A to U+000D, U+0085, U+2028, U+2029) and tabs become spaces; runs of spaces
//   collapse into one, and spaces at either end go, so "Anna's\nPhone\n" shows as "Anna's Phone";
// - other control characters (C0, DEL, C1) and the bidirectional marks, embeddings, overrides and
//   isolates (U+200E, U+200F, U+061C, U+202A to U+202E, U+2066 to U+2069) are dropped, so a name
//   can neither forge lines nor reorder what is shown after it;
// - bytes that are not UTF-8 become U+FFFD;
// - a longer result is cut to `limit` scalar values (never inside one), the last of them "…".
// One pass that ends once the limit is passed: a huge name costs little more than a short one.
// Applying it again changes nothing.
std::string sanitizedName(std::string_view text, std::size_t limit = nameLengthLimit);

} // namespace Foundation
