#pragma once
// Failures of a Noise stream, as codes of the "NoiseChannel" error category (see
// NoiseStream.hpp for the boost::system glue). A clean close of the peer is not among them:
// reads end with asio::error::eof after the frames already received.

#include <cstdint>
#include <string_view>

namespace NoiseChannel {

enum class NoiseStreamErrc : int {
    handshakeFailed = 1,   // a handshake message was malformed or did not authenticate
    versionRefused,        // the peer announced a channel version we do not speak
    peerKeyRefused,        // the peer-key policy refused the peer's static key
    protocolViolation,     // a frame that is not allowed in the current state
    framingError,          // the byte stream is not a sequence of frames
    decryptionFailed,      // a transport frame did not authenticate (tampered, replayed, reordered)
    encryptionFailed,      // sending failed (the nonce counter is exhausted)
    notHandshaken,         // read or write before the handshake has completed
    closedDuringHandshake, // the peer closed the connection before the handshake completed
    bufferLimitExceeded,   // more bytes handed over than the stream buffers
    streamFailed,          // the stream failed earlier; it cannot be used any more
};

std::string_view message(NoiseStreamErrc e);

} // namespace NoiseChannel
