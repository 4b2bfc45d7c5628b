/*
 * Turns each NoiseStreamErrc value into a fixed English sentence for error reports. Each listed
 * case returns a string literal, so the view stays valid for the whole run and needs no owner. A
 * value that matches no case, such as one cast from an out-of-range integer, leaves the switch and
 * gets the generic text below.
 */
#include "NoiseChannel/NoiseStreamError.hpp"

namespace NoiseChannel {

std::string_view message(NoiseStreamErrc e) {
    switch (e) {
    case NoiseStreamErrc::handshakeFailed: return "The Noise handshake failed";
    case NoiseStreamErrc::versionRefused: return "The peer speaks an unsupported Noise channel version";
    case NoiseStreamErrc::peerKeyRefused: return "The peer's static key was refused";
    case NoiseStreamErrc::protocolViolation: return "The peer sent a frame that is not allowed now";
    case NoiseStreamErrc::framingError: return "The peer sent malformed frames";
    case NoiseStreamErrc::decryptionFailed: return "A transport frame failed to decrypt";
    case NoiseStreamErrc::encryptionFailed: return "A transport frame could not be encrypted";
    case NoiseStreamErrc::notHandshaken: return "The Noise handshake has not completed";
    case NoiseStreamErrc::closedDuringHandshake: return "The peer closed the connection during the Noise handshake";
    case NoiseStreamErrc::bufferLimitExceeded: return "Too many bytes were buffered";
    case NoiseStreamErrc::streamFailed: return "The Noise stream failed earlier";
    }
    return "Unknown Noise stream error";
}

} // namespace NoiseChannel
