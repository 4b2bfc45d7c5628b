#pragma once
// Access tokens: compact JSON Web Tokens signed with HMAC-SHA256 ("HS256").
//
// A token is base64url(header) "." base64url(claims) "." base64url(signature), without padding.
// Tokens are bearer secrets: nothing here writes one into an error text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/JSON.hpp"
#include "SonavelConnectModels/TokenScope.hpp"

namespace SonavelConnectModels {

// The HMAC key: bytes of any length but zero (an empty key is refused for signing and verifying).
using SymmetricKey = Foundation::Data;

enum class JWTAlg { hs256 };

struct JWTHeader {
    std::string typ = "JWT";    // written, never read (always "JWT" after decoding)
    JWTAlg alg = JWTAlg::hs256; // must be "HS256"
};

struct JWTClaims {
    std::int64_t expiry = 0; // seconds since 1970-01-01T00:00:00Z
    std::set<TokenScope> scopes;
};

enum class JWTError {
    invalidFormat = 0,     // not three segments, or a segment that must be decoded is not base64url
    signatureMismatch = 1, // the signature under the given key differs from the third segment
    invalidKey = 2,        // the signing key is empty
    tooLong = 3,           // the token is longer than maximumTokenLength; it is not looked into
};

// Tokens are a few hundred characters; a longer text is refused before it is split or decoded.
inline constexpr std::size_t maximumTokenLength = 16 * 1024;
Foundation::NSError toNSError(JWTError error);

class JWTParseOptions {
public:
    // Verify the signature under `key` before the claims are returned.
    static JWTParseOptions verifySignature(SymmetricKey key) { return JWTParseOptions(std::move(key)); }
    // Ignore the header and signature segments.
    static JWTParseOptions noVerify() { return JWTParseOptions(std::nullopt); }

    bool verifies() const { return key_.has_value(); }
    const SymmetricKey* key() const { return key_ ? &*key_ : nullptr; }

private:
    explicit JWTParseOptions(std::optional<SymmetricKey> key) : key_(std::move(key)) {}
    std::optional<SymmetricKey> key_;
};

// Whether a token received from a peer has the compact form (three base64url segments, the
// last may be empty) and nothing else, so that it can go into a request header unchanged.
bool isWellFormedTokenText(std::string_view token);

// One segment's base64url text (padding optional) back to bytes; nullopt when it is not valid.
std::optional<Foundation::Data> decodeBase64URL(std::string_view segment);

namespace detail {
// Splits the token, checks header and signature when asked, and gives the claims' JSON bytes.
// Errors: JWTError, or the header's DecodingError.
std::expected<Foundation::Data, Foundation::Error> claimsSegment(std::string_view token,
                                                                 const JWTParseOptions& options);
// Header, claims JSON and signature joined into a token. Errors: JWTError, EncodingError.
std::expected<std::string, Foundation::Error> signToken(const Foundation::Data& claimsJSON, const SymmetricKey& key);
} // namespace detail

// Splits a token, verifies it if asked, and decodes its claims as C (a type with a
// Foundation::JSONCoding). Errors: JWTError, or the JSON decoder's DecodingError unchanged.
template <class C = JWTClaims>
std::expected<C, Foundation::Error> parseJWT(std::string_view token, const JWTParseOptions& options) {
    auto claims = detail::claimsSegment(token, options);
    if (!claims) return std::unexpected(claims.error());
    auto decoded = Foundation::JSONDecoder{}.decode<C>(*claims);
    if (!decoded) return std::unexpected(Foundation::Error(decoded.error()));
    return std::move(*decoded);
}

// Makes a token from claims (encoded with sorted keys) and a key. Errors: the JSON encoder's
// EncodingError unchanged, or JWTError::invalidKey for an empty key.
template <class C>
std::expected<std::string, Foundation::Error> encodeJWT(const C& claims, const SymmetricKey& key) {
    Foundation::JSONEncoder encoder;
    encoder.sortedKeys = true;
    auto json = encoder.encode(claims);
    if (!json) return std::unexpected(Foundation::Error(json.error()));
    return detail::signToken(*json, key);
}

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONCoding<SonavelConnectModels::JWTAlg> {
    static void encode(JSONEncodingNode& n, SonavelConnectModels::JWTAlg v);
    static SonavelConnectModels::JWTAlg decode(const JSONDecodingNode& n);
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::JWTHeader> {
    using T = SonavelConnectModels::JWTHeader;
    static constexpr auto fields = std::tuple{
        field("typ", &T::typ).notDecoded(),
        field("alg", &T::alg),
    };
};
template <>
struct Foundation::JSONRecord<SonavelConnectModels::JWTClaims> {
    using T = SonavelConnectModels::JWTClaims;
    static constexpr auto fields = std::tuple{
        field("exp", &T::expiry),
        field("scopes", &T::scopes),
    };
};
