#pragma once
// Frames of the Noise channel: a type byte (0xFF version, 0x01 handshake, 0x02 transport),
// a big-endian 16-bit payload length and the payload. Stateless; knows no cryptography.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "Foundation/Data.hpp"
#include "Foundation/NSError.hpp"

namespace NoiseChannel {

enum class NoiseSocketFramingError : std::uint8_t {
    missingFrameIdData,
    missingLengthData,
    missingMessageData,
    unknownFrameId,
    dataSizeOverflow,          // a payload to send is longer than 32767 bytes
    unsupportedFramingVersion, // reserved
    invalidVersionInfo,        // a version frame's payload is shorter than 3 bytes
};
std::string_view caseName(NoiseSocketFramingError e);
Foundation::NSError toNSError(NoiseSocketFramingError e); // domain "NoiseChannel.NoiseSocketFramingError"

struct NoiseSocketFrame {
    enum class Kind : std::uint8_t { frameVersion = 0xFF, handshake = 0x01, transport = 0x02 };

    Kind kind = Kind::transport;
    std::uint8_t major = 0, minor = 0, patch = 0; // frameVersion only
    Foundation::Data payload;                     // handshake and transport only

    static NoiseSocketFrame frameVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
        NoiseSocketFrame f;
        f.kind = Kind::frameVersion;
        f.major = major;
        f.minor = minor;
        f.patch = patch;
        return f;
    }
    static NoiseSocketFrame handshake(Foundation::Data bytes) { return {Kind::handshake, 0, 0, 0, std::move(bytes)}; }
    static NoiseSocketFrame transport(Foundation::Data bytes) { return {Kind::transport, 0, 0, 0, std::move(bytes)}; }

    bool operator==(const NoiseSocketFrame&) const = default;
};

struct NoiseSocketFraming {
    static constexpr std::size_t headerLength = 3;
    // Only 15 of the 16 length bits are used when sending; any 16-bit length is read.
    static constexpr std::size_t maxEncodedPayload = 0x7FFF;
    static constexpr std::size_t maxDecodedPayload = 0xFFFF;

    // One frame off the front of `bytes`: the frame, or no value when more data is needed.
    // `consumed` is set to the bytes taken (0 unless a whole frame was there; a version frame
    // refused with invalidVersionInfo is consumed too). An unknown type byte fails at once.
    static std::expected<std::optional<NoiseSocketFrame>, NoiseSocketFramingError>
    decode(std::span<const std::uint8_t> bytes, std::size_t& consumed);

    // Appends the wire form to `out`; a payload over 32767 bytes fails with dataSizeOverflow
    // and writes nothing.
    static std::expected<void, NoiseSocketFramingError> encode(const NoiseSocketFrame& frame, Foundation::Data& out);
};

} // namespace NoiseChannel
