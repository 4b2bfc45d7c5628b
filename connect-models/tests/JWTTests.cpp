/*
 * Unit tests of the token codec. encodeJWT must produce a fixed header segment, claims in member
 * order and an unpadded signature. parseJWT is run through a table of malformed, forged and
 * foreign tokens under verifySignature and noVerify, with each outcome reduced to a name. The
 * table shows that the header's JSON and algorithm are judged before the signature, and that
 * without verification the header and signature are not read at all. Further tests cover empty
 * keys, error texts that must not contain the signature, decodeBase64URL, a published HS256
 * example read through a custom claims type, isWellFormedTokenText and the length cap.
 */
#include "ConnectModelsFixtures.hpp"

#include "SonavelConnectModels/JWT.hpp"

using namespace SonavelConnectModels;
using namespace SonavelConnectModels::ConnectModelsFixtures;
using Foundation::Data;
using Foundation::DecodingError;
using Foundation::Error;

namespace {

// The two keys differ only in the case of their last character.
const SymmetricKey key = Data::fromString("0123456789abcdef0123456789abcdef");
const SymmetricKey otherKey = Data::fromString("0123456789abcdef0123456789abcdeF");

// Builds token segments by hand, encoding the JSON text the way the encoder does.
std::string seg(std::string_view json) { return Data::fromString(json).base64URLEncodedString(); }

// This is the exact header segment encodeJWT must emit, with alg before typ.
const std::string goodHeader = seg(R"({"alg":"HS256","typ":"JWT"})");
const std::string goodClaims = seg(R"({"exp":1700000000,"scopes":["transfer"]})");

std::optional<JWTError> jwtError(const Error& e) {
    if (auto* j = e.as<JWTError>()) return *j;
    return std::nullopt;
}

// The outcome of a parse, in a form a table can name.
std::string outcome(const std::expected<JWTClaims, Error>& r) {
    if (r) return "ok";
    if (auto j = jwtError(r.error())) {
        switch (*j) {
        case JWTError::invalidFormat: return "invalidFormat";
        case JWTError::signatureMismatch: return "signatureMismatch";
        case JWTError::invalidKey: return "invalidKey";
        case JWTError::tooLong: return "tooLong";
        }
    }
    if (auto* d = r.error().as<DecodingError>()) return std::string("decoding:") + kindName(d->kind);
    return "other";
}

// The claims of the RFC 7515 example, to show parsing with another claims type.
struct IssuerClaims {
    std::string iss;
    std::int64_t exp = 0;
};

} // namespace

// A hand-written coding for IssuerClaims lets parseJWT read claims that carry iss and exp but no
// scopes.
template <>
struct Foundation::JSONCoding<IssuerClaims> {
    static void encode(JSONEncodingNode& n, const IssuerClaims& v) {
        n.makeObject();
        n.encode("iss", v.iss);
        n.encode("exp", v.exp);
    }
    static IssuerClaims decode(const JSONDecodingNode& n) {
        IssuerClaims v;
        v.iss = n.decode<std::string>("iss");
        v.exp = n.decode<std::int64_t>("exp");
        return v;
    }
};

// HMAC-SHA256 gives 32 bytes, and 32 × 4 / 3 is 42.67, so the unpadded base64url signature is 43
// characters with no "=" at the end.
TEST(JWT, EncodesSortedCompactSegmentsAndA43CharacterSignature) {
    const JWTClaims claims{1700000000, {TokenScope::transfer, TokenScope::libraryRead}};
    const auto token = encodeJWT(claims, key);
    ASSERT_TRUE(token) << token.error().localizedDescription();
    const auto first = token->find('.');
    const auto second = token->find('.', first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(token->substr(0, first), goodHeader);
    // Claims keep the member order exp then scopes, and the scopes follow set order, transfer
    // before library:read.
    EXPECT_EQ(decodeBase64URL(token->substr(first + 1, second - first - 1))->toString(),
              R"({"exp":1700000000,"scopes":["transfer","library:read"]})");
    const auto signature = token->substr(second + 1);
    EXPECT_EQ(signature.size(), 43u);
    EXPECT_EQ(signature.find('='), std::string::npos);
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos);

    const auto verified = parseJWT(*token, JWTParseOptions::verifySignature(key));
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->expiry, 1700000000);
    EXPECT_EQ(verified->scopes, claims.scopes);
    EXPECT_EQ(outcome(parseJWT(*token, JWTParseOptions::verifySignature(otherKey))), "signatureMismatch");
    // noVerify reads the claims whatever the key, so it reports ok.
    EXPECT_EQ(outcome(parseJWT(*token, JWTParseOptions::noVerify())), "ok");
}

TEST(JWT, ParseOutcomes) {
    const auto token = *encodeJWT(JWTClaims{1700000000, {TokenScope::sync}}, key);
    const auto dot1 = token.find('.');
    const auto dot2 = token.find('.', dot1 + 1);
    const std::string h = token.substr(0, dot1), c = token.substr(dot1 + 1, dot2 - dot1 - 1),
                      s = token.substr(dot2 + 1);
    // flipCase changes the case of the first letter only. Base64url is case-sensitive, so the
    // signature text no longer matches.
    auto flipCase = [](std::string t) {
        for (auto& ch : t) {
            if (std::isalpha(static_cast<unsigned char>(ch))) {
                ch = static_cast<char>(std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch)
                                                                                    : std::tolower(ch));
                break;
            }
        }
        return t;
    };
    // withClaims reuses the old header and signature, so its rows are parsed without verification
    // in order to reach the claims' JSON.
    auto withClaims = [&](std::string_view json) { return h + "." + seg(json) + "." + s; };

    struct Case {
        const char* name;
        std::string token;
        bool verify;
        const char* expected;
    };
    // A claims segment whose length leaves remainder 1 when divided by 4 cannot be base64 and is
    // invalidFormat even unverified. An empty claims segment decodes to no bytes, so the failure
    // comes from the JSON. A header without typ changes the signed text and fails as
    // signatureMismatch, not for the missing member. alg none and HS384 fail as decoding errors,
    // not signature mismatches, because the header is judged first. An empty signature is a
    // mismatch, not a format error.
    const std::vector<Case> cases = {
        {"valid", token, true, "ok"},
        {"two segments", h + "." + c, true, "invalidFormat"},
        {"two segments unverified", h + "." + c, false, "invalidFormat"},
        {"four segments", token + ".x", false, "invalidFormat"},
        {"empty token", "", false, "invalidFormat"},
        {"unverified ignores header and signature", "*not base64*." + c + ".", false, "ok"},
        {"header not base64url", "*." + c + "." + s, true, "invalidFormat"},
        {"claims length remainder 1", h + "." + c + "A." + s, false, "invalidFormat"},
        {"claims not base64url", h + ".a*b." + s, false, "invalidFormat"},
        {"empty claims is a JSON failure", h + ".." + s, false, "decoding:dataCorrupted"},
        {"header without typ", seg(R"({"alg":"HS256"})") + "." + c + "." + s, true, "signatureMismatch"},
        {"alg none fails before the signature", seg(R"({"alg":"none","typ":"JWT"})") + "." + c + ".", true,
         "decoding:dataCorrupted"},
        {"alg HS384", seg(R"({"alg":"HS384","typ":"JWT"})") + "." + c + "." + s, true, "decoding:dataCorrupted"},
        {"header without alg", seg(R"({"typ":"JWT"})") + "." + c + "." + s, true, "decoding:keyNotFound"},
        {"header not JSON", seg("nope") + "." + c + "." + s, true, "decoding:dataCorrupted"},
        {"padded signature", token + "=", true, "signatureMismatch"},
        {"signature in other case", h + "." + c + "." + flipCase(s), true, "signatureMismatch"},
        {"empty signature", h + "." + c + ".", true, "signatureMismatch"},
        {"tampered claims", h + "." + seg(R"({"exp":1800000000,"scopes":["sync"]})") + "." + s, true,
         "signatureMismatch"},
        {"unknown scope", withClaims(R"({"exp":1,"scopes":["admin"]})"), false, "decoding:dataCorrupted"},
        {"fractional exp", withClaims(R"({"exp":1.5,"scopes":[]})"), false, "decoding:dataCorrupted"},
        {"no scopes", withClaims(R"({"exp":1})"), false, "decoding:keyNotFound"},
        {"claims an array", withClaims("[]"), false, "decoding:typeMismatch"},
        {"extra members ignored", withClaims(R"({"exp":1,"scopes":["sync","sync"],"sub":"x"})"), false, "ok"},
    };
    for (const auto& cs : cases) {
        const auto options = cs.verify ? JWTParseOptions::verifySignature(key) : JWTParseOptions::noVerify();
        EXPECT_EQ(outcome(parseJWT(cs.token, options)), cs.expected) << cs.name << ": " << cs.token;
    }
}

// An empty key is refused as invalidKey both when signing and when verifying.
TEST(JWT, EmptyKeyIsRefused) {
    const auto encodedWithEmpty = encodeJWT(JWTClaims{1, {}}, SymmetricKey{});
    ASSERT_FALSE(encodedWithEmpty);
    EXPECT_EQ(jwtError(encodedWithEmpty.error()), JWTError::invalidKey);
    const auto token = *encodeJWT(JWTClaims{1, {}}, key);
    EXPECT_EQ(outcome(parseJWT(token, JWTParseOptions::verifySignature(SymmetricKey{}))), "invalidKey");
}

// A wrong-key failure maps to the JWTError domain with code 1. Neither its description nor any
// userInfo value may contain the signature text.
TEST(JWT, ErrorsDoNotCarryTheToken) {
    const auto token = *encodeJWT(JWTClaims{1, {TokenScope::transfer}}, key);
    const auto signature = token.substr(token.rfind('.') + 1);
    const auto r = parseJWT(token, JWTParseOptions::verifySignature(otherKey));
    ASSERT_FALSE(r);
    const auto ns = r.error().nsError();
    EXPECT_EQ(ns.domain, "SonavelConnectModels.JWTError");
    EXPECT_EQ(ns.code, 1);
    EXPECT_EQ(ns.localizedDescription().find(signature), std::string::npos);
    for (const auto& [k, v] : ns.userInfo) EXPECT_EQ(v.description().find(signature), std::string::npos) << k;
}

// decodeBase64URL accepts both alphabets and optional padding, and empty text decodes to empty
// data.
TEST(JWT, Base64URLSegments) {
    // 0xfb 0xff: standard "+/8=", base64url "-_8".
    EXPECT_EQ(decodeBase64URL("-_8"), (Data{0xfb, 0xff}));
    EXPECT_EQ(decodeBase64URL("-_8="), (Data{0xfb, 0xff})); // already padded
    EXPECT_EQ(decodeBase64URL("+/8"), (Data{0xfb, 0xff}));  // the standard alphabet reads the same
    EXPECT_EQ(decodeBase64URL(""), Data{});
    EXPECT_EQ(decodeBase64URL("YWJj"), Data::fromString("abc"));
    EXPECT_EQ(decodeBase64URL("YQ"), Data::fromString("a"));
    // Each bad input breaks one rule: a length leaving remainder 1 when divided by 4 ("A",
    // "YWJjZ"), a space or newline, padding followed by more text, or more padding than the length
    // allows.
    for (const char* bad : {"A", "YWJjZ", "YW Jj", "YQ==YQ", "Y===", "YWJ\n", "YW=j"}) {
        EXPECT_FALSE(decodeBase64URL(bad).has_value()) << bad;
    }
}

TEST(JWT, RFC7515AppendixA1VerifiesButLacksScopes) {
    // RFC 7515 A.1: the HS256 example token and its key (a JWK "k" value, base64url).
    const std::string token =
        "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
        ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
        ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const auto rfcKey =
        decodeBase64URL("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
    ASSERT_TRUE(rfcKey);

    // The signature verifies: the only failure left is the claims' missing "scopes".
    const auto r = parseJWT(token, JWTParseOptions::verifySignature(*rfcKey));
    ASSERT_FALSE(r);
    const auto* d = r.error().as<DecodingError>();
    ASSERT_NE(d, nullptr) << r.error().localizedDescription();
    EXPECT_EQ(d->kind, DecodingError::Kind::keyNotFound);
    ASSERT_TRUE(d->key.has_value());
    EXPECT_EQ(d->key->stringValue, "scopes");

    // With a claims type that asks for what the example carries, the same token parses.
    const auto issuer = parseJWT<IssuerClaims>(token, JWTParseOptions::verifySignature(*rfcKey));
    ASSERT_TRUE(issuer) << issuer.error().localizedDescription();
    EXPECT_EQ(issuer->iss, "joe");
    EXPECT_EQ(issuer->exp, 1300819380);

    // Flipping the low bit of the first key byte is enough to make the same token fail as
    // signatureMismatch.
    auto withOtherKey = *rfcKey;
    withOtherKey[0] ^= 1;
    EXPECT_EQ(outcome(parseJWT(token, JWTParseOptions::verifySignature(withOtherKey))), "signatureMismatch");
}

// The check wants three dot-separated segments of base64url characters with a non-empty header and
// claims. "a.b." shows that an empty signature passes, while "=", spaces, line breaks and "+"
// fail.
TEST(JWT, WellFormedTokenText) {
    const auto token = *encodeJWT(JWTClaims{1, {TokenScope::transfer}}, key);
    EXPECT_TRUE(isWellFormedTokenText(token));
    EXPECT_TRUE(isWellFormedTokenText("a.b."));
    for (const std::string& bad : {std::string(""), std::string("a.b"), std::string("a.b.c.d"), std::string(".b.c"),
                                   std::string("a..c"), token + "\r\nX-Injected: 1", std::string("a.b.c="),
                                   std::string("a.b c.d"), std::string("a+b.c.d"), std::string("a.b.c\n")}) {
        EXPECT_FALSE(isWellFormedTokenText(bad)) << bad;
    }
}

namespace {
// The pad member grows the token one claims byte at a time. exp and scopes still satisfy JWTClaims
// parsing, which skips pad as unknown.
struct PaddedClaims {
    std::int64_t exp = 0;
    std::set<TokenScope> scopes;
    std::string pad;
};
} // namespace

template <>
struct Foundation::JSONRecord<PaddedClaims> {
    static constexpr auto fields = std::tuple{field("exp", &PaddedClaims::exp), field("scopes", &PaddedClaims::scopes),
                                              field("pad", &PaddedClaims::pad)};
};

TEST(JWT, TokensLongerThanTheCapAreRefusedUnread) {
    // The longest signed token the cap allows parses; one character more does not, under either option.
    PaddedClaims claims{1, {TokenScope::sync}, ""};
    // Each three bytes of claims take four characters; start just short of the cap.
    const auto shortest = encodeJWT(claims, key)->size();
    // Three claims bytes become four characters, so the character gap to the cap times 3/4 is the
    // pad to add, less 3 to start below the cap. For a cap of 1000 and a shortest token of 100,
    // the pad starts at 672 bytes. The loop then adds one x at a time until the token reaches the
    // cap.
    claims.pad.assign((maximumTokenLength - shortest) * 3 / 4 - 3, 'x');
    std::string token;
    while ((token = *encodeJWT(claims, key)).size() < maximumTokenLength) claims.pad += 'x';
    ASSERT_EQ(token.size(), maximumTokenLength);
    // A token exactly at the cap parses under both options.
    EXPECT_EQ(outcome(parseJWT(token, JWTParseOptions::verifySignature(key))), "ok");
    EXPECT_EQ(outcome(parseJWT(token, JWTParseOptions::noVerify())), "ok");
    claims.pad += 'x';
    const auto longer = *encodeJWT(claims, key);
    ASSERT_GT(longer.size(), maximumTokenLength);
    // A real token one step longer, cap+1 dots and a mebibyte of 'a' are all tooLong under both
    // options, so the length is checked before the text is split or decoded.
    for (const auto& text : {longer, std::string(maximumTokenLength + 1, '.'), std::string(1 << 20, 'a')}) {
        EXPECT_EQ(outcome(parseJWT(text, JWTParseOptions::verifySignature(key))), "tooLong");
        EXPECT_EQ(outcome(parseJWT(text, JWTParseOptions::noVerify())), "tooLong");
    }
    // tooLong maps to code 3 in the same error domain.
    const auto ns = parseJWT(longer, JWTParseOptions::noVerify()).error().nsError();
    EXPECT_EQ(ns.domain, "SonavelConnectModels.JWTError");
    EXPECT_EQ(ns.code, 3);
}
