/*
 * Builds and checks compact HS256 tokens made of three dot-separated base64url segments: header,
 * claims and signature. signToken encodes a fixed header with sorted keys, joins it with the
 * caller's claims JSON and appends the HMAC-SHA256 signature of those two segments. claimsSegment
 * goes the other way: it bounds the length and splits the text. Only when the parse options carry
 * a key does it decode the header and compare signatures in constant time; in every case it then
 * returns the decoded claims bytes. The JWTAlg codec pins the header's algorithm name to HS256.
 */
#include "SonavelConnectModels/JWT.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <vector>

namespace SonavelConnectModels {
namespace {

using Foundation::Data;

// Splits on every dot and always yields at least one piece: an empty text gives one empty piece,
// and "a..b" gives three, the middle one empty.
std::vector<std::string_view> splitSegments(std::string_view token) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const auto dot = token.find('.', start);
        if (dot == std::string_view::npos) {
            out.push_back(token.substr(start));
            return out;
        }
        out.push_back(token.substr(start, dot - start));
        start = dot + 1;
    }
}

// HMAC-SHA256 of `input` under `key`, as base64url without padding (43 characters).
std::optional<std::string> signature(const SymmetricKey& key, std::string_view input) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac.data(), &length) == nullptr) {
        return std::nullopt;
    }
    return Data(mac.begin(), mac.begin() + length).base64URLEncodedString();
}

// Same result as ==, but the time taken does not depend on where two texts of equal length differ.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// HMAC takes the key length as an int, so a key must be non-empty and no longer than the largest
// int in bytes.
bool usableKey(const SymmetricKey& key) {
    return !key.empty() && key.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

} // namespace

Foundation::NSError toNSError(JWTError error) {
    return Foundation::NSError("SonavelConnectModels.JWTError", static_cast<std::int64_t>(error));
}

bool isWellFormedTokenText(std::string_view token) {
    const auto segments = splitSegments(token);
    // The signature segment may be empty; the character check then allows only the base64url
    // alphabet and the dots.
    if (segments.size() != 3 || segments[0].empty() || segments[1].empty()) return false;
    for (char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::optional<Data> decodeBase64URL(std::string_view segment) {
    std::string text(segment);
    for (auto& c : text) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // Base64url drops padding, so it is restored here: a remainder of 2 gets "==" and a remainder
    // of 3 gets "=". A remainder of 1 can never come from whole bytes, so it is rejected. For
    // example, a 22-character segment becomes 24 characters.
    switch (text.size() % 4) {
    case 1: return std::nullopt;
    case 2: text += "=="; break;
    case 3: text += '='; break;
    default: break;
    }
    return Data::fromBase64(text);
}

namespace detail {

std::expected<Data, Foundation::Error> claimsSegment(std::string_view token, const JWTParseOptions& options) {
    if (token.size() > maximumTokenLength) return std::unexpected(Foundation::Error(JWTError::tooLong));
    const auto segments = splitSegments(token);
    if (segments.size() != 3) return std::unexpected(Foundation::Error(JWTError::invalidFormat));
    if (const auto* key = options.key()) {
        if (!usableKey(*key)) return std::unexpected(Foundation::Error(JWTError::invalidKey));
        auto headerBytes = decodeBase64URL(segments[0]);
        if (!headerBytes) return std::unexpected(Foundation::Error(JWTError::invalidFormat));
        // The header is decoded only so that a bad header fails here; its value is not kept.
        if (auto header = Foundation::JSONDecoder{}.decode<JWTHeader>(*headerBytes); !header) {
            return std::unexpected(Foundation::Error(header.error()));
        }
        // The signed bytes are the token's own first two segments and the dot between them, e.g.
        // 36 + 1 + 100 = 137 characters.
        const auto signingInput = token.substr(0, segments[0].size() + 1 + segments[1].size());
        const auto expected = signature(*key, signingInput);
        if (!expected || !constantTimeEquals(*expected, segments[2])) {
            return std::unexpected(Foundation::Error(JWTError::signatureMismatch));
        }
    }
    auto claims = decodeBase64URL(segments[1]);
    if (!claims) return std::unexpected(Foundation::Error(JWTError::invalidFormat));
    return std::move(*claims);
}

std::expected<std::string, Foundation::Error> signToken(const Data& claimsJSON, const SymmetricKey& key) {
    if (!usableKey(key)) return std::unexpected(Foundation::Error(JWTError::invalidKey));
    Foundation::JSONEncoder encoder;
    encoder.sortedKeys = true;
    auto header = encoder.encode(JWTHeader{});
    if (!header) return std::unexpected(Foundation::Error(header.error()));
    // Sorted keys make the header bytes, and so the signature, the same every time for the same
    // claims and key.
    std::string token = header->base64URLEncodedString() + "." + claimsJSON.base64URLEncodedString();
    auto sig = signature(key, token);
    if (!sig) return std::unexpected(Foundation::Error(JWTError::invalidKey));
    token += '.';
    token += *sig;
    return token;
}

} // namespace detail
} // namespace SonavelConnectModels

using namespace SonavelConnectModels;
using Foundation::JSONDecodingNode;
using Foundation::JSONEncodingNode;

void Foundation::JSONCoding<JWTAlg>::encode(JSONEncodingNode& n, JWTAlg) { n.encodeString("HS256"); }

JWTAlg Foundation::JSONCoding<JWTAlg>::decode(const JSONDecodingNode& n) {
    const auto text = n.decodeString();
    if (text != "HS256") n.failDataCorrupted("Cannot initialize JWTAlg from invalid String value " + text);
    return JWTAlg::hs256;
}
