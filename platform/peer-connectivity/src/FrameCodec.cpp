/*
 * Writes frames into a string and splits a received byte stream back into frames. FrameDecoder
 * keeps taken bytes at the front of its buffer, counted by consumed_, until the next append()
 * erases them. So next() can be called repeatedly over one append() without moving data.
 */
#include "FrameCodec.hpp"

namespace PeerConnectivity::detail {

std::string encodeFrame(FrameKind kind, std::span<const std::uint8_t> payload) {
    // The length counts the kind byte as well. An empty payload gives a length of 1 and five bytes
    // in all, written most significant byte first.
    const auto length = static_cast<std::uint32_t>(payload.size() + 1);
    std::string out;
    out.reserve(5 + payload.size());
    out.push_back(static_cast<char>(length >> 24));
    out.push_back(static_cast<char>(length >> 16));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
    out.push_back(static_cast<char>(kind));
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return out;
}

void FrameDecoder::append(std::span<const char> bytes) {
    // Drop what was taken before growing, so the buffer holds at most one frame and a read.
    if (consumed_ > 0) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    buffer_.append(bytes.data(), bytes.size());
}

std::expected<std::optional<Frame>, std::string> FrameDecoder::next() {
    const std::size_t available = buffer_.size() - consumed_;
    // Not even the length prefix yet: wait for more bytes.
    if (available < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + consumed_);
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (length == 0) return std::unexpected(std::string("empty frame"));
    if (length > maximumFrameLength) {
        return std::unexpected("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                               std::to_string(maximumFrameLength));
    }
    // available is at least 4 here, so the subtraction cannot wrap. A length of 10 needs 14 bytes
    // available.
    if (available - 4 < length) return std::nullopt;
    // The payload is the length minus the kind byte, starting after the 4-byte prefix and the
    // kind.
    Frame frame{p[4], Foundation::Data(std::span<const std::uint8_t>(p + 5, length - 1))};
    consumed_ += 4 + length;
    return frame;
}

} // namespace PeerConnectivity::detail
