/*
 * Encodes requests as a 16-byte header followed by an XML dictionary, and decodes the daemon's
 * stream back into typed replies. The client identification lives in two process-wide strings
 * behind one mutex, and requestDictionary reads them afresh on every encoding. PacketDecoder keeps
 * the bytes it is fed in one buffer with a read offset. Its next call checks a header with
 * decodeHeader, waits until the whole packet has arrived, moves the offset past it, and then tries
 * to parse the payload. parseMessage is a separate step that turns the parsed root into a reply,
 * and the first bad header is remembered for good.
 */
#include "USBMux/Protocol.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace USBMux {
namespace {

// Guards both identification strings, so a request built on one thread never sees a half-written
// value from another.
std::mutex identificationMutex;
// Never destroyed: connections on other threads may still identify themselves at exit.
std::string& progNameValue = *new std::string;
std::string& clientVersionValue = *new std::string;

// Writes the least significant byte first: 280 (0x118) becomes 18 01 00 00.
void putLittleEndian32(Foundation::Data& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The inverse of putLittleEndian32; each byte is widened before shifting, so the top byte is not
// shifted into the sign bit of int.
std::uint32_t getLittleEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Only integers that fit an unsigned 32-bit number count.
std::optional<std::uint32_t> uint32Value(const Foundation::PropertyList* value) {
    if (!value) return std::nullopt;
    const auto* i = value->integer();
    // A negative number, or one above 4294967295, counts as missing, and the caller then drops the
    // whole message.
    if (!i || *i < 0 || *i > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*i);
}

// An entry needs both a usable DeviceID and a Properties dictionary; a Properties of any other
// type rejects the entry.
std::optional<Device> deviceFrom(const Foundation::PropertyList& dictionary) {
    const auto id = uint32Value(dictionary["DeviceID"]);
    const auto* properties = dictionary["Properties"];
    if (!id || !properties || !properties->dictionary()) return std::nullopt;
    return Device{*id, *properties->dictionary()};
}

// XML text never holds a NUL byte, so an XML payload with one is malformed; it is refused here,
// before the parser sees it (libplist aborts on a NUL inside a string).
bool isParsablePayload(std::span<const std::uint8_t> payload) {
    // A payload starting with the binary property-list magic passes even with NUL bytes, because
    // binary encoding uses them freely.
    static constexpr std::string_view binaryMagic = "bplist";
    const bool binary =
        payload.size() >= binaryMagic.size() && std::equal(binaryMagic.begin(), binaryMagic.end(), payload.begin());
    return binary || std::find(payload.begin(), payload.end(), std::uint8_t{0}) == payload.end();
}

} // namespace

// Returns a copy taken under the lock, so the caller keeps a stable value even if setProgName runs
// right after.
std::string progName() {
    std::lock_guard lock(identificationMutex);
    return progNameValue;
}
void setProgName(std::string name) {
    std::lock_guard lock(identificationMutex);
    progNameValue = std::move(name);
}
std::string clientVersionString() {
    std::lock_guard lock(identificationMutex);
    return clientVersionValue;
}
void setClientVersionString(std::string version) {
    std::lock_guard lock(identificationMutex);
    clientVersionValue = std::move(version);
}

// Only the unknown kind carries its Result number in userInfo. For example, Result 5 gives code 0
// with "code" set to 5, while Result 3 gives code 1 and no number.
Foundation::NSError toNSError(const Error& error) {
    // No text of its own: the platform's generic description applies.
    Foundation::NSError e("USBMux.Error", error.kind == Error::Kind::unknown ? 0 : 1);
    if (error.kind == Error::Kind::unknown) e.userInfo["code"] = static_cast<std::int64_t>(error.code);
    return e;
}

// malformedHeader maps to code 0 and packetTooLarge to code 1, and the decoder's message becomes
// the description.
Foundation::NSError toNSError(const PacketError& error) {
    return Foundation::NSError("USBMux.PacketError", error.kind == PacketError::Kind::malformedHeader ? 0 : 1,
                               error.message);
}

Foundation::PropertyList::Dictionary requestDictionary(const USBMuxRequest& request) {
    struct Visitor {
        // Every request starts with MessageType, ProgName and ClientVersionString in that order;
        // the last two are read at each call, so they are empty until set.
        Foundation::PropertyList::Dictionary base(const char* type) const {
            return {{"MessageType", type}, {"ProgName", progName()}, {"ClientVersionString", clientVersionString()}};
        }
        Foundation::PropertyList::Dictionary operator()(const ConnectRequest& r) const {
            auto d = base("Connect");
            d.emplace_back("DeviceID", static_cast<std::int64_t>(r.deviceId));
            // Port 12418 (0x3082) is sent as 0x8230, which is 33328.
            d.emplace_back("PortNumber", static_cast<std::int64_t>(swapPortBytes(r.port)));
            return d;
        }
        Foundation::PropertyList::Dictionary operator()(const ListenRequest&) const { return base("Listen"); }
        Foundation::PropertyList::Dictionary operator()(const ListDevicesRequest&) const { return base("ListDevices"); }
    };
    return std::visit(Visitor{}, request);
}

void writeHeader(Foundation::Data& out, std::uint32_t payloadLength, std::uint32_t tag, USBMuxHeader::Version version) {
    // The length field counts the header too, so a 300-byte XML payload is written as 316.
    putLittleEndian32(out, payloadLength + static_cast<std::uint32_t>(headerSize));
    putLittleEndian32(out, static_cast<std::uint32_t>(version));
    putLittleEndian32(out, plistMessageType);
    putLittleEndian32(out, tag);
}

std::expected<Foundation::Data, Foundation::PropertyListError> encodeRequest(const USBMuxRequest& request,
                                                                             std::uint32_t tag) {
    auto xml = Foundation::encodeXMLPropertyList(Foundation::PropertyList(requestDictionary(request)));
    if (!xml) return std::unexpected(xml.error());
    // Refuses a request whose packet would exceed defaultMaxPacketSize, the decoder's default
    // limit; this also keeps the cast at the header write within 32 bits.
    if (xml->size() > defaultMaxPacketSize - headerSize)
        return std::unexpected(Foundation::PropertyListError{"request too large"});
    Foundation::Data out;
    out.reserve(headerSize + xml->size());
    writeHeader(out, static_cast<std::uint32_t>(xml->size()), tag);
    out.append(*xml);
    return out;
}

std::expected<USBMuxHeader, PacketError> decodeHeader(std::span<const std::uint8_t, headerSize> bytes,
                                                      std::size_t maxPacketSize) {
    const std::uint32_t length = getLittleEndian32(bytes.data());
    const std::uint32_t version = getLittleEndian32(bytes.data() + 4);
    const std::uint32_t type = getLittleEndian32(bytes.data() + 8);
    const std::uint32_t tag = getLittleEndian32(bytes.data() + 12);
    // The checks run in the order version, type, length, so a header that is wrong in several ways
    // reports only the first problem.
    if (version > 1)
        return std::unexpected(PacketError{PacketError::Kind::malformedHeader,
                                           "usbmux packet with unknown version " + std::to_string(version)});
    if (type != plistMessageType)
        return std::unexpected(PacketError{PacketError::Kind::malformedHeader,
                                           "usbmux packet with unknown message type " + std::to_string(type)});
    // A length below 16 would leave a negative payload; exactly 16 means an empty payload.
    if (length < headerSize)
        return std::unexpected(PacketError{PacketError::Kind::malformedHeader,
                                           "usbmux packet length " + std::to_string(length) + " is below 16"});
    if (length > maxPacketSize)
        return std::unexpected(PacketError{PacketError::Kind::packetTooLarge,
                                           "usbmux packet of " + std::to_string(length) +
                                               " bytes exceeds the limit of " + std::to_string(maxPacketSize)});
    // The returned payloadLength excludes the header: a length field of 316 gives 300.
    return USBMuxHeader{length - static_cast<std::uint32_t>(headerSize), static_cast<USBMuxHeader::Version>(version),
                        tag};
}

std::optional<USBMuxMessage> parseMessage(const Foundation::PropertyList& root) {
    if (!root.dictionary()) return std::nullopt;
    // A MessageType string picks the reply; an unknown type or a missing or out-of-range field
    // yields nothing rather than a partial message.
    if (const auto* type = root["MessageType"]; type && type->string()) {
        const std::string& t = *type->string();
        if (t == "Result") {
            const auto number = uint32Value(root["Number"]);
            if (!number) return std::nullopt;
            return ResultMessage{*number};
        }
        if (t == "Attached") {
            auto device = deviceFrom(root);
            if (!device) return std::nullopt;
            return AttachedMessage{std::move(*device)};
        }
        if (t == "Detached") {
            const auto id = uint32Value(root["DeviceID"]);
            if (!id) return std::nullopt;
            return DetachedMessage{*id};
        }
        return std::nullopt;
    }
    // Without a MessageType, a root holding a DeviceList array is the reply to ListDevices. One
    // bad entry discards the whole list, and an empty array gives an empty DeviceListMessage.
    const auto* list = root["DeviceList"];
    if (!list || !list->array()) return std::nullopt;
    DeviceListMessage message;
    for (const auto& entry : *list->array()) {
        if (!entry.dictionary()) return std::nullopt;
        auto device = deviceFrom(entry);
        if (!device) return std::nullopt;
        message.devices.push_back(std::move(*device));
    }
    return message;
}

void PacketDecoder::feed(std::span<const std::uint8_t> bytes) {
    // Once the stream has failed, new bytes are dropped, since next only returns the stored error.
    if (failure_ || bytes.empty()) return;
    // Drop what has been consumed before growing, so the buffer holds at most one packet and a read.
    if (offset_ > 0) {
        // Compacting happens only here, so next never moves bytes and only advances offset_.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    buffer_.append(bytes);
}

std::expected<std::optional<Packet>, PacketError> PacketDecoder::next() {
    if (failure_) return std::unexpected(*failure_);
    const std::size_t available = buffer_.size() - offset_;
    // With fewer than 16 bytes available, nothing is consumed and the caller waits for more.
    if (available < headerSize) return std::optional<Packet>{};
    const auto header =
        decodeHeader(std::span<const std::uint8_t, headerSize>(buffer_.data() + offset_, headerSize), maxPacketSize_);
    if (!header) {
        // The error is stored so that every later call to next returns it and feed ignores further
        // bytes; the offset stays at the bad header.
        failure_ = header.error();
        return std::unexpected(*failure_);
    }
    const std::size_t total = headerSize + header->payloadLength;
    // With 20 bytes buffered and a header announcing a 300-byte payload, total is 316, so nothing
    // is returned until 296 more bytes arrive.
    if (available < total) return std::optional<Packet>{};
    Packet packet{*header, std::nullopt};
    const std::span<const std::uint8_t> payload(buffer_.data() + offset_ + headerSize, header->payloadLength);
    // The offset moves before parsing, so a payload that fails to parse is still consumed and the
    // next header starts right after it.
    offset_ += total;
    // A payload that is not a dictionary is skipped; the framing stays intact.
    if (isParsablePayload(payload)) {
        // Only a dictionary root is kept; any other result leaves root empty, and the listener
        // then skips the packet.
        if (auto root = Foundation::decodePropertyList(payload, maxPacketSize_); root && root->dictionary())
            packet.root = std::move(*root);
    }
    return std::optional<Packet>(std::move(packet));
}

Foundation::Data PacketDecoder::takeBufferedBytes() {
    // Hands over only the unconsumed tail, such as the phone's first bytes after a successful
    // Connect, and leaves the decoder empty at offset zero.
    Foundation::Data rest(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), buffer_.end());
    buffer_.clear();
    offset_ = 0;
    return rest;
}

} // namespace USBMux
