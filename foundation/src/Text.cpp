/*
 * ASCII case mapping and comparison, strict UTF-8 decoding, and two ways of making raw bytes fit
 * for display. utf8ScalarAt is the single decoder. isValidUTF8, fileNameDisplayText and
 * sanitizedName each walk their input with it, advancing by the length it returns. That length is
 * 1 for an invalid byte, so each byte is looked at once.
 */
#include "Foundation/Text.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace Foundation {

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = asciiLowercased(c);
    return out;
}

std::string asciiUppercased(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = asciiUppercased(c);
    return out;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLowercased(a[i]) != asciiLowercased(b[i])) return false;
    }
    return true;
}

// Precondition: i < text.size(). For example, C3 A9 takes 0x03 from the lead byte, then (0x03 <<
// 6) | 0x29 = 0xE9, with length 2.
UTF8Scalar utf8ScalarAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return {c, 1, true};
    constexpr UTF8Scalar invalid{replacementCharacter, 1, false};
    std::size_t n = 0;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        cp = c & 0x07;
    } else {
        return invalid; // a continuation byte, C0/C1 (always overlong) or F5-FF
    }
    // The lead byte needs n more bytes after it; fewer left means truncated input.
    if (text.size() - i <= n) return invalid;
    for (std::size_t k = 1; k <= n; ++k) {
        const auto d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) return invalid;
        cp = (cp << 6) | (d & 0x3F);
    }
    // E0 and F0 leads can still encode overlong values (E0 80 80 would give 0), and F4 can exceed
    // U+10FFFF, so the decoded value is checked as well as the bytes.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return invalid;
    }
    return {cp, n + 1, true};
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto scalar = utf8ScalarAt(text, i);
        if (!scalar.valid) return false;
        i += scalar.length;
    }
    return true;
}

std::string fileNameDisplayText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto scalar = utf8ScalarAt(bytes, i);
        // A NUL is replaced like an invalid byte, so the result is valid UTF-8 with no zero bytes.
        if (scalar.valid && scalar.value != 0) {
            out.append(bytes.substr(i, scalar.length));
        } else {
            out += "\xEF\xBF\xBD"; // U+FFFD, for this one byte
        }
        i += scalar.length;
    }
    return out;
}

namespace {

void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Shown as a space: a space, a tab, or a line break.
bool isSpacing(char32_t cp) {
    return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// Never shown: the remaining controls and the bidirectional formatting characters.
bool isDropped(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

// Collapses each run of spacing to one space and drops spacing at the start and end. Drops
// controls and bidi marks. Keeps at most `limit` scalar values, counting the ellipsis when the
// text is cut. Invalid bytes come through as the replacement character.
std::string sanitizedName(std::string_view text, std::size_t limit) {
    std::string out;
    std::vector<std::size_t> starts; // where each kept scalar value begins in `out`
    bool spacePending = false;
    bool cut = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto scalar = utf8ScalarAt(text, i);
        const char32_t cp = scalar.value;
        i += scalar.length;
        if (isSpacing(cp)) {
            spacePending = !out.empty();
            continue;
        }
        if (isDropped(cp)) continue;
        // A pending space is emitted together with this scalar, so both must fit. Dropped
        // characters never cause a cut.
        if (starts.size() + (spacePending ? 2 : 1) > limit) {
            cut = true;
            break;
        }
        if (spacePending) {
            starts.push_back(out.size());
            out += ' ';
            spacePending = false;
        }
        starts.push_back(out.size());
        appendUTF8(out, cp);
    }
    if (!cut) return out;
    // Room for the ellipsis, which should not follow a space.
    while (!starts.empty() && (starts.size() >= limit || out[starts.back()] == ' ')) {
        out.resize(starts.back());
        starts.pop_back();
    }
    // With limit 0 nothing was kept and nothing fits, not even the ellipsis.
    if (limit > 0) out += "\xE2\x80\xA6"; // U+2026
    return out;
}

} // namespace Foundation
