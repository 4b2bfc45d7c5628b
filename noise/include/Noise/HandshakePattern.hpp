#pragma once
// The fifteen fundamental handshake patterns, their tokens, the cipher suite and protocol
// names such as "Noise_IX_25519_ChaChaPoly_SHA256".

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Noise/CryptoFunctions.hpp"
#include "Noise/NoiseError.hpp"

namespace Noise {

enum class Token : std::uint8_t { s, e, es, se, ee, ss, psk };

enum class HandshakePattern : std::uint8_t { N, K, X, NN, NK, NX, KN, KK, KX, XN, XK, XX, IN, IK, IX };

// All fifteen patterns in case order.
const std::array<HandshakePattern, 15>& allHandshakePatterns();
// The pattern's raw value ("IX"); patternFromRawValue accepts exactly the fifteen, case-sensitive.
std::string_view rawValue(HandshakePattern pattern);
std::optional<HandshakePattern> patternFromRawValue(std::string_view text);

struct PatternDetails {
    std::vector<Token> initiatorPremessages;
    std::vector<Token> responderPremessages;
    // Message 0, 2, ... go from the initiator, 1, 3, ... back.
    std::vector<std::vector<Token>> messagePatterns;

    bool operator==(const PatternDetails&) const = default;
};

// The process-wide pattern table entry (every pattern has one).
const PatternDetails& patternDetails(HandshakePattern pattern);

struct NoiseCipherSuite {
    std::shared_ptr<const DHFunction> dh;
    std::shared_ptr<const Cipher> cipher;
    std::shared_ptr<const Hash> hash;
};

struct ParsedProtocolName {
    HandshakePattern pattern;
    std::shared_ptr<const DHFunction> dh;
    std::shared_ptr<const Cipher> cipher;
    std::shared_ptr<const Hash> hash;
};

// Exactly five "_"-separated parts (else ProtocolError::invalid); the first part is not
// checked; pattern, DH, cipher and hash must be known names (else ProtocolError::unsupported).
Result<ParsedProtocolName> parseProtocolName(std::string_view name);

struct NoiseProtocol {
    HandshakePattern handshake;
    NoiseCipherSuite cipherSuite;

    static Result<NoiseProtocol> named(std::string_view name);
    // The system's protocol, "Noise_IX_25519_ChaChaPoly_SHA256".
    static NoiseProtocol standard();

    // "Noise_" + pattern + "_" + DH + "_" + cipher + "_" + hash.
    std::string protocolName() const;
};

} // namespace Noise
