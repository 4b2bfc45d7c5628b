/*
 * Encodes and decodes the channel's frames, each a type byte, a big-endian 16-bit length and that
 * many payload bytes. Type 0x01 carries handshake bytes, 0x02 transport bytes and 0xFF a
 * three-byte version.
 */
#include "NoiseChannel/NoiseSocketFraming.hpp"

namespace NoiseChannel {

std::string_view caseName(NoiseSocketFramingError e) {
    switch (e) {
    case NoiseSocketFramingError::missingFrameIdData: return "missingFrameIdData";
    case NoiseSocketFramingError::missingLengthData: return "missingLengthData";
    case NoiseSocketFramingError::missingMessageData: return "missingMessageData";
    case NoiseSocketFramingError::unknownFrameId: return "unknownFrameId";
    case NoiseSocketFramingError::dataSizeOverflow: return "dataSizeOverflow";
    case NoiseSocketFramingError::unsupportedFramingVersion: return "unsupportedFramingVersion";
    case NoiseSocketFramingError::invalidVersionInfo: return "invalidVersionInfo";
    }
    return "unknown";
}

Foundation::NSError toNSError(NoiseSocketFramingError e) {
    return Foundation::NSError("NoiseChannel.NoiseSocketFramingError", static_cast<std::int64_t>(e),
                               std::string(caseName(e)));
}

// Returns nullopt with consumed left at 0 while too few bytes hold a whole frame, so the caller
// keeps them and retries after more arrive. An unknown type byte fails at once, before the length
// is read. For example, 01 00 05 followed by five bytes sets consumed to headerLength + 5.
std::expected<std::optional<NoiseSocketFrame>, NoiseSocketFramingError>
NoiseSocketFraming::decode(std::span<const std::uint8_t> bytes, std::size_t& consumed) {
    consumed = 0;
    if (bytes.empty()) return std::nullopt;
    const std::uint8_t type = bytes[0];
    if (type != 0x01 && type != 0x02 && type != 0xFF) return std::unexpected(NoiseSocketFramingError::unknownFrameId);
    if (bytes.size() < headerLength) return std::nullopt;
    const std::size_t length = (static_cast<std::size_t>(bytes[1]) << 8) | bytes[2];
    if (bytes.size() < headerLength + length) return std::nullopt;
    // consumed is set before the version payload is checked, so a version frame with a short
    // payload is still counted as consumed when it fails.
    consumed = headerLength + length;
    const auto payload = bytes.subspan(headerLength, length);
    if (type == 0xFF) {
        // Version payload bytes beyond the first three are ignored.
        if (payload.size() < 3) return std::unexpected(NoiseSocketFramingError::invalidVersionInfo);
        return NoiseSocketFrame::frameVersion(payload[0], payload[1], payload[2]);
    }
    if (type == 0x01) return NoiseSocketFrame::handshake(Foundation::Data(payload));
    return NoiseSocketFrame::transport(Foundation::Data(payload));
}

std::expected<void, NoiseSocketFramingError> NoiseSocketFraming::encode(const NoiseSocketFrame& frame,
                                                                        Foundation::Data& out) {
    if (frame.kind == NoiseSocketFrame::Kind::frameVersion) {
        // The version payload is always three bytes, so its length field is fixed at 00 03.
        out.insert(out.end(), {0xFF, 0x00, 0x03, frame.major, frame.minor, frame.patch});
        return {};
    }
    const std::size_t length = frame.payload.size();
    // An oversize payload fails before anything is written, leaving out unchanged.
    if (length > maxEncodedPayload) return std::unexpected(NoiseSocketFramingError::dataSizeOverflow);
    // The kind's numeric value is written as the type byte, so the Kind values must equal the
    // bytes decode maps back.
    out.insert(out.end(), {static_cast<std::uint8_t>(frame.kind), static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length & 0xFF)});
    out.append(frame.payload);
    return {};
}

} // namespace NoiseChannel
