#pragma once
// The USB multiplexing daemon's wire format: a 16-byte little-endian header followed by an
// XML property list. Pure encoding and decoding, no I/O.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Foundation/Data.hpp"
#include "Foundation/NSError.hpp"
#include "Foundation/PropertyList.hpp"

namespace USBMux {

// Where the daemon listens unless told otherwise.
inline constexpr std::string_view defaultSocketPath = "/var/run/usbmuxd";

// The phone app's port, as the USB device client connects to it.
inline constexpr std::uint16_t defaultDevicePort = 12418;

// Client identification sent with every request. Empty until set; the launch code sets them
// to "usb-connect" and "1" before any request is made. Read afresh by every encoding.
std::string progName();
void setProgName(std::string name);
std::string clientVersionString();
void setClientVersionString(std::string version);

inline constexpr std::size_t headerSize = 16;
// Packets larger than this are refused: the daemon's replies are a few kilobytes at most.
inline constexpr std::size_t defaultMaxPacketSize = 1024 * 1024;
// The only message type this client speaks: property-list messages.
inline constexpr std::uint32_t plistMessageType = 8;

struct USBMuxHeader {
    enum class Version : std::uint32_t { binary = 0, plist = 1 };
    std::uint32_t payloadLength = 0;
    Version version = Version::plist;
    std::uint32_t tag = 0;
    bool operator==(const USBMuxHeader&) const = default;
};

// An attached phone as the daemon reports it.
struct Device {
    std::uint32_t id = 0;
    // The reply's "Properties" as received; never looked into.
    Foundation::PropertyList::Dictionary properties;
    bool operator==(const Device&) const = default;
};

// The daemon's answer to a Connect other than success.
struct Error {
    enum class Kind { unknown, connectionRefused };
    Kind kind = Kind::unknown;
    std::uint32_t code = 0; // the Result number (3 for connectionRefused)

    static Error unknown(std::uint32_t code) { return {Kind::unknown, code}; }
    static Error connectionRefused() { return {Kind::connectionRefused, 3}; }
    // 3 is "connection refused"; every other non-zero number is kept as it is.
    static Error fromResult(std::uint32_t number) { return number == 3 ? connectionRefused() : unknown(number); }
    bool operator==(const Error&) const = default;
};
Foundation::NSError toNSError(const Error& error);

// A stream from the daemon that cannot be framed any further.
struct PacketError {
    enum class Kind { malformedHeader, packetTooLarge };
    Kind kind = Kind::malformedHeader;
    std::string message;
    bool operator==(const PacketError&) const = default;
};
Foundation::NSError toNSError(const PacketError& error);

// Requests, in their case order.
struct ConnectRequest {
    std::uint32_t deviceId = 0;
    std::uint16_t port = 0; // host order; sent with its two bytes exchanged
    bool operator==(const ConnectRequest&) const = default;
};
struct ListenRequest {
    bool operator==(const ListenRequest&) const = default;
};
struct ListDevicesRequest {
    bool operator==(const ListDevicesRequest&) const = default;
};
using USBMuxRequest = std::variant<ConnectRequest, ListenRequest, ListDevicesRequest>;

// Replies, in their case order.
struct ResultMessage {
    std::uint32_t number = 0;
    bool operator==(const ResultMessage&) const = default;
};
struct AttachedMessage {
    Device device;
    bool operator==(const AttachedMessage&) const = default;
};
struct DetachedMessage {
    std::uint32_t deviceId = 0;
    bool operator==(const DetachedMessage&) const = default;
};
struct DeviceListMessage {
    std::vector<Device> devices;
    bool operator==(const DeviceListMessage&) const = default;
};
using USBMuxMessage = std::variant<ResultMessage, AttachedMessage, DetachedMessage, DeviceListMessage>;

// The port as the daemon wants it: network byte order read back as a little-endian number.
constexpr std::uint16_t swapPortBytes(std::uint16_t port) {
    return static_cast<std::uint16_t>((port >> 8) | (port << 8));
}

// The request's root dictionary, with the current client identification.
Foundation::PropertyList::Dictionary requestDictionary(const USBMuxRequest& request);

// Header (version 1, type 8, the given tag) plus the XML payload.
std::expected<Foundation::Data, Foundation::PropertyListError> encodeRequest(const USBMuxRequest& request,
                                                                             std::uint32_t tag);

// The 16 header bytes for a payload of the given length.
void writeHeader(Foundation::Data& out, std::uint32_t payloadLength, std::uint32_t tag,
                 USBMuxHeader::Version version = USBMuxHeader::Version::plist);

// Checks and decodes 16 header bytes: version 0 or 1, message type 8, length at least 16 and at
// most maxPacketSize.
std::expected<USBMuxHeader, PacketError> decodeHeader(std::span<const std::uint8_t, headerSize> bytes,
                                                      std::size_t maxPacketSize = defaultMaxPacketSize);

// Turns a root dictionary into a reply; nothing for a reply of no known form.
std::optional<USBMuxMessage> parseMessage(const Foundation::PropertyList& root);

struct Packet {
    USBMuxHeader header;
    // The payload's root when it is a property-list dictionary; absent for any other payload.
    std::optional<Foundation::PropertyList> root;
};

// Frames packets out of a byte stream that may be cut anywhere. Bytes are kept across feeds
// until a whole packet is there; a header that cannot be right stops the stream for good.
class PacketDecoder {
public:
    explicit PacketDecoder(std::size_t maxPacketSize = defaultMaxPacketSize) : maxPacketSize_(maxPacketSize) {}

    void feed(std::span<const std::uint8_t> bytes);

    // The next whole packet, nothing while more bytes are needed, or the error that ended the
    // stream (returned again on every later call).
    std::expected<std::optional<Packet>, PacketError> next();

    // Bytes fed but not yet framed, handed over and forgotten (what follows the last packet).
    Foundation::Data takeBufferedBytes();
    std::size_t bufferedByteCount() const { return buffer_.size() - offset_; }

private:
    std::size_t maxPacketSize_;
    Foundation::Data buffer_;
    std::size_t offset_ = 0;
    std::optional<PacketError> failure_;
};

} // namespace USBMux
