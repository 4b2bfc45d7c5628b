/*
 * Checks DeviceInfo against its exact snake_case JSON. Mimetypes and extensions are sets,
 * available_disk_space falls back to -1 when absent or null, and that value is written even when
 * it is -1. Unknown members are skipped. The file also covers TokenScope's wire texts, its parsing
 * and expansion into implied scopes, and the JSON of TokenRequest and TokenResponse, each with a
 * table of decoding failures given as kind and path.
 */
#include "ConnectModelsFixtures.hpp"

#include "SonavelConnectModels/DeviceInfo.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"
#include "SonavelConnectModels/TokenScope.hpp"

using namespace SonavelConnectModels;
using namespace SonavelConnectModels::ConnectModelsFixtures;
using nlohmann::json;

namespace {
// The disk space value is larger than any 32-bit integer, so the round trip needs a 64-bit field.
const std::string fullInfo =
    R"({"device_name":"Anna's phone","app_name":"co.quillstream.sonavel","app_version":42,)"
    R"("supported_mimetypes":["audio/mpeg","audio/flac"],"supported_extensions":["mp3","flac"],)"
    R"("available_disk_space":123456789012})";
} // namespace

TEST(DeviceInfo, RoundTripsThroughItsExactJSON) {
    const auto info = decoded<DeviceInfo>(fullInfo);
    EXPECT_EQ(info.name, "Anna's phone");
    EXPECT_EQ(info.appName, "co.quillstream.sonavel");
    EXPECT_EQ(info.appVersion, 42);
    EXPECT_EQ(info.supportedMimetypes, (std::set<std::string>{"audio/flac", "audio/mpeg"}));
    EXPECT_EQ(info.supportedFileExtensions, (std::set<std::string>{"flac", "mp3"}));
    EXPECT_EQ(info.availableDiskSpace, 123456789012);
    // The arrays come back in set order, "audio/flac" before "audio/mpeg", not in the order they
    // were read.
    EXPECT_EQ(encoded(info), json::parse(R"({"device_name":"Anna's phone","app_name":"co.quillstream.sonavel",
        "app_version":42,"supported_mimetypes":["audio/flac","audio/mpeg"],"supported_extensions":["flac","mp3"],
        "available_disk_space":123456789012})"));
}

// Decoding base without the key and then encoding it adds "available_disk_space":-1, so a round
// trip does not leave that key as it found it.
TEST(DeviceInfo, DiskSpaceAbsentOrNullIsMinusOneAndMinusOneIsStillWritten) {
    const std::string base =
        R"({"device_name":"a","app_name":"b","app_version":1,"supported_mimetypes":[],"supported_extensions":[])";
    EXPECT_EQ(decoded<DeviceInfo>(base + "}").availableDiskSpace, -1);
    EXPECT_EQ(decoded<DeviceInfo>(base + R"(,"available_disk_space":null})").availableDiskSpace, -1);
    // Zero is a real value and stays 0, distinct from the -1 fallback.
    EXPECT_EQ(decoded<DeviceInfo>(base + R"(,"available_disk_space":0})").availableDiskSpace, 0);
    const auto out = encoded(decoded<DeviceInfo>(base + "}"));
    EXPECT_EQ(out.at("available_disk_space"), -1);
}

// The duplicate mimetype collapses to one set entry. "Device_Name" differs in case from
// "device_name", so it counts as an unknown member and does not overwrite the name.
TEST(DeviceInfo, RepeatedTextsCollapseAndUnknownMembersAreIgnored) {
    const auto info = decoded<DeviceInfo>(
        R"({"device_name":"a","app_name":"b","app_version":1,"supported_mimetypes":["audio/mpeg","audio/mpeg"],)"
        R"("supported_extensions":["mp3"],"extra":{"nested":[1,2]},"Device_Name":"ignored"})");
    EXPECT_EQ(info.supportedMimetypes.size(), 1u);
    EXPECT_EQ(info.name, "a");
}

TEST(DeviceInfo, DecodingFailures) {
    // Most rows start from head, which supplies the first two members, and append the rest.
    const std::string head = R"({"device_name":"a","app_name":"b",)";
    // The null app_name row leaves out every later member, yet it fails with valueNotFound at
    // app_name. So members are read in order and the first failure is the one reported.
    // 9223372036854775808 is 2^63, one past the largest signed 64-bit value, and like 1.5 it is
    // dataCorrupted. true is a typeMismatch and is not read as 1. Text that is not JSON is
    // dataCorrupted with an empty path.
    expectFailures<DeviceInfo>({
        {"no supported_extensions", head + R"("app_version":1,"supported_mimetypes":[]})", Kind::keyNotFound, ""},
        {"no device_name", R"({"app_name":"b","app_version":1,"supported_mimetypes":[],"supported_extensions":[]})",
         Kind::keyNotFound, ""},
        {"null app_name", R"({"device_name":"a","app_name":null})", Kind::valueNotFound, "app_name"},
        {"version as text", head + R"("app_version":"1","supported_mimetypes":[],"supported_extensions":[]})",
         Kind::typeMismatch, "app_version"},
        {"version with fraction", head + R"("app_version":1.5,"supported_mimetypes":[],"supported_extensions":[]})",
         Kind::dataCorrupted, "app_version"},
        {"version beyond 64 bits",
         head + R"("app_version":9223372036854775808,"supported_mimetypes":[],"supported_extensions":[]})",
         Kind::dataCorrupted, "app_version"},
        {"version as bool", head + R"("app_version":true,"supported_mimetypes":[],"supported_extensions":[]})",
         Kind::typeMismatch, "app_version"},
        {"mimetypes as object", head + R"("app_version":1,"supported_mimetypes":{},"supported_extensions":[]})",
         Kind::typeMismatch, "supported_mimetypes"},
        {"extension not a string",
         head + R"("app_version":1,"supported_mimetypes":[],"supported_extensions":["mp3",3]})", Kind::typeMismatch,
         "supported_extensions[1]"},
        {"disk space with fraction",
         head + R"("app_version":1,"supported_mimetypes":[],"supported_extensions":[],"available_disk_space":0.5})",
         Kind::dataCorrupted, "available_disk_space"},
        {"not JSON", "{device_name", Kind::dataCorrupted, ""},
        {"top level array", "[]", Kind::typeMismatch, ""},
    });
}

// Raw values must match exactly: a change of case or a trailing space gives nullopt.
TEST(TokenScope, TextsCasesAndExpansion) {
    EXPECT_EQ(rawValue(TokenScope::transfer), "transfer");
    EXPECT_EQ(rawValue(TokenScope::sync), "sync");
    EXPECT_EQ(rawValue(TokenScope::libraryRead), "library:read");
    EXPECT_EQ(rawValue(TokenScope::libraryReadWrite), "library:read,write");
    // allTokenScopes lists each scope once in a fixed order, so the loop below round-trips every
    // case.
    EXPECT_EQ(allTokenScopes(), (std::vector<TokenScope>{TokenScope::transfer, TokenScope::sync,
                                                         TokenScope::libraryRead, TokenScope::libraryReadWrite}));
    for (auto s : allTokenScopes()) EXPECT_EQ(tokenScopeFromRawValue(rawValue(s)), s);
    EXPECT_EQ(tokenScopeFromRawValue("Library:Read"), std::nullopt);
    EXPECT_EQ(tokenScopeFromRawValue("library:read "), std::nullopt);
    // expandedScopes returns the scope itself plus what it implies. Both transfer and
    // libraryReadWrite add libraryRead, while sync and libraryRead add nothing.
    EXPECT_EQ(expandedScopes(TokenScope::transfer), (std::set{TokenScope::transfer, TokenScope::libraryRead}));
    EXPECT_EQ(expandedScopes(TokenScope::libraryReadWrite),
              (std::set{TokenScope::libraryReadWrite, TokenScope::libraryRead}));
    EXPECT_EQ(expandedScopes(TokenScope::sync), (std::set{TokenScope::sync}));
    EXPECT_EQ(expandedScopes(TokenScope::libraryRead), (std::set{TokenScope::libraryRead}));
    EXPECT_TRUE(impliedScopes(TokenScope::sync).empty());
}

TEST(TokenRequest, RoundTripsThroughItsExactJSON) {
    const TokenRequest r{"Studio Mac", {TokenScope::transfer, TokenScope::sync}};
    const auto out = encoded(r);
    // Exactly two members are written. scopes is a set whose written order the test does not fix,
    // so the test sorts the list before comparing.
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at("device_name"), "Studio Mac");
    auto scopes = out.at("scopes").get<std::vector<std::string>>();
    std::sort(scopes.begin(), scopes.end());
    EXPECT_EQ(scopes, (std::vector<std::string>{"sync", "transfer"}));
    EXPECT_EQ(encoded(TokenRequest{"x", {}}).at("scopes"), json::array());

    const auto back = decoded<TokenRequest>(out.dump());
    EXPECT_EQ(back.deviceName, "Studio Mac");
    EXPECT_EQ(back.scopes, r.scopes);

    // The repeated scope text collapses into one set entry.
    const auto rw =
        decoded<TokenRequest>(R"({"device_name":"d","scopes":["library:read,write","library:read,write"]})");
    EXPECT_EQ(rw.scopes, (std::set{TokenScope::libraryReadWrite}));
}

TEST(TokenRequest, DecodingFailures) {
    // A scope text that does not parse, whether in another case or simply unknown, is
    // dataCorrupted at its index, and one bad entry fails the whole request.
    expectFailures<TokenRequest>({
        {"scope in other case", R"({"device_name":"d","scopes":["Library:read"]})", Kind::dataCorrupted, "scopes[0]",
         "TokenScope"},
        {"one unknown scope fails all", R"({"device_name":"d","scopes":["transfer","admin"]})", Kind::dataCorrupted,
         "scopes[1]"},
        {"scopes missing", R"({"device_name":"d"})", Kind::keyNotFound, ""},
        {"scope not a string", R"({"device_name":"d","scopes":[1]})", Kind::typeMismatch, "scopes[0]"},
        {"scopes null", R"({"device_name":"d","scopes":null})", Kind::valueNotFound, "scopes"},
    });
}

// Members other than "token" are ignored on read, and only "token" is written. "tokens" does not
// match, so the key is reported missing.
TEST(TokenResponse, ExtraMembersAreIgnoredAndTokenIsRequired) {
    EXPECT_EQ(decoded<TokenResponse>(R"({"token":"a.b.c","expires":5})").token, "a.b.c");
    EXPECT_EQ(encoded(TokenResponse{"a.b.c"}), json::parse(R"({"token":"a.b.c"})"));
    expectFailures<TokenResponse>({
        {"no token", R"({"tokens":"a.b.c"})", Kind::keyNotFound, ""},
        {"token a number", R"({"token":5})", Kind::typeMismatch, "token"},
    });
}
