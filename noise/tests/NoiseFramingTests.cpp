// The frame codec: decode and encode tables.

#include <gtest/gtest.h>

#include "NoiseChannel/NoiseSocketFraming.hpp"
#include "NoiseFixtures.hpp"

using Foundation::Data;
using Noise::NoiseFixtures::hex;
using NoiseChannel::NoiseSocketFrame;
using NoiseChannel::NoiseSocketFraming;
using NoiseChannel::NoiseSocketFramingError;

// Each case gives the input bytes and then either the decoded frame, an error, or neither when the
// input is incomplete, plus how many bytes were consumed.
TEST(NoiseSocketFraming, DecodeTable) {
    struct Case {
        const char* input;
        std::optional<NoiseSocketFrame> frame; // with error: no frame
        std::optional<NoiseSocketFramingError> error;
        std::size_t consumed;
    };
    // The table shows the layout: one id byte (01 handshake, 02 transport, ff version), a two-byte
    // big-endian length, then the payload. Unknown ids and incomplete frames consume nothing. A
    // version payload shorter than three bytes is an error, yet that frame is still consumed. A
    // version payload longer than three bytes is accepted whole.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt, 0},
        {"03", std::nullopt, NoiseSocketFramingError::unknownFrameId, 0},
        {"00 00 00", std::nullopt, NoiseSocketFramingError::unknownFrameId, 0},
        {"01", std::nullopt, std::nullopt, 0},
        {"01 00", std::nullopt, std::nullopt, 0},
        {"01 00 02 aa", std::nullopt, std::nullopt, 0},
        {"01 00 02 aa bb", NoiseSocketFrame::handshake(hex("aabb")), std::nullopt, 5},
        {"01 00 02 aa bb 02 00 00", NoiseSocketFrame::handshake(hex("aabb")), std::nullopt, 5},
        {"02 00 00", NoiseSocketFrame::transport({}), std::nullopt, 3},
        {"02 00 01 7f", NoiseSocketFrame::transport(hex("7f")), std::nullopt, 4},
        {"ff 00 03 00 01 00", NoiseSocketFrame::frameVersion(0, 1, 0), std::nullopt, 6},
        {"ff 00 04 01 02 03 04", NoiseSocketFrame::frameVersion(1, 2, 3), std::nullopt, 7},
        {"ff 00 02 00 01", std::nullopt, NoiseSocketFramingError::invalidVersionInfo, 5},
        {"ff 00 00", std::nullopt, NoiseSocketFramingError::invalidVersionInfo, 3},
        {"ff 00 03 00 01", std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Set to 99 so the test can see that decode writes consumed on every path, errors
        // included.
        std::size_t consumed = 99;
        auto r = NoiseSocketFraming::decode(hex(c.input), consumed);
        EXPECT_EQ(consumed, c.consumed);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r.has_value());
            // Compares optionals, so an incomplete input must yield an empty optional rather than
            // a frame.
            EXPECT_EQ(*r, c.frame);
        }
    }
}

TEST(NoiseSocketFraming, DecodesFullSixteenBitLength) {
    // A length of ff ff is 65535, the 16-bit maximum; with the 3-byte header, the frame consumes
    // 65538 bytes.
    Data wire = hex("02 ff ff");
    wire.append(Noise::NoiseFixtures::bytes(65535));
    std::size_t consumed = 0;
    auto r = NoiseSocketFraming::decode(wire, consumed);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->payload.size(), 65535u);
    EXPECT_EQ(consumed, 65538u);
}

TEST(NoiseSocketFraming, EncodeTable) {
    struct Case {
        NoiseSocketFrame frame;
        std::string expectedPrefix; // hex of the first bytes
        std::size_t length;
    };
    const Case cases[] = {
        {NoiseSocketFrame::frameVersion(0, 1, 0), "ff0003000100", 6},
        {NoiseSocketFrame::frameVersion(9, 8, 7), "ff0003090807", 6},
        {NoiseSocketFrame::handshake({}), "010000", 3},
        {NoiseSocketFrame::transport({}), "020000", 3},
        {NoiseSocketFrame::handshake(hex("0102")), "0100020102", 5},
        {NoiseSocketFrame::transport(Data(32767, 0xAB)), "027fffabab", 32770},
        {NoiseSocketFrame::transport(Data(256, 0x01)), "0201000101", 259},
    };
    for (const auto& c : cases) {
        // The leading 0xee shows that encode appends rather than overwrites, hence the +1 on the
        // length and the offset of 1 below.
        Data out = hex("ee"); // encoding appends
        ASSERT_TRUE(NoiseSocketFraming::encode(c.frame, out).has_value());
        EXPECT_EQ(out.size(), c.length + 1);
        EXPECT_EQ(Data(out.begin() + 1, out.begin() + 1 + static_cast<long>(c.expectedPrefix.size() / 2)).hexString(),
                  c.expectedPrefix);
    }
    // 32768 payload bytes overflow a transport frame, and 65535 overflow a handshake frame; on
    // failure nothing is appended.
    for (auto frame : {NoiseSocketFrame::transport(Data(32768)), NoiseSocketFrame::handshake(Data(65535))}) {
        Data out;
        auto r = NoiseSocketFraming::encode(frame, out);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), NoiseSocketFramingError::dataSizeOverflow);
        EXPECT_TRUE(out.empty());
    }
}

TEST(NoiseSocketFraming, RoundTripAndErrorCodes) {
    // Each frame must decode back to itself and consume exactly its own encoding.
    for (auto frame :
         {NoiseSocketFrame::handshake(Noise::NoiseFixtures::bytes(96)),
          NoiseSocketFrame::transport(Noise::NoiseFixtures::bytes(1000)), NoiseSocketFrame::frameVersion(0, 1, 0)}) {
        Data out;
        ASSERT_TRUE(NoiseSocketFraming::encode(frame, out).has_value());
        std::size_t consumed = 0;
        auto back = NoiseSocketFraming::decode(out, consumed);
        ASSERT_TRUE(back && *back);
        EXPECT_EQ(**back, frame);
        EXPECT_EQ(consumed, out.size());
    }
    // Pins each framing error's integer code and its case-name description.
    EXPECT_EQ(toNSError(NoiseSocketFramingError::invalidVersionInfo).code, 6);
    EXPECT_EQ(toNSError(NoiseSocketFramingError::missingFrameIdData).code, 0);
    EXPECT_EQ(toNSError(NoiseSocketFramingError::dataSizeOverflow).localizedDescription(), "dataSizeOverflow");
}
