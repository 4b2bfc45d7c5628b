/*
 * Encodes bytes as standard Base64 (padded), as base64url (unpadded), or as lowercase hex, and
 * decodes both Base64 forms. Both Base64 forms share one encoder and one decoder, which differ
 * only in their 64-character alphabet. Each decoder builds its character-to-value table once, on
 * first use. Decoding strips the trailing '=' first and rejects any text that has no single, exact
 * decoding.
 */
#include "Foundation/Data.hpp"

#include <array>

namespace Foundation {
namespace {

constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every 3 bytes become 4 characters. A tail of 1 byte gives 2 characters plus "==", and a tail of
// 2 bytes gives 3 characters plus "=". For example, "M" (0x4D) gives 19 and 16, which encode as
// "TQ==".
std::string encode(const std::vector<std::uint8_t>& in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::array<int, 256> makeTable(const char* alphabet) {
    // A -1 entry marks every byte outside the alphabet, '=' included, so that stray padding fails
    // to decode.
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

// Decodes unpadded groups; `text` holds no padding characters.
std::optional<Data> decodeUnpadded(std::string_view text, const std::array<int, 256>& table) {
    // One leftover character carries only 6 bits, which is too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    Data out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // A byte is emitted whenever 8 bits have gathered. Older bits shift out of the 32-bit
        // accumulator harmlessly, because only the low bits are read.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, so that every text has one decoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

} // namespace

Data Data::fromString(std::string_view text) { return Data(text.begin(), text.end()); }

std::string Data::toString() const { return std::string(begin(), end()); }

std::string Data::base64EncodedString() const { return encode(*this, standardAlphabet, true); }

std::optional<Data> Data::fromBase64(std::string_view text) {
    static const auto table = makeTable(standardAlphabet);
    // The standard form requires its padding, so its length must be a multiple of 4.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return decodeUnpadded(text.substr(0, text.size() - padding), table);
}

std::string Data::base64URLEncodedString() const { return encode(*this, urlAlphabet, false); }

std::optional<Data> Data::fromBase64URL(std::string_view text) {
    static const auto table = makeTable(urlAlphabet);
    // The URL form accepts text with or without padding, but padding is accepted only when it
    // completes a multiple of 4.
    if (text.size() % 4 == 1) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
    return decodeUnpadded(text.substr(0, text.size() - padding), table);
}

std::string Data::hexString() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size() * 2);
    for (auto b : *this) {
        // The high nibble comes first, so the byte 0xA5 gives "a5".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace Foundation
