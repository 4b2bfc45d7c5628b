/*
 * Tests the pairing wire messages end to end. encodeMessage writes a compact JSON envelope of
 * type, message and version. decodeMessage reads it back into a MessageContainer. Reading
 * tolerates member order, identifier case, unknown members and any integer version. Every
 * malformed input becomes a DecodingError whose kind and coding path are checked case by case.
 * Further tests show that the type string is checked before the body, that oversize input is
 * refused before parsing, and that PushToken equality and hashing depend on both strings and their
 * order.
 */
#include <gtest/gtest.h>

#include "DeviceDiscovery/PairingMessages.hpp"

using namespace DeviceDiscovery;
using Foundation::DecodingError;
using Kind = Foundation::DecodingError::Kind;

namespace {

// Fixed identifiers, so the expected JSON can be spelled out literally: computerId goes into
// requests and acks, phoneId into responses.
const auto computerId = *Foundation::UUID::fromString("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const auto phoneId = *Foundation::UUID::fromString("0F8FAD5B-D9CB-469F-A165-70867728950E");

// value() throws if encoding failed, so an encoding error aborts the test instead of comparing an
// empty text.
std::string text(const std::expected<Foundation::Data, Foundation::EncodingError>& d) { return d.value().toString(); }

// The exact strings pin the member order: type, message, version at the top, and the record's own
// field order inside message. Identifiers are written upper case, and the version is always 0 on
// write.
TEST(PairingMessages, ComputerWritesExactCompactJSONWithVersionZeroAndUpperCaseIdentity) {
    EXPECT_EQ(
        text(encodeMessage(PairingRequest_V0{computerId})),
        R"({"type":"co.quillstream.device-discovery.pairing-request","message":{"deviceIdentifier":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},"version":0})");
    EXPECT_EQ(
        text(encodeMessage(PairingCompleteAck_V0{"ack-1", computerId})),
        R"({"type":"co.quillstream.device-discovery.pairing-complete","message":{"ackValue":"ack-1","deviceIdentifier":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},"version":0})");
    EXPECT_EQ(
        text(encodeMessage(PairingResponse_V0{phoneId, {"u", "d"}, "a"})),
        R"({"type":"co.quillstream.device-discovery.pairing-response","message":{"deviceIdentifier":"0F8FAD5B-D9CB-469F-A165-70867728950E","pushToken":{"user":"u","device":"d"},"ackValue":"a"},"version":0})");
}

TEST(PairingMessages, EveryRecordReadsBackWhatItWrote) {
    auto r = decodeMessage<PairingRequest_V0>(encodeMessage(PairingRequest_V0{computerId}).value());
    ASSERT_TRUE(r);
    // The whole container is compared here, not only the message, so type and version must also
    // survive the round trip.
    EXPECT_EQ(*r, MessageContainer<PairingRequest_V0>::make({computerId}));
    auto a = decodeMessage<PairingCompleteAck_V0>(encodeMessage(PairingCompleteAck_V0{"x", computerId}).value());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->message, (PairingCompleteAck_V0{"x", computerId}));
    // For the ack only the message is compared, so the type is checked on its own.
    EXPECT_EQ(a->type, MessageType::pairingComplete);
}

// Each case must decode to the same record and keep its version as read. Zero, 7 and -3 are all
// accepted. So are reversed member order and a lower-case identifier, which still equals phoneId
// parsed from upper case. Unknown members are ignored at both levels, even one named like a real
// key.
TEST(PairingMessages, ResponsesAreReadLeniently) {
    struct Case {
        const char* name;
        std::string json;
        std::int64_t version;
    };
    const std::string body =
        R"("deviceIdentifier":"0F8FAD5B-D9CB-469F-A165-70867728950E","pushToken":{"user":"U","device":"D"},"ackValue":"A")";
    const Case cases[] = {
        {"plain",
         R"({"type":"co.quillstream.device-discovery.pairing-response","message":{)" + body + R"(},"version":0})", 0},
        {"version 7",
         R"({"type":"co.quillstream.device-discovery.pairing-response","message":{)" + body + R"(},"version":7})", 7},
        {"negative version",
         R"({"type":"co.quillstream.device-discovery.pairing-response","message":{)" + body + R"(},"version":-3})", -3},
        {"other order",
         R"({"version":1,"message":{"ackValue":"A","pushToken":{"device":"D","user":"U"},"deviceIdentifier":"0F8FAD5B-D9CB-469F-A165-70867728950E"},"type":"co.quillstream.device-discovery.pairing-response"})",
         1},
        {"lower-case identifier",
         R"({"type":"co.quillstream.device-discovery.pairing-response","message":{"deviceIdentifier":"0f8fad5b-d9cb-469f-a165-70867728950e","pushToken":{"user":"U","device":"D"},"ackValue":"A"},"version":0})",
         0},
        {"extra members",
         R"({"type":"co.quillstream.device-discovery.pairing-response","extra":[1,2],"message":{)" + body +
             R"(,"more":null,"pushTokenX":1},"version":0})",
         0},
    };
    for (const auto& c : cases) {
        auto r = decodeMessage<PairingResponse_V0>(Foundation::Data::fromString(c.json));
        // On failure the case name and the error description are printed, since a loop over cases
        // otherwise hides which one broke.
        ASSERT_TRUE(r) << c.name << ": " << r.error().description();
        EXPECT_EQ(r->version, c.version) << c.name;
        EXPECT_EQ(r->message, (PairingResponse_V0{phoneId, {"U", "D"}, "A"})) << c.name;
    }
}

// A missing key reports the path of the object that lacks it, not the key itself: a missing
// deviceIdentifier gives "message", and a missing top-level key gives "". A null gives
// valueNotFound and a wrong JSON type gives typeMismatch. Unknown or differently cased type
// strings give dataCorrupted, as does a fractional version.
TEST(PairingMessages, EveryDecodingFailure) {
    struct Case {
        const char* name;
        std::string json;
        Kind kind;
        // Dotted keys from the root, such as "message.pushToken.device"; the empty string means
        // the top level.
        std::string path; // coding path description
    };
    const std::string t = R"("type":"co.quillstream.device-discovery.pairing-response")";
    const std::string id = R"("deviceIdentifier":"0F8FAD5B-D9CB-469F-A165-70867728950E")";
    const std::string tok = R"("pushToken":{"user":"U","device":"D"})";
    const std::string ack = R"("ackValue":"A")";
    // Wraps a message body in the response type and version 0, so each case varies only the body.
    auto env = [&](const std::string& message) { return "{" + t + R"(,"message":)" + message + R"(,"version":0})"; };
    const Case cases[] = {
        {"not JSON", "not json", Kind::dataCorrupted, ""},
        {"empty", "", Kind::dataCorrupted, ""},
        {"truncated", "{" + t, Kind::dataCorrupted, ""},
        {"an array", "[]", Kind::typeMismatch, ""},
        {"a string", R"("x")", Kind::typeMismatch, ""},
        {"type missing", R"({"message":{},"version":0})", Kind::keyNotFound, ""},
        {"type null", R"({"type":null,"message":{},"version":0})", Kind::valueNotFound, "type"},
        {"type a number", R"({"type":1,"message":{},"version":0})", Kind::typeMismatch, "type"},
        {"type unknown", R"({"type":"co.quillstream.device-discovery.pairing","message":{},"version":0})",
         Kind::dataCorrupted, "type"},
        {"type upper case", R"({"type":"CO.QUILLSTREAM.DEVICE-DISCOVERY.PAIRING-RESPONSE","message":{},"version":0})",
         Kind::dataCorrupted, "type"},
        {"version missing", "{" + t + R"(,"message":{)" + id + "," + tok + "," + ack + "}}", Kind::keyNotFound, ""},
        {"version a string", "{" + t + R"(,"message":{)" + id + "," + tok + "," + ack + R"(},"version":"0"})",
         Kind::typeMismatch, "version"},
        {"version a fraction", "{" + t + R"(,"message":{)" + id + "," + tok + "," + ack + R"(},"version":1.5})",
         Kind::dataCorrupted, "version"},
        {"version a bool", "{" + t + R"(,"message":{)" + id + "," + tok + "," + ack + R"(},"version":false})",
         Kind::typeMismatch, "version"},
        {"message missing", "{" + t + R"(,"version":0})", Kind::keyNotFound, ""},
        {"message an array", env("[]"), Kind::typeMismatch, "message"},
        {"identifier missing", env("{" + tok + "," + ack + "}"), Kind::keyNotFound, "message"},
        {"identifier null", env(R"({"deviceIdentifier":null,)" + tok + "," + ack + "}"), Kind::valueNotFound,
         "message.deviceIdentifier"},
        {"identifier not a UUID", env(R"({"deviceIdentifier":"0F8FAD5B",)" + tok + "," + ack + "}"),
         Kind::dataCorrupted, "message.deviceIdentifier"},
        {"identifier without hyphens",
         env(R"({"deviceIdentifier":"0F8FAD5BD9CB469FA16570867728950E",)" + tok + "," + ack + "}"), Kind::dataCorrupted,
         "message.deviceIdentifier"},
        {"identifier a number", env(R"({"deviceIdentifier":5,)" + tok + "," + ack + "}"), Kind::typeMismatch,
         "message.deviceIdentifier"},
        {"token missing", env("{" + id + "," + ack + "}"), Kind::keyNotFound, "message"},
        {"token a string", env("{" + id + R"(,"pushToken":"x",)" + ack + "}"), Kind::typeMismatch, "message.pushToken"},
        {"token user missing", env("{" + id + R"(,"pushToken":{"device":"D"},)" + ack + "}"), Kind::keyNotFound,
         "message.pushToken"},
        {"token device null", env("{" + id + R"(,"pushToken":{"user":"U","device":null},)" + ack + "}"),
         Kind::valueNotFound, "message.pushToken.device"},
        {"ack missing", env("{" + id + "," + tok + "}"), Kind::keyNotFound, "message"},
        {"ack a number", env("{" + id + "," + tok + R"(,"ackValue":1})"), Kind::typeMismatch, "message.ackValue"},
    };
    for (const auto& c : cases) {
        auto r = decodeMessage<PairingResponse_V0>(Foundation::Data::fromString(c.json));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().description();
        EXPECT_EQ(Foundation::codingPathDescription(r.error().codingPath), c.path)
            << c.name << ": " << r.error().description();
    }
}

// The input has no version, yet the error is typeMismatch at "message" rather than keyNotFound. So
// a known but different type string ends decoding before version or body are read.
TEST(PairingMessages, AnotherMessageTypeIsATypeMismatchBeforeAnythingElseIsRead) {
    // A request's type over a body that would decode as a response, and no "version" at all.
    const std::string json =
        R"({"type":"co.quillstream.device-discovery.pairing-request","message":{"deviceIdentifier":"0F8FAD5B-D9CB-469F-A165-70867728950E","pushToken":{"user":"U","device":"D"},"ackValue":"A"}})";
    auto r = decodeMessage<PairingResponse_V0>(Foundation::Data::fromString(json));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::typeMismatch);
    // The error names the record type that was expected, not the one found in the data.
    EXPECT_EQ(r.error().type, "PairingResponse_V0");
    EXPECT_EQ(r.error().debugDescription, "Type mismatch");
    EXPECT_EQ(r.error().codingPath, Foundation::CodingPath{Foundation::CodingKey::key("message")});

    // The same refusal holds for a real encoded ack, not only a hand-written request.
    auto ack = decodeMessage<PairingResponse_V0>(encodeMessage(PairingCompleteAck_V0{"A", computerId}).value());
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error().debugDescription, "Type mismatch");
}

TEST(PairingMessages, OversizeDataIsRefusedBeforeParsing) {
    // The padding alone reaches the limit, so any record appended goes over it.
    const std::string pad(maximumPairingMessageSize, ' ');
    const auto good = encodeMessage(PairingResponse_V0{phoneId, {"u", "d"}, "a"}).value().toString();
    // Insignificant white space only: it would parse, but it is over the limit.
    auto r = decodeMessage<PairingResponse_V0>(Foundation::Data::fromString(pad + good));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::dataCorrupted);
    EXPECT_NE(r.error().debugDescription.find("exceeds the limit"), std::string::npos);
    // Here the padding is L − n spaces, making the input exactly L bytes, and it decodes: a
    // message of the limit's size is accepted.
    auto fits = decodeMessage<PairingResponse_V0>(Foundation::Data::fromString(pad.substr(good.size()) + good));
    EXPECT_TRUE(fits);
}

// Swapping user and device gives an unequal token with a different hash, so the two strings are
// not combined in an order-blind way.
TEST(PairingMessages, TokenPairsCompareAndHashByBothStrings) {
    EXPECT_EQ((PushToken{"a", "b"}), (PushToken{"a", "b"}));
    EXPECT_NE((PushToken{"a", "b"}), (PushToken{"b", "a"}));
    EXPECT_NE(std::hash<PushToken>{}({"a", "b"}), std::hash<PushToken>{}({"b", "a"}));
}

} // namespace
