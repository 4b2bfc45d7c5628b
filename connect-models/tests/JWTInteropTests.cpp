// Our token codec against PyJWT (Debian's python3-jwt), in both directions.

#include "ConnectModelsFixtures.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>

#include "SonavelConnectModels/JWT.hpp"

using namespace SonavelConnectModels;
using Foundation::Data;
using Foundation::DecodingError;

namespace {

// The helper script is found through the source directory compiled into the build, so these tests
// need the source tree at run time.
const std::string tool = std::string(SONAVEL_SOURCE_DIR) + "/connect-models/tests/pyjwt_tool.py";

// Runs the tool with arguments that are hex or base64url text (nothing a shell would expand).
std::string runTool(const std::string& args) {
    // Standard error is merged into the captured output, so the tool's error reports come back as
    // text the tests can compare.
    const std::string command = "/usr/bin/python3 " + tool + " " + args + " 2>&1";
    // The deleter is pclose, so the pipe is closed and the child process waited for on every
    // return path.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return "popen failed";
    std::string out;
    // Output is read in 4096-byte chunks until fread returns zero. Trailing CR and LF are then
    // stripped so that a single printed line compares as a bare value.
    std::array<char, 4096> buf{};
    while (auto n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Keys and payloads are sent as hex, so the command line carries only hex digits whatever bytes
// they hold.
std::string hex(const Data& d) { return d.hexString(); }
std::string hex(std::string_view text) { return Data::fromString(text).hexString(); }

// The algorithm defaults to HS256, the one our encoder writes. Other values let the tool sign
// tokens that our parser must refuse.
std::string pyEncode(const SymmetricKey& key, std::string_view payload, std::string_view alg = "HS256") {
    return runTool("encode " + hex(key) + " " + hex(payload) + " " + std::string(alg));
}
std::string pyDecode(const SymmetricKey& key, const std::string& token) {
    return runTool("decode " + hex(key) + " " + token);
}

// Expiry values are built from the current time in seconds, because PyJWT rejects an expired token
// on decode, as the "expired" case expects.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const SymmetricKey key = Data::fromString("interop-signing-key-with-32-bytes");
// The two keys differ only in their final byte, so a failure with wrongKey can only come from the
// signature.
const SymmetricKey wrongKey = Data::fromString("interop-signing-key-with-32-byteZ");

// Each result becomes a short name. signatureMismatch is told apart from the other JWTError
// values, then any DecodingError, then anything else.
std::string outcome(const std::expected<JWTClaims, Foundation::Error>& r) {
    if (r) return "ok";
    if (auto* j = r.error().as<JWTError>()) return *j == JWTError::signatureMismatch ? "signatureMismatch" : "jwtError";
    if (r.error().is<DecodingError>()) return "decodingError";
    return "other";
}

// Splits the token at the first two dots into header, claims and signature (index 0, 1, 2),
// replaces one of them and rejoins them. Any further dots stay in the signature part.
std::string replaceSegment(const std::string& token, int index, const std::string& segment) {
    const auto d1 = token.find('.');
    const auto d2 = token.find('.', d1 + 1);
    std::string parts[3] = {token.substr(0, d1), token.substr(d1 + 1, d2 - d1 - 1), token.substr(d2 + 1)};
    parts[index] = segment;
    return parts[0] + "." + parts[1] + "." + parts[2];
}

} // namespace

TEST(JWTInterop, ToolIsAvailable) {
    // Fails first, with a hint, when the interpreter or its JWT module is missing, so later
    // failures are not blamed on the codec.
    ASSERT_NE(runTool("--help").find("Usage"), std::string::npos) << "needs /usr/bin/python3 with python3-jwt";
}

TEST(JWTInterop, OurTokensMatchPyJWTByteForByte) {
    // PyJWT sorts the header keys and keeps the payload's order: the same text as ours.
    const JWTClaims claims{now() + 3600, {TokenScope::transfer, TokenScope::libraryReadWrite}};
    const auto ours = encodeJWT(claims, key);
    ASSERT_TRUE(ours);
    // The claims text given to PyJWT is encoded with sortedKeys, so equal tokens mean the header,
    // claims and signature bytes all agree.
    const auto claimsJSON = *Foundation::JSONEncoder{.sortedKeys = true}.encodeToString(claims);
    EXPECT_EQ(pyEncode(key, claimsJSON), *ours);
}

TEST(JWTInterop, OurTokensThroughPyJWT) {
    // Each Change alters a token we signed before PyJWT decodes it.
    enum class Change { none, payload, paddedSignature, algHS384 };
    struct Case {
        const char* name;
        std::int64_t exp;
        const SymmetricKey* verifyKey;
        Change change;
        std::string expected; // the claims PyJWT prints, or its error
    };
    const auto future = now() + 3600;
    // This is the exact text the tool prints for the valid token: exp comes before scopes, and the
    // scopes appear as we wrote them.
    const std::string futureClaims = R"({"exp":)" + std::to_string(future) + R"(,"scopes":["transfer","sync"]})";
    const std::vector<Case> cases = {
        {"valid", future, &key, Change::none, futureClaims},
        {"expired", now() - 3600, &key, Change::none, "ERROR ExpiredSignatureError"},
        {"wrong key", future, &wrongKey, Change::none, "ERROR InvalidSignatureError"},
        {"tampered payload", future, &key, Change::payload, "ERROR InvalidSignatureError"},
        // PyJWT restores padding before it compares, so it takes a padded signature; our parser
        // compares the text and refuses it (see PyJWTTokensThroughOurs).
        {"padded signature", future, &key, Change::paddedSignature, futureClaims},
        {"wrong alg", future, &key, Change::algHS384, "ERROR InvalidAlgorithmError"},
    };
    for (const auto& c : cases) {
        auto token = encodeJWT(JWTClaims{c.exp, {TokenScope::transfer, TokenScope::sync}}, key);
        ASSERT_TRUE(token) << c.name;
        if (c.change == Change::payload) {
            // The forged claims add library:read,write but keep the old signature, so PyJWT must
            // reject them as a signature failure.
            const auto forged = Data::fromString(R"({"exp":)" + std::to_string(c.exp) +
                                                 R"(,"scopes":["transfer","sync","library:read,write"]})");
            *token = replaceSegment(*token, 1, forged.base64URLEncodedString());
        } else if (c.change == Change::paddedSignature) {
            *token += "=";
            // Our parser is checked on the padded text here, before PyJWT accepts the same text
            // below.
            EXPECT_EQ(outcome(parseJWT(*token, JWTParseOptions::verifySignature(key))), "signatureMismatch");
        } else if (c.change == Change::algHS384) {
            *token =
                replaceSegment(*token, 0, Data::fromString(R"({"alg":"HS384","typ":"JWT"})").base64URLEncodedString());
        }
        // Every token is signed with key but verified with c.verifyKey, which is how the wrong-key
        // case is made.
        EXPECT_EQ(pyDecode(*c.verifyKey, *token), c.expected) << c.name;
    }
}

TEST(JWTInterop, PyJWTTokensThroughOurs) {
    const auto exp = now() + 3600;
    // This payload puts scopes before exp and adds an iat member, so our parser must accept any
    // member order and skip unknown members.
    const std::string payload = R"({"scopes":["library:read","sync"],"exp":)" + std::to_string(exp) + R"(,"iat":1})";
    const auto token = pyEncode(key, payload);
    ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
    const auto expired = pyEncode(key, R"({"exp":1000,"scopes":[]})");
    const auto hs384 = pyEncode(key, payload, "HS384");
    const auto none = pyEncode(key, payload, "none");
    const auto signature = token.substr(token.rfind('.') + 1);
    // The claims are re-encoded in standard padded base64. They decode to the same bytes, but the
    // signed text changes, so verifying fails while an unverified read succeeds.
    const auto paddedClaims = replaceSegment(token, 1, Data::fromString(payload).base64EncodedString());

    struct Case {
        const char* name;
        std::string token;
        const SymmetricKey* key; // null: no verification
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"valid", token, &key, "ok"},
        {"valid unverified", token, nullptr, "ok"},
        {"expired parses: expiry is the caller's check", expired, &key, "ok"},
        {"wrong key", token, &wrongKey, "signatureMismatch"},
        {"tampered payload",
         replaceSegment(token, 1, Data::fromString(R"({"exp":9999999999,"scopes":["sync"]})").base64URLEncodedString()),
         &key, "signatureMismatch"},
        {"padded signature", replaceSegment(token, 2, signature + "="), &key, "signatureMismatch"},
        {"padded claims change the signing input", paddedClaims, &key, "signatureMismatch"},
        {"padded claims read when not verifying", paddedClaims, nullptr, "ok"},
        {"wrong alg HS384", hs384, &key, "decodingError"},
        {"alg none", none, &key, "decodingError"},
        {"alg none unverified", none, nullptr, "ok"},
    };
    for (const auto& c : cases) {
        // A null key selects noVerify, which reads the claims without looking at the header or the
        // signature.
        const auto options = c.key ? JWTParseOptions::verifySignature(*c.key) : JWTParseOptions::noVerify();
        const auto r = parseJWT(c.token, options);
        EXPECT_EQ(outcome(r), c.expected) << c.name << ": " << c.token;
    }

    const auto claims = parseJWT(token, JWTParseOptions::verifySignature(key));
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->expiry, exp);
    EXPECT_EQ(claims->scopes, (std::set{TokenScope::libraryRead, TokenScope::sync}));
    // Expiry is returned as read even when it is past; judging it is left to the caller.
    EXPECT_EQ(parseJWT(expired, JWTParseOptions::verifySignature(key))->expiry, 1000);
}
