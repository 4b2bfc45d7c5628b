#pragma once
// The framing of one connection between two processes: a 4-byte big-endian length, a kind
// byte and the payload, the length counting the kind byte. So messages keep their boundaries,
// and a length of zero or over maximumFrameLength breaks the connection. No I/O here: bytes in,
// frames out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "Foundation/Data.hpp"
#include "PeerConnectivity/Session.hpp"

namespace PeerConnectivity::detail {

// What a frame carries. The values are on the wire.
enum class FrameKind : std::uint8_t {
    browse = 1,    // a browser's presence connection opens (no payload)
    advertise = 2, // the advertiser's answer: AnnouncedPeer
    invite = 3,    // an invitation: InvitePayload
    accept = 4,    // the invitation was accepted (no payload)
    decline = 5,   // the invitation was declined (no payload)
    ready = 6,     // the session's certificate decision was yes (no payload)
    data = 7,      // one data message of the session
};

// The kind byte and the largest data message.
inline constexpr std::size_t maximumFrameLength = Session::maximumMessageSize + 1;

struct Frame {
    std::uint8_t kind = 0; // raw: a kind this side does not know is the reader's to judge
    Foundation::Data payload;
};

// The bytes of one frame. The payload must not exceed Session::maximumMessageSize.
std::string encodeFrame(FrameKind kind, std::span<const std::uint8_t> payload);

class FrameDecoder {
public:
    void append(std::span<const char> bytes);
    // The next whole frame; none while more bytes are needed; an error once the stream is
    // not framed (the connection is then to be closed: nothing after it can be trusted).
    std::expected<std::optional<Frame>, std::string> next();
    // Bytes received and not yet taken as frames.
    std::size_t buffered() const { return buffer_.size() - consumed_; }

private:
    std::string buffer_;
    std::size_t consumed_ = 0;
};

} // namespace PeerConnectivity::detail
