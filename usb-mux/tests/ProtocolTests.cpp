/*
 * Checks the usbmuxd wire protocol code from both sides: requests are encoded and read back by
 * Python's plistlib and struct as an independent reader, and replies written by plistlib or by the
 * fixtures are fed to PacketDecoder and parseMessage. Header checks, message parsing and decoder
 * behaviour on split, junk and broken streams run as case tables. The last tests drive
 * USBMuxDeviceConnectionHandler through the Connect handshake, with the reply fed whole or cut at
 * every byte. Tests that encode requests set the process-wide ProgName and ClientVersionString
 * first and clear them afterwards, because encoding reads them each time.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "USBMuxFixtures.hpp"
#include "USBMux/Protocol.hpp"
#include "USBMux/USBMuxDeviceConnectionHandler.hpp"

using Foundation::Data;
using Foundation::PropertyList;
using namespace USBMux;
using namespace USBMux::USBMuxFixtures;

namespace {

// Sets the global identification strings that every encoded request carries, then resets them to
// empty in TearDown so later tests that skip this fixture see no leftover values.
class ClientIdentification : public ::testing::Test {
protected:
    void SetUp() override {
        setProgName("usb-connect");
        setClientVersionString("1");
    }
    void TearDown() override {
        setProgName("");
        setClientVersionString("");
    }
};

// Decodes a packet with Python's plistlib and struct, independently of our reader: prints the
// four header fields, then the payload as canonical JSON with the type of each value.
std::string decodeWithPython(const Data& bytes) {
    // The process ID in the name keeps test processes running at the same time from writing to one
    // temporary file.
    const auto path = std::filesystem::temp_directory_path() / ("usbmux-packet-" + std::to_string(::getpid()));
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The script asserts that the header's length field equals the file size and that the payload
    // is XML, so a wrong length or a binary payload makes it exit nonzero and fails the status
    // check. sort_keys gives a fixed key order for comparison.
    const std::string script = R"PY(
import json, plistlib, struct, sys
data = open(sys.argv[1], 'rb').read()
length, version, mtype, tag = struct.unpack('<IIII', data[:16])
assert length == len(data), (length, len(data))
payload = data[16:]
assert payload.startswith(b'<?xml'), payload[:20]
root = plistlib.loads(payload, fmt=plistlib.FMT_XML)
typed = {k: [type(v).__name__, v] for k, v in root.items()}
print(version, mtype, tag, json.dumps(typed, sort_keys=True))
)PY";
    int status = 0;
    std::string out = runPython(script, path.string(), &status);
    std::filesystem::remove(path);
    EXPECT_EQ(status, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Pulls packets until next() reports no complete packet or an error; an error also counts as a
// test failure, and the packets read so far are returned either way.
std::vector<Packet> drain(PacketDecoder& decoder) {
    std::vector<Packet> packets;
    for (;;) {
        auto next = decoder.next();
        EXPECT_TRUE(next.has_value());
        // next() yields an expected holding an optional packet: both an error and an empty
        // optional (more bytes needed) end the loop.
        if (!next || !*next) return packets;
        packets.push_back(std::move(**next));
    }
}

TEST_F(ClientIdentification, RequestsAsPythonPlistlibReadsThem) {
    struct Case {
        USBMuxRequest request;
        std::uint32_t tag;
        std::string expected;
    };
    // Each expected line is version, message type, tag, then the typed payload. Ports are sent
    // byte-swapped: port 1 (0x0001) goes out as 0x0100 = 256. Device ID 4294967295 checks that the
    // largest uint32 still comes out as an integer.
    const std::vector<Case> cases = {
        {ListenRequest{}, 0,
         R"(1 8 0 {"ClientVersionString": ["str", "1"], "MessageType": ["str", "Listen"], )"
         R"("ProgName": ["str", "usb-connect"]})"},
        {ConnectRequest{5, 12418}, 1,
         R"(1 8 1 {"ClientVersionString": ["str", "1"], "DeviceID": ["int", 5], "MessageType": ["str", "Connect"], )"
         R"("PortNumber": ["int", 33328], "ProgName": ["str", "usb-connect"]})"},
        {ConnectRequest{4294967295u, 1}, 7,
         R"(1 8 7 {"ClientVersionString": ["str", "1"], "DeviceID": ["int", 4294967295], )"
         R"("MessageType": ["str", "Connect"], "PortNumber": ["int", 256], "ProgName": ["str", "usb-connect"]})"},
        {ListDevicesRequest{}, 2,
         R"(1 8 2 {"ClientVersionString": ["str", "1"], "MessageType": ["str", "ListDevices"], )"
         R"("ProgName": ["str", "usb-connect"]})"},
    };
    for (const auto& c : cases) {
        auto bytes = encodeRequest(c.request, c.tag);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(decodeWithPython(*bytes), c.expected);
    }
}

TEST_F(ClientIdentification, ListenHeaderBytes) {
    auto bytes = encodeRequest(ListenRequest{}, 0);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GT(bytes->size(), 16u);
    // The length field counts the whole packet, header included, which the Python check length ==
    // len(data) also requires.
    const std::uint32_t length = static_cast<std::uint32_t>(bytes->size());
    const std::vector<std::uint8_t> header(bytes->begin(), bytes->begin() + 16);
    // Four little-endian uint32 fields: total length, version 1, message type 8 and tag 0.
    const std::vector<std::uint8_t> expected = {static_cast<std::uint8_t>(length),
                                                static_cast<std::uint8_t>(length >> 8),
                                                static_cast<std::uint8_t>(length >> 16),
                                                static_cast<std::uint8_t>(length >> 24),
                                                1,
                                                0,
                                                0,
                                                0,
                                                8,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0};
    EXPECT_EQ(header, expected);
}

// Runs without the fixture to show that the identification strings are read at each encoding and
// not captured once: the same request built before and after the setters carries different values.
TEST(Protocol, IdentificationIsReadAtEachEncoding) {
    setProgName("");
    setClientVersionString("");
    auto empty = requestDictionary(ListenRequest{});
    // With empty identification, ProgName is still present, holding an empty string.
    EXPECT_EQ(*PropertyList(empty)["ProgName"], PropertyList(""));
    setProgName("usb-connect");
    setClientVersionString("1");
    auto set = requestDictionary(ListenRequest{});
    EXPECT_EQ(*PropertyList(set)["ProgName"], PropertyList("usb-connect"));
    EXPECT_EQ(*PropertyList(set)["ClientVersionString"], PropertyList("1"));
    setProgName("");
    setClientVersionString("");
}

TEST(Protocol, PortBytesExchanged) {
    // 12418 is 0x3082, and its swapped bytes 0x8230 are 33328; static_assert also shows that
    // swapPortBytes is usable at compile time.
    static_assert(swapPortBytes(12418) == 33328);
    static_assert(swapPortBytes(0x0102) == 0x0201);
}

TEST(Protocol, HeaderChecks) {
    struct Case {
        std::uint32_t length, version, type;
        std::optional<PacketError::Kind> error;
    };
    // Version 0 (binary) and version 1 (plist) with type 8 are accepted, and any other version or
    // type is malformed. Lengths below 16 cannot hold the header and are malformed. Totals up to 1
    // MiB are accepted, and anything above, including 0xFFFFFFFF, is packetTooLarge.
    const std::vector<Case> cases = {
        {16, 1, 8, std::nullopt},
        {300, 0, 8, std::nullopt},
        {300, 2, 8, PacketError::Kind::malformedHeader},
        {300, 1, 7, PacketError::Kind::malformedHeader},
        {15, 1, 8, PacketError::Kind::malformedHeader},
        {0, 1, 8, PacketError::Kind::malformedHeader},
        {1024 * 1024, 1, 8, std::nullopt},
        {1024 * 1024 + 1, 1, 8, PacketError::Kind::packetTooLarge},
        {0xFFFFFFFF, 1, 8, PacketError::Kind::packetTooLarge},
    };
    for (const auto& c : cases) {
        Data bytes;
        // Builds the 16 header bytes little-endian, with tag 42 as the fourth field.
        for (std::uint32_t v : {c.length, c.version, c.type, 42u})
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        auto header = decodeHeader(std::span<const std::uint8_t, 16>(bytes.data(), 16));
        if (c.error) {
            ASSERT_FALSE(header.has_value()) << c.length << " " << c.version << " " << c.type;
            EXPECT_EQ(header.error().kind, *c.error);
            EXPECT_FALSE(header.error().message.empty());
        } else {
            ASSERT_TRUE(header.has_value()) << header.error().message;
            // payloadLength is the total minus the 16 header bytes: 300 gives 284, and 16 gives 0.
            EXPECT_EQ(header->payloadLength, c.length - 16);
            EXPECT_EQ(header->tag, 42u);
            EXPECT_EQ(header->version, c.version == 0 ? USBMuxHeader::Version::binary : USBMuxHeader::Version::plist);
        }
    }
}

TEST(Protocol, ParseReplies) {
    using D = PropertyList::Dictionary;
    const auto props = deviceProperties(7);
    struct Case {
        PropertyList root;
        std::optional<USBMuxMessage> expected;
    };
    // Result numbers must be integers within uint32: 4294967295 parses, while 4294967296, -1, a
    // string and a real are rejected. Attached needs a DeviceID and a dictionary Properties. A
    // DeviceList with no MessageType, or with a non-string one, reads as a device list, but
    // MessageType Paired rejects it. Every list entry needs DeviceID and dictionary Properties, or
    // the whole list is rejected. A root that is not a dictionary is rejected.
    const std::vector<Case> cases = {
        {D{{"MessageType", "Result"}, {"Number", 0}}, ResultMessage{0}},
        {D{{"MessageType", "Result"}, {"Number", 3}}, ResultMessage{3}},
        {D{{"MessageType", "Result"}, {"Number", std::int64_t{4294967295}}}, ResultMessage{4294967295u}},
        {D{{"MessageType", "Result"}, {"Number", std::int64_t{4294967296}}}, std::nullopt},
        {D{{"MessageType", "Result"}, {"Number", -1}}, std::nullopt},
        {D{{"MessageType", "Result"}, {"Number", "0"}}, std::nullopt},
        {D{{"MessageType", "Result"}, {"Number", 1.0}}, std::nullopt},
        {D{{"MessageType", "Result"}}, std::nullopt},
        {D{{"MessageType", "Attached"}, {"DeviceID", 7}, {"Properties", props}}, AttachedMessage{Device{7, props}}},
        {D{{"MessageType", "Attached"}, {"DeviceID", 7}}, std::nullopt},
        {D{{"MessageType", "Attached"}, {"DeviceID", 7}, {"Properties", "x"}}, std::nullopt},
        {D{{"MessageType", "Detached"}, {"DeviceID", 7}}, DetachedMessage{7}},
        {D{{"MessageType", "Detached"}}, std::nullopt},
        {D{{"MessageType", "Paired"}, {"DeviceID", 3}}, std::nullopt},
        {D{{"DeviceList", PropertyList::Array{}}}, DeviceListMessage{}},
        {D{{"MessageType", "Paired"}, {"DeviceList", PropertyList::Array{}}}, std::nullopt},
        {D{{"MessageType", 5}, {"DeviceList", PropertyList::Array{}}}, DeviceListMessage{}},
        {D{{"DeviceList",
            PropertyList::Array{D{{"DeviceID", 7}, {"Properties", props}}, D{{"DeviceID", 8}, {"Properties", D{}}}}}},
         DeviceListMessage{{Device{7, props}, Device{8, {}}}}},
        {D{{"DeviceList", PropertyList::Array{D{{"DeviceID", 7}, {"Properties", props}}, D{{"DeviceID", 8}}}}},
         std::nullopt},
        {D{{"DeviceList", PropertyList::Array{"x"}}}, std::nullopt},
        {D{}, std::nullopt},
        {PropertyList::Array{}, std::nullopt},
    };
    // The index identifies the failing row, since the PropertyList values in a case are long.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(parseMessage(cases[i].root), cases[i].expected) << "case " << i;
}

// Packets as Python's plistlib writes them (Apple's XML form), framed by struct.
TEST(Protocol, ReadsRepliesWrittenByPlistlib) {
    // The three packets are printed as hex so that the bytes come back as a text string.
    const std::string script = R"PY(
import plistlib, struct, sys
def packet(d, tag):
    p = plistlib.dumps(d, fmt=plistlib.FMT_XML)
    return struct.pack('<IIII', 16 + len(p), 1, 8, tag) + p
out = packet({'MessageType': 'Result', 'Number': 0}, 0)
out += packet({'MessageType': 'Attached', 'DeviceID': 12,
               'Properties': {'ConnectionType': 'USB', 'DeviceID': 12, 'SerialNumber': 'abc', 'LocationID': 0}}, 0)
out += packet({'MessageType': 'Detached', 'DeviceID': 12}, 0)
sys.stdout.write(out.hex())
)PY";
    int status = 0;
    const std::string hex = runPython(script, "", &status);
    ASSERT_EQ(status, 0);
    Data bytes;
    // Each pair of hex digits becomes one byte; the i + 1 bound drops an odd trailing digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    PacketDecoder decoder;
    decoder.feed(bytes);
    auto packets = drain(decoder);
    // All three packets come from a single feed, so the decoder must split back-to-back packets
    // itself.
    ASSERT_EQ(packets.size(), 3u);
    std::vector<USBMuxMessage> messages;
    for (auto& p : packets) {
        ASSERT_TRUE(p.root.has_value());
        auto m = parseMessage(*p.root);
        ASSERT_TRUE(m.has_value());
        messages.push_back(*m);
    }
    EXPECT_EQ(messages[0], USBMuxMessage(ResultMessage{0}));
    // plistlib writes keys sorted.
    const PropertyList::Dictionary props{
        {"ConnectionType", "USB"}, {"DeviceID", 12}, {"LocationID", 0}, {"SerialNumber", "abc"}};
    EXPECT_EQ(messages[1], USBMuxMessage(AttachedMessage{Device{12, props}}));
    EXPECT_EQ(messages[2], USBMuxMessage(DetachedMessage{12}));
}

// A burst cut at every possible place, in two feeds, gives the same packets.
TEST(PacketDecoder, MessageSplitAtEveryByte) {
    // Four packets back to back; cut 0 and cut stream.size() cover the cases where one of the two
    // feeds is empty.
    Data stream = resultPacket(0);
    stream.append(attachedPacket(1).span());
    stream.append(attachedPacket(2).span());
    stream.append(detachedPacket(1).span());
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        PacketDecoder decoder;
        // The first drain returns none, some or all four packets depending on the cut; the decoder
        // must keep the partial packet until the second feed completes it.
        decoder.feed(std::span<const std::uint8_t>(stream.data(), cut));
        auto packets = drain(decoder);
        decoder.feed(std::span<const std::uint8_t>(stream.data() + cut, stream.size() - cut));
        auto rest = drain(decoder);
        packets.insert(packets.end(), rest.begin(), rest.end());
        ASSERT_EQ(packets.size(), 4u) << "cut at " << cut;
        EXPECT_EQ(parseMessage(*packets[2].root), USBMuxMessage(AttachedMessage{Device{2, deviceProperties(2)}}));
        // No bytes may stay buffered once the last complete packet has been taken.
        EXPECT_EQ(decoder.bufferedByteCount(), 0u);
    }
    // And one byte at a time.
    PacketDecoder decoder;
    std::vector<Packet> packets;
    for (std::uint8_t byte : stream) {
        // Single-byte feeds split every header and payload at every point, and the decoder must
        // still reassemble exactly four packets.
        decoder.feed(std::span<const std::uint8_t>(&byte, 1));
        auto got = drain(decoder);
        packets.insert(packets.end(), got.begin(), got.end());
    }
    EXPECT_EQ(packets.size(), 4u);
}

TEST(PacketDecoder, PayloadThatIsNoDictionaryIsSkipped) {
    Data stream;
    // A header with no payload still counts as a packet, one with no root.
    writeHeader(stream, 0, 0); // empty payload
    stream.append(packet(PropertyList::Array{1, 2}).span());
    Data junk = Data::fromString("not a property list");
    writeHeader(stream, static_cast<std::uint32_t>(junk.size()), 0);
    stream.append(junk.span());
    // XML with a NUL byte inside a string.
    std::string withNul = Foundation::encodeXMLPropertyList(
                              PropertyList(PropertyList::Dictionary{{"MessageType", "Res@ult"}, {"Number", 0}}))
                              .value();
    // The marker character is replaced with NUL, and the test expects this packet to have no root.
    withNul[withNul.find('@')] = '\0';
    writeHeader(stream, static_cast<std::uint32_t>(withNul.size()), 0);
    stream.append(withNul);
    // A binary property list is read.
    Data binary = Foundation::encodeBinaryPropertyList(
                      PropertyList(PropertyList::Dictionary{{"MessageType", "Detached"}, {"DeviceID", 4}}))
                      .value();
    writeHeader(stream, static_cast<std::uint32_t>(binary.size()), 0);
    stream.append(binary.span());
    stream.append(resultPacket(0).span());
    PacketDecoder decoder;
    decoder.feed(stream);
    auto packets = drain(decoder);
    // The four unreadable payloads still yield packets with an empty root, so framing continues
    // past them and the last two packets decode.
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_FALSE(packets[0].root);
    EXPECT_FALSE(packets[1].root);
    EXPECT_FALSE(packets[2].root);
    EXPECT_FALSE(packets[3].root);
    ASSERT_TRUE(packets[4].root);
    EXPECT_EQ(parseMessage(*packets[4].root), USBMuxMessage(DetachedMessage{4}));
    ASSERT_TRUE(packets[5].root);
    EXPECT_EQ(parseMessage(*packets[5].root), USBMuxMessage(ResultMessage{0}));
}

TEST(PacketDecoder, BrokenHeaderEndsTheStream) {
    // Two headers the decoder must reject: a 2 MiB length, over the size limit, and version 2.
    for (const Data& bad : {[] {
                                Data d;
                                writeHeader(d, 2 * 1024 * 1024, 0);
                                return d;
                            }(),
                            [] {
                                Data d;
                                writeHeader(d, 10, 0, static_cast<USBMuxHeader::Version>(2));
                                return d;
                            }()}) {
        PacketDecoder decoder;
        Data stream = resultPacket(0);
        stream.append(bad.span());
        decoder.feed(stream);
        // The good Result before the bad header is still delivered; only the call that reaches the
        // bad header fails.
        auto first = decoder.next();
        ASSERT_TRUE(first.has_value() && first->has_value());
        auto second = decoder.next();
        ASSERT_FALSE(second.has_value());
        // Nothing fed afterwards revives it.
        decoder.feed(resultPacket(0).span());
        // After a header fails, the decoder stays failed: a valid packet fed later still gives an
        // error.
        EXPECT_FALSE(decoder.next().has_value());
    }
    // The bound is checked on the header alone, before any payload is held.
    PacketDecoder small(100);
    Data d;
    writeHeader(d, 200, 0);
    small.feed(d);
    auto r = small.next();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, PacketError::Kind::packetTooLarge);
}

TEST(TunnelHandshake, ConnectRequestCarriesTagOneAndSwappedPort) {
    // Device 3 and port 12418: the request must carry tag 1 and the swapped port 33328.
    USBMuxDeviceConnectionHandler handler(3, 12418);
    auto bytes = handler.connectRequest();
    ASSERT_TRUE(bytes.has_value());
    PacketDecoder decoder;
    decoder.feed(*bytes);
    auto packets = drain(decoder);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.tag, 1u);
    EXPECT_EQ(*(*packets[0].root)["MessageType"], PropertyList("Connect"));
    EXPECT_EQ(*(*packets[0].root)["DeviceID"], PropertyList(3));
    EXPECT_EQ(*(*packets[0].root)["PortNumber"], PropertyList(33328));
}

TEST(TunnelHandshake, Outcomes) {
    struct Case {
        Data input;
        bool succeeds;
        Data leftover;
        std::optional<Error> usbError;
    };
    // Device bytes that arrive in the same read as the Result must come back as leftover for the
    // tunnel and not be dropped.
    const Data phoneBytes = Data::fromString("\x00\x20noise handshake bytes");
    Data resultThenPhone = resultPacket(0, 1);
    resultThenPhone.append(phoneBytes.span());
    Data attachedFirst = attachedPacket(9);
    attachedFirst.append(packet(PropertyList::Dictionary{{"MessageType", "Paired"}}).span());
    attachedFirst.append(resultPacket(0, 1).span());
    // resultPacket(n, 1) carries Result number n. Result 0 succeeds, 3 maps to connectionRefused,
    // and other numbers such as 5 and 2 become Error::unknown with that number. In attachedFirst,
    // an Attached message and a Paired message come before the Result and must not end the
    // handshake.
    const std::vector<Case> cases = {
        {resultPacket(0, 1), true, {}, std::nullopt},
        {resultThenPhone, true, phoneBytes, std::nullopt},
        {attachedFirst, true, {}, std::nullopt},
        {resultPacket(3, 1), false, {}, Error::connectionRefused()},
        {resultPacket(5, 1), false, {}, Error::unknown(5)},
        {resultPacket(2, 1), false, {}, Error::unknown(2)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Whole, and cut at every byte.
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            USBMuxDeviceConnectionHandler handler(3, 12418);
            // The input is fed in two parts; when the first part already decides the outcome, the
            // handler never receives the second.
            auto first = handler.receive(std::span<const std::uint8_t>(c.input.data(), cut));
            auto outcome =
                first ? first
                      : handler.receive(std::span<const std::uint8_t>(c.input.data() + cut, c.input.size() - cut));
            // Nothing is decided before the Result has fully arrived.
            if (cut < c.input.size() - c.leftover.size()) {
                ASSERT_FALSE(first.has_value()) << "case " << i << " cut " << cut;
            }
            ASSERT_TRUE(outcome.has_value()) << "case " << i << " cut " << cut;
            ASSERT_EQ(outcome->has_value(), c.succeeds) << "case " << i << " cut " << cut;
            if (c.succeeds) {
                // Bytes after the reply are handed over whether they came with it or after it.
                Data leftover = **outcome;
                // When the first part decided the outcome, the bytes after the cut never reached
                // the handler, so they are appended here before comparing with the expected
                // leftover.
                if (first) leftover.append(std::span<const std::uint8_t>(c.input.data() + cut, c.input.size() - cut));
                EXPECT_EQ(leftover, c.leftover) << "case " << i << " cut " << cut;
            } else {
                ASSERT_NE(outcome->error().usb(), nullptr);
                EXPECT_EQ(*outcome->error().usb(), *c.usbError);
                // Both connectionRefused and unknown USB errors map to code 1 in the outer NSError
                // form.
                EXPECT_EQ(toNSError(outcome->error()).code, 1);
            }
        }
    }
}

TEST(TunnelHandshake, BrokenStreamAndClosedConnection) {
    USBMuxDeviceConnectionHandler handler(3, 12418);
    Data bad;
    // Version 9 is not a valid header version, so decoding fails and the handler reports an
    // internal PacketError, not a USB error.
    writeHeader(bad, 10, 0, static_cast<USBMuxHeader::Version>(9));
    auto outcome = handler.receive(bad);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    ASSERT_TRUE(outcome->error().isInternalError());
    EXPECT_TRUE(outcome->error().internal()->is<PacketError>());

    // A closed connection is an internal error, not a USB error, so toNSError gives code 0 where
    // the USB errors above gave 1.
    const auto closed = USBMuxDeviceConnectionHandler::connectionClosed();
    ASSERT_TRUE(closed.isInternalError());
    const auto ns = closed.internal()->nsError();
    EXPECT_EQ(ns.domain, "co.quillstream.usb-mux");
    EXPECT_EQ(ns.code, -1123);
    EXPECT_TRUE(ns.userInfo.empty());
    const auto outer = toNSError(closed);
    EXPECT_EQ(outer.domain, "USBMux.DeviceConnectionError");
    EXPECT_EQ(outer.code, 0);
}

} // namespace
