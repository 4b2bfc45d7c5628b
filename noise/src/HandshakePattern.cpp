/*
 * Maps handshake patterns to and from their names, gives each pattern's token script, and turns a
 * full protocol name into a pattern plus a DH, cipher and hash suite. Parsing a name resolves each
 * component through the named lookups of the DH, cipher and hash families, and protocolName joins
 * the suite's own names back together with underscores.
 */
#include "Noise/HandshakePattern.hpp"

#include <map>

namespace Noise {

namespace {
// The position of each name must equal the numeric value of its HandshakePattern, because rawValue
// and patternFromRawValue convert between them by index.
constexpr std::array<std::string_view, 15> kRawValues{"N",  "K",  "X",  "NN", "NK", "NX", "KN", "KK",
                                                      "KX", "XN", "XK", "XX", "IN", "IK", "IX"};
} // namespace

const std::array<HandshakePattern, 15>& allHandshakePatterns() {
    using P = HandshakePattern;
    static const std::array<HandshakePattern, 15> all{P::N,  P::K,  P::X,  P::NN, P::NK, P::NX, P::KN, P::KK,
                                                      P::KX, P::XN, P::XK, P::XX, P::IN, P::IK, P::IX};
    return all;
}

// Throws std::out_of_range for a value outside 0 to 14.
std::string_view rawValue(HandshakePattern pattern) { return kRawValues.at(static_cast<std::size_t>(pattern)); }

// An exact, case-sensitive match, so "ix" or " IX" gives nullopt.
std::optional<HandshakePattern> patternFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kRawValues.size(); ++i)
        if (kRawValues[i] == text) return static_cast<HandshakePattern>(i);
    return std::nullopt;
}

// The table is allocated once and never freed, so the returned references stay valid even during
// static destruction. For each pattern, it lists the initiator's pre-message tokens, then the
// responder's, then the messages in order, starting with the initiator's. For example, K
// pre-shares both static keys and sends one message.
const PatternDetails& patternDetails(HandshakePattern pattern) {
    using T = Token;
    using P = HandshakePattern;
    // The one-way and fundamental interactive patterns, token for token.
    static const auto& table = *new std::map<HandshakePattern, PatternDetails>{
        {P::N, {{}, {T::s}, {{T::e, T::es}}}},
        {P::K, {{T::s}, {T::s}, {{T::e, T::es, T::ss}}}},
        {P::X, {{}, {T::s}, {{T::e, T::es, T::s, T::ss}}}},
        {P::NN, {{}, {}, {{T::e}, {T::e, T::ee}}}},
        {P::NK, {{}, {T::s}, {{T::e, T::es}, {T::e, T::ee}}}},
        {P::NX, {{}, {}, {{T::e}, {T::e, T::ee, T::s, T::es}}}},
        {P::KN, {{T::s}, {}, {{T::e}, {T::e, T::ee, T::se}}}},
        {P::KK, {{T::s}, {T::s}, {{T::e, T::es, T::ss}, {T::e, T::ee, T::se}}}},
        {P::KX, {{T::s}, {}, {{T::e}, {T::e, T::ee, T::se, T::s, T::es}}}},
        {P::XN, {{}, {}, {{T::e}, {T::e, T::ee}, {T::s, T::se}}}},
        {P::XK, {{}, {T::s}, {{T::e, T::es}, {T::e, T::ee}, {T::s, T::se}}}},
        {P::XX, {{}, {}, {{T::e}, {T::e, T::ee, T::s, T::es}, {T::s, T::se}}}},
        {P::IN, {{}, {}, {{T::e, T::s}, {T::e, T::ee, T::se}}}},
        {P::IK, {{}, {T::s}, {{T::e, T::es, T::s, T::ss}, {T::e, T::ee, T::se}}}},
        {P::IX, {{}, {}, {{T::e, T::s}, {T::e, T::ee, T::se, T::s, T::es}}}},
    };
    return table.at(pattern);
}

Result<ParsedProtocolName> parseProtocolName(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Every underscore starts a new part, so empty parts are kept. For example,
    // "Noise_IX_25519_ChaChaPoly_SHA256" yields Noise, IX, 25519, ChaChaPoly and SHA256, while a
    // trailing underscore adds a sixth, empty part.
    for (;;) {
        const std::size_t pos = name.find('_', start);
        if (pos == std::string_view::npos) {
            parts.push_back(name.substr(start));
            break;
        }
        parts.push_back(name.substr(start, pos - start));
        start = pos + 1;
    }
    // A wrong number of parts is reported as invalid, whereas an unknown pattern, DH, cipher or
    // hash is reported as unsupported. The first part is not examined.
    if (parts.size() != 5) return std::unexpected(NoiseError(ProtocolError::invalid));
    const auto pattern = patternFromRawValue(parts[1]);
    if (!pattern) return std::unexpected(NoiseError(ProtocolError::unsupported));
    auto dh = DHFunctions::named(parts[2]);
    if (!dh) return std::unexpected(NoiseError(ProtocolError::unsupported));
    auto cipher = Ciphers::named(parts[3]);
    if (!cipher) return std::unexpected(NoiseError(ProtocolError::unsupported));
    auto hash = Hashes::named(parts[4]);
    if (!hash) return std::unexpected(NoiseError(ProtocolError::unsupported));
    return ParsedProtocolName{*pattern, std::move(dh), std::move(cipher), std::move(hash)};
}

Result<NoiseProtocol> NoiseProtocol::named(std::string_view name) {
    auto parsed = parseProtocolName(name);
    if (!parsed) return std::unexpected(parsed.error());
    return NoiseProtocol{parsed->pattern,
                         NoiseCipherSuite{std::move(parsed->dh), std::move(parsed->cipher), std::move(parsed->hash)}};
}

// Dereferences without a check, so it relies on every component of this name being found by the
// lookups above.
NoiseProtocol NoiseProtocol::standard() { return *named("Noise_IX_25519_ChaChaPoly_SHA256"); }

std::string NoiseProtocol::protocolName() const {
    std::string name = "Noise_";
    name += rawValue(handshake);
    name += "_";
    name += cipherSuite.dh->name();
    name += "_";
    name += cipherSuite.cipher->name();
    name += "_";
    name += cipherSuite.hash->name();
    return name;
}

} // namespace Noise
