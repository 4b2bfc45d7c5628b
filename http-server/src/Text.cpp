/*
 * Unicode-aware text helpers built on ICU: lowercasing, NFC composition, equality and hashing
 * under canonical equivalence, case folding for CaseInsensitiveString, trimming, cutting at a
 * separator, UTF-8 repair and the mapping of HTTPError to NSError. Most functions take an ASCII
 * fast path first, and text that is not valid UTF-8 is handled byte by byte instead of being
 * decoded. canonicalHash and canonicallyEqual agree because both reduce non-ASCII text through
 * canonicalForm, and ASCII text is already in NFC.
 */
#include "Text.hpp"

#include <functional>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/bytestream.h>
#include <unicode/utf8.h>

#include "HTTPServer/CaseInsensitiveString.hpp"

namespace HTTPServer {

namespace {
// A plain byte scan; empty text counts as ASCII, so the callers return it unchanged.
bool isASCII(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}
} // namespace

// Uses the root locale, so no language-specific tailoring applies; for example, "É" becomes "é".
std::string lowercased(std::string_view text) {
    // Bytes that are not UTF-8 keep their identity (a decoder would merge them into U+FFFD).
    if (isASCII(text) || !detail::isValidUTF8(text)) return Foundation::asciiLowercased(text);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Returns the input unchanged when it is ASCII, not valid UTF-8, already NFC, or when ICU reports
// an error; otherwise it returns the NFC form, so "e" followed by U+0301 (3 bytes) becomes "é" (2
// bytes).
std::string canonicalForm(std::string_view text) {
    if (isASCII(text) || !detail::isValidUTF8(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    // The quick check avoids building a copy in the common case; the status test is needed because
    // a failed check can also report false.
    if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
    // Reset because ICU calls do nothing when they are handed a status that already failed.
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    nfc->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two different ASCII texts can never be canonically equivalent, since NFC leaves ASCII as it
    // is.
    if (isASCII(a) && isASCII(b)) return false; // the common case never reaches the normaliser
    return canonicalForm(a) == canonicalForm(b);
}

std::size_t canonicalHash(std::string_view text) {
    // Hashing the raw view of ASCII gives the same value as hashing its canonical form, so texts
    // that canonicallyEqual accepts always hash alike.
    if (isASCII(text)) return std::hash<std::string_view>{}(text);
    return std::hash<std::string>{}(canonicalForm(text));
}

// Composed before and after lowering, so that canonically equivalent texts fold alike whatever the
// case mapping does to combining marks.
std::string CaseInsensitiveString::fold(std::string_view text) {
    // Gives the same result as the full path for ASCII, without calling ICU.
    if (isASCII(text)) return Foundation::asciiLowercased(text);
    return canonicalForm(lowercased(canonicalForm(text)));
}

Foundation::NSError toNSError(const HTTPError& error) {
    static constexpr const char* texts[] = {"The request has no body content.", "The request has no content type.",
                                            "The request's content type is not supported.",
                                            "The request body is larger than the server accepts."};
    const auto code = static_cast<int>(error.reason);
    // The code is the reason's integer value and selects the message by the same index, so the
    // order of texts must follow the order of the reasons.
    return Foundation::NSError("HTTPServer.HTTPError", code, texts[code]);
}

namespace detail {

namespace {
// A tab is not in the Unicode space-separator category, so it is added explicitly; line breaks are
// in neither set.
bool isSpaceSeparator(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }
} // namespace

// Decodes one code point at a time from each end and stops at the first non-separator or
// ill-formed sequence, so invalid bytes are never trimmed; for example, U+00A0, a space, "a" and a
// tab trim to "a".
std::string_view trimSpaceSeparators(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t begin = 0, end = static_cast<int32_t>(text.size());
    while (begin < end) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(s, i, end, c);
        if (c < 0 || !isSpaceSeparator(c)) break;
        begin = i;
    }
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        // Passing begin as the lower bound keeps the backward scan from crossing what the front
        // scan already removed.
        U8_PREV(s, begin, i, c);
        if (c < 0 || !isSpaceSeparator(c)) break;
        end = i;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// A separator in the last byte, or one followed by ill-formed bytes, counts as a cut; ";" followed
// by U+0301 does not.
bool isSeparatorAt(std::string_view text, std::size_t i, char separator) {
    if (text[i] != separator) return false;
    if (i + 1 >= text.size()) return true;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t j = static_cast<int32_t>(i + 1);
    UChar32 c;
    U8_NEXT(s, j, static_cast<int32_t>(text.size()), c);
    if (c < 0) return true;
    // A following mark joins the separator into one extended grapheme cluster.
    return !(u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || c == 0x200D ||
             u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_SPACING_MARK);
}

// Leading separators are dropped as empty pieces, and only the first real separator cuts:
// ",,a,b,c" on ',' gives {"a", "b,c"}, "a," gives {"a"}, and ",,," gives {}.
std::vector<std::string_view> cutOnce(std::string_view text, char separator) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isSeparatorAt(text, i, separator)) continue;
        if (i == start) { // empty piece: dropped
            start = i + 1;
            continue;
        }
        std::vector<std::string_view> out{text.substr(start, i - start)};
        if (i + 1 < text.size()) out.push_back(text.substr(i + 1));
        return out;
    }
    if (start < text.size()) return {text.substr(start)};
    return {};
}

// Well-formed sequences are copied byte for byte; each ill-formed sequence, as U8_NEXT delimits
// it, becomes one three-byte replacement sequence, so the output can be longer than the reserved
// size.
std::string repairUTF8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    std::string out;
    out.reserve(text.size());
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

} // namespace detail
} // namespace HTTPServer
