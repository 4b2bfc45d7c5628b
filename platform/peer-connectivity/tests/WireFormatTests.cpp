// The bytes two processes exchange: frames and the control messages inside them.

#include <gtest/gtest.h>

#include "ControlMessages.hpp"
#include "FrameCodec.hpp"

using namespace PeerConnectivity;
using namespace PeerConnectivity::detail;

namespace {

// A fixed identity in canonical form; the decode tests compare their results against it.
const std::string phoneIdentity = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// Builds a byte string from integers so headers can be written byte by byte; each value is
// narrowed to char, so 0x10 and 0xff keep their low eight bits.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Wraps JSON text as a frame of the given kind without going through encodeControl, so the decode
// tests can feed hand-made or malformed payloads.
Frame frameOf(FrameKind kind, const std::string& json) {
    return {static_cast<std::uint8_t>(kind), Foundation::Data::fromString(json)};
}

// The four-byte big-endian length counts the kind byte plus the payload. "hi" gives 1 + 2 = 3,
// followed by kind 7 for data, and an empty browse frame is length 1 followed by kind 1.
TEST(FrameCodec, FramesAreLengthKindAndPayload) {
    EXPECT_EQ(encodeFrame(FrameKind::data, Foundation::Data::fromString("hi").span()),
              bytes({0, 0, 0, 3, 7, 'h', 'i'}));
    EXPECT_EQ(encodeFrame(FrameKind::browse, {}), bytes({0, 0, 0, 1, 1}));
    // A payload of maximumMessageSize bytes gives the length 0x00100001, the payload plus one kind
    // byte, so this also pins maximumMessageSize at 1048576.
    const Foundation::Data big(Session::maximumMessageSize, 'x');
    EXPECT_EQ(encodeFrame(FrameKind::data, big.span()).substr(0, 5), bytes({0, 0x10, 0, 1, 7}));
}

TEST(FrameCodec, DecoderKeepsBoundariesWhateverTheReadsLookLike) {
    const std::string stream = encodeFrame(FrameKind::ready, {}) +
                               encodeFrame(FrameKind::data, Foundation::Data::fromString("one").span()) +
                               encodeFrame(FrameKind::data, {});
    // Feeding the same three frames in chunks of 1, 2 and 5 bytes, and then all at once, must give
    // the same frames. This matters because a header, kind or payload may be split across appends.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, stream.size()}) {
        SCOPED_TRACE(chunk);
        FrameDecoder decoder;
        std::vector<Frame> frames;
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            decoder.append(std::span<const char>(stream.data() + i, std::min(chunk, stream.size() - i)));
            // next() is drained after every append. A false outer value means a broken stream,
            // which must not happen here; an empty inner value means the decoder needs more bytes.
            for (;;) {
                auto next = decoder.next();
                ASSERT_TRUE(next);
                if (!*next) break;
                frames.push_back(std::move(**next));
            }
        }
        ASSERT_EQ(frames.size(), 3u);
        // Kind 6 is ready and 7 is data; the empty data frame still counts as a frame.
        EXPECT_EQ(frames[0].kind, 6);
        EXPECT_TRUE(frames[0].payload.empty());
        EXPECT_EQ(frames[1].kind, 7);
        EXPECT_EQ(frames[1].payload.toString(), "one");
        EXPECT_TRUE(frames[2].payload.empty());
        // Nothing may stay buffered once every frame has been taken.
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

TEST(FrameCodec, LengthsOfZeroOrOverTheLimitBreakTheStream) {
    // The limit is one kind byte plus the largest payload. Only a header is appended, so a length
    // in range leaves next() waiting. A length of 0 (no room for the kind byte) or any length past
    // the limit breaks the stream at once, before any payload arrives.
    const std::size_t limit = Session::maximumMessageSize + 1;
    struct Case {
        std::size_t length;
        bool broken;
    };
    for (auto c : {Case{0, true}, Case{1, false}, Case{limit, false}, Case{limit + 1, true}, Case{0xffffffff, true}}) {
        SCOPED_TRACE(c.length);
        FrameDecoder decoder;
        // Splits the length into four big-endian bytes, most significant first.
        const auto header = bytes({static_cast<int>(c.length >> 24 & 0xff), static_cast<int>(c.length >> 16 & 0xff),
                                   static_cast<int>(c.length >> 8 & 0xff), static_cast<int>(c.length & 0xff)});
        decoder.append(header);
        auto next = decoder.next();
        EXPECT_EQ(!next, c.broken);
        if (next) {
            EXPECT_FALSE(*next); // waits for the rest
        }
    }
}

TEST(ControlMessages, EncodeToTheJsonTheOtherProcessReads) {
    // discoveryInfo is written with its keys in sorted order, "a" before "k", whatever order they
    // were given in. Context bytes are written as base64 text, and a missing context leaves that
    // member out.
    EXPECT_EQ(encodeControl(AnnouncedPeer{phoneIdentity, "Phone", {{"k", "v"}, {"a", "b"}}}).toString(),
              R"({"identity":")" + phoneIdentity + R"(","displayName":"Phone","discoveryInfo":{"a":"b","k":"v"}})");
    EXPECT_EQ(encodeControl(InvitePayload{phoneIdentity, "Mac", Foundation::Data::fromString("ctx")}).toString(),
              R"({"identity":")" + phoneIdentity + R"(","displayName":"Mac","context":"Y3R4"})");
    EXPECT_EQ(encodeControl(InvitePayload{phoneIdentity, "Mac", std::nullopt}).toString(),
              R"({"identity":")" + phoneIdentity + R"(","displayName":"Mac"})");
}

TEST(ControlMessages, DecodeWhatEncodingGaveAndCanonicaliseTheIdentity) {
    const InvitePayload invite{phoneIdentity, "Mac", Foundation::Data::fromString("ctx")};
    // Round-trips an invite through encodeControl and back through decodeControl with the invite
    // kind.
    auto decoded = decodeControl<InvitePayload>({static_cast<std::uint8_t>(FrameKind::invite), encodeControl(invite)});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->identity, phoneIdentity);
    EXPECT_EQ(decoded->displayName, "Mac");
    EXPECT_EQ(decoded->context, Foundation::Data::fromString("ctx"));

    // An identity sent in lower case is decoded to the upper-case form held in phoneIdentity.
    auto lower = decodeControl<AnnouncedPeer>(
        frameOf(FrameKind::advertise,
                R"({"identity":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","displayName":"P","discoveryInfo":{}})"));
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->identity, phoneIdentity);
    // An explicit JSON null for context decodes the same as an absent one.
    auto nullContext = decodeControl<InvitePayload>(
        frameOf(FrameKind::invite, R"({"identity":")" + phoneIdentity + R"(","displayName":"Mac","context":null})"));
    ASSERT_TRUE(nullContext);
    EXPECT_EQ(nullContext->context, std::nullopt);
}

TEST(ControlMessages, RefuseWhatIsNotAWellFormedMessageOfTheFramesKind) {
    const std::string id = R"("identity":")" + phoneIdentity + R"(")";
    struct Case {
        const char* name;
        Frame frame;
    };
    // Each frame breaks one rule: the frame's kind, the identity format, a name length of 1 to
    // 255, a required member, the type of a discoveryInfo value, JSON syntax, or the
    // maximumControlPayload size, which the discoveryInfo value alone reaches.
    const Case announcements[] = {
        {"wrong kind", frameOf(FrameKind::invite, "{" + id + R"(,"displayName":"P","discoveryInfo":{}})")},
        {"not an identity",
         frameOf(FrameKind::advertise, R"({"identity":"nope","displayName":"P","discoveryInfo":{}})")},
        {"empty name", frameOf(FrameKind::advertise, "{" + id + R"(,"displayName":"","discoveryInfo":{}})")},
        {"long name", frameOf(FrameKind::advertise,
                              "{" + id + R"(,"displayName":")" + std::string(256, 'n') + R"(","discoveryInfo":{}})")},
        {"missing member", frameOf(FrameKind::advertise, "{" + id + R"(,"displayName":"P"})")},
        {"wrong type", frameOf(FrameKind::advertise, "{" + id + R"(,"displayName":"P","discoveryInfo":{"k":1}})")},
        {"not JSON", frameOf(FrameKind::advertise, "{")},
        {"too large", frameOf(FrameKind::advertise, "{" + id + R"(,"displayName":"P","discoveryInfo":{"k":")" +
                                                        std::string(maximumControlPayload, 'v') + R"("}})")},
    };
    for (const auto& c : announcements) EXPECT_FALSE(decodeControl<AnnouncedPeer>(c.frame)) << c.name;
    // 255 characters is the longest name accepted; 256 was refused above.
    EXPECT_TRUE(decodeControl<AnnouncedPeer>(frameOf(
        FrameKind::advertise, "{" + id + R"(,"displayName":")" + std::string(255, 'n') + R"(","discoveryInfo":{}})")));
    // A context that is not valid base64 makes the whole invite refused.
    EXPECT_FALSE(
        decodeControl<InvitePayload>(frameOf(FrameKind::invite, "{" + id + R"(,"displayName":"M","context":"%%"})")));
}

// A peer's name is one line of text once it is read: the paired-device store, the list of
// paired phones and every log line describing the peer see it so.
TEST(ControlMessages, ANameIsReadAsOneLineWithoutControlsOrOverrides) {
    const std::string id = R"("identity":")" + phoneIdentity + R"(")";
    struct Case {
        const char* name;
        std::string json;    // the displayName member as sent
        std::string decoded; // empty: refused
    };
    // The cases show that an inner line break becomes a space and trailing breaks vanish. Other
    // control characters, and bidirectional overrides and isolates, are removed outright.
    const Case cases[] = {
        {"plain", R"("Anna's Phone")", "Anna's Phone"},
        {"line breaks", R"("Anna's\nPhone\r\n")", "Anna's Phone"},
        {"a forged log line", R"("P\n2026-01-01 paired with evil")", "P 2026-01-01 paired with evil"},
        {"controls", R"("\u0007Ph\u001bone\u007f")", "Phone"},
        {"bidi override", R"("Phone\u202egpj.exe")", "Phonegpj.exe"},
        {"bidi isolate", R"("\u2066Phone\u2069")", "Phone"},
        {"nothing but controls", R"("\n\t\u202e")", ""},
    };
    // Each name is sent both as an announcement and as an invite, and both decoders must clean it
    // or refuse it the same way.
    for (const auto& c : cases) {
        const auto announced = decodeControl<AnnouncedPeer>(
            frameOf(FrameKind::advertise, "{" + id + R"(,"displayName":)" + c.json + R"(,"discoveryInfo":{}})"));
        const auto invite =
            decodeControl<InvitePayload>(frameOf(FrameKind::invite, "{" + id + R"(,"displayName":)" + c.json + "}"));
        // A name that is empty after cleaning is refused, just like an empty name sent as such.
        if (c.decoded.empty()) {
            EXPECT_FALSE(announced) << c.name;
            EXPECT_FALSE(invite) << c.name;
            continue;
        }
        ASSERT_TRUE(announced) << c.name;
        ASSERT_TRUE(invite) << c.name;
        EXPECT_EQ(announced->displayName, c.decoded) << c.name;
        EXPECT_EQ(invite->displayName, c.decoded) << c.name;
    }
}

} // namespace
