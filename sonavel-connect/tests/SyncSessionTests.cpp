/*
 * Checks the JSON decoding of sync-session messages against tables of good and bad inputs, the
 * encode-and-decode round trip of a begin response, and how bridge info is read from XML and
 * binary property lists and from in-memory dictionaries. Each JSON decode goes through the local
 * helper, and each failure is checked by its DecodingError kind, not by its message.
 */
#include <gtest/gtest.h>

#include "Foundation/JSON.hpp"
#include "SonavelConnect/SonavelConnectBridgeInfo.hpp"
#include "SonavelConnect/SyncSession.hpp"

using namespace SonavelConnect;
using Kind = Foundation::DecodingError::Kind;

namespace {
// A new JSONDecoder for each call. It returns the value, or the DecodingError whose kind the tests
// compare.
template <class T>
std::expected<T, Foundation::DecodingError> decode(std::string_view json) {
    return Foundation::JSONDecoder().decode<T>(json);
}
} // namespace

TEST(SyncSession, DecodingTable) {
    const char* item = R"({"type":"song","identifier":"s","title":"t","subtitle":""})";
    // An empty failure means the decode must succeed. Otherwise the decode must fail with exactly
    // that kind.
    struct Case {
        std::string json;
        std::optional<Kind> failure;
    };
    // The fourth case differs from the third only in letter case, and the fifth drops the
    // identifier's hyphens. Both keep every key, so they fail as dataCorrupted, not keyNotFound.
    const Case sessions[] = {
        {R"({"sessions":[]})", std::nullopt},
        {R"({})", Kind::keyNotFound},
        {R"({"sessions":[{"identifier":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","type":"interactive"}]})", std::nullopt},
        {R"({"sessions":[{"identifier":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","type":"Interactive"}]})",
         Kind::dataCorrupted},
        {R"({"sessions":[{"identifier":"0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D","type":"interactive"}]})",
         Kind::dataCorrupted},
    };
    // The kind is compared only when the decode failed and a failure was expected. A decode that
    // wrongly succeeds is reported once, by the check above.
    for (const auto& c : sessions) {
        auto r = decode<SyncSessionResponse>(c.json);
        EXPECT_EQ(r.has_value(), !c.failure) << c.json;
        if (!r && c.failure) {
            EXPECT_EQ(r.error().kind, *c.failure) << c.json;
        }
    }
    // An unknown item type gives dataCorrupted. A null subtitle gives valueNotFound: the key is
    // present but has no value, so a subtitle may be empty but not null.
    const Case items[] = {
        {item, std::nullopt},
        {R"({"type":"album","identifier":"s","title":"t","subtitle":""})", Kind::dataCorrupted},
        {R"({"type":"collection","identifier":"s","title":"t","subtitle":null})", Kind::valueNotFound},
    };
    for (const auto& c : items) {
        auto r = decode<SyncItem>(c.json);
        EXPECT_EQ(r.has_value(), !c.failure) << c.json;
        if (!r && c.failure) {
            EXPECT_EQ(r.error().kind, *c.failure) << c.json;
        }
    }
    // The wire name "collection" maps to albumCollection.
    EXPECT_EQ(decode<SyncItem>(R"({"type":"collection","identifier":"s","title":"t","subtitle":""})")->type,
              SyncItemType::albumCollection);
    // The camel-case key sessionId is not the one looked for, so the decode reports keyNotFound.
    auto begin = decode<BeginSyncRequest>(R"({"sessionId":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})");
    ASSERT_FALSE(begin);
    EXPECT_EQ(begin.error().kind, Kind::keyNotFound);
    // Here the keys are found, but the number 1 for is_user_cancelled is refused as typeMismatch
    // rather than read as true.
    auto complete =
        decode<CompleteSyncRequest>(R"({"session_id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","is_user_cancelled":1})");
    ASSERT_FALSE(complete);
    EXPECT_EQ(complete.error().kind, Kind::typeMismatch);
    // Without an items key, the session does not decode.
    auto noItems = decode<BeginSyncResponse>(
        R"({"session":{"identifier":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","type":"transfer_only"}})");
    EXPECT_FALSE(noItems);
}

TEST(SyncSession, RoundTripAndFreshIdentifiers) {
    // Two sessions built from equal arguments still get different identifiers.
    const SyncSessionDetails a(SyncSessionType::transferOnly, {{SyncItemType::playlist, "p", "P", "sub"}});
    const SyncSessionDetails b(SyncSessionType::transferOnly, {{SyncItemType::playlist, "p", "P", "sub"}});
    EXPECT_NE(a.identifier, b.identifier);
    auto json = Foundation::JSONEncoder().encodeToString(BeginSyncResponse{a});
    ASSERT_TRUE(json);
    auto back = decode<BeginSyncResponse>(*json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->session.identifier, a.identifier);
    EXPECT_EQ(back->session.type, SyncSessionType::transferOnly);
    ASSERT_EQ(back->session.items.size(), 1u);
    EXPECT_EQ(back->session.items[0].subtitle, "sub");
}

TEST(BridgeInfo, PropertyList) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>"
        "<key>other</key><integer>3</integer><key>socketPath</key><string>/run/user/1000/connect</string></dict></plist>";
    auto info = SonavelConnectBridgeInfo::decode(Foundation::Data::fromString(xml).span());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->socketPath(), "/run/user/1000/connect");

    auto binary = Foundation::encodeBinaryPropertyList(info->propertyList());
    ASSERT_TRUE(binary);
    EXPECT_EQ(SonavelConnectBridgeInfo::decode(binary->span())->socketPath(), "/run/user/1000/connect");

    // Dictionary cases: a missing socketPath gives keyNotFound, an integer gives typeMismatch, and
    // an empty string is accepted as an empty path.
    auto missing =
        SonavelConnectBridgeInfo::decode(Foundation::PropertyList(Foundation::PropertyList::Dictionary{{"x", "y"}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::keyNotFound);
    auto wrongType = SonavelConnectBridgeInfo::decode(
        Foundation::PropertyList(Foundation::PropertyList::Dictionary{{"socketPath", 1}}));
    EXPECT_EQ(wrongType.error().kind, Kind::typeMismatch);
    auto empty = SonavelConnectBridgeInfo::decode(
        Foundation::PropertyList(Foundation::PropertyList::Dictionary{{"socketPath", ""}}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->socketPath(), "");
    EXPECT_FALSE(SonavelConnectBridgeInfo::decode(Foundation::Data::fromString("not a plist").span()));
}
