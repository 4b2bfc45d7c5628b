/*
 * Gives every Noise error enum a readable case name and turns each into an NSError. The NSError
 * carries a fixed domain per enum, the enum's numeric value as its code and the case name as its
 * description. NoiseError forwards both operations to whichever enum it holds through std::visit.
 */
#include "Noise/NoiseError.hpp"

namespace Noise {

std::string_view caseName(CryptoError e) {
    switch (e) {
    case CryptoError::incorrectParameterSize: return "incorrectParameterSize";
    case CryptoError::authenticationFailure: return "authenticationFailure";
    case CryptoError::underlyingCoreCryptoError: return "underlyingCoreCryptoError";
    }
    // Reached only for a value outside the listed cases, such as one cast from an integer.
    return "unknown";
}

std::string_view caseName(HashError e) {
    switch (e) {
    case HashError::tooLittleOutputs: return "tooLittleOutputs";
    case HashError::tooManyOutputs: return "tooManyOutputs";
    }
    return "unknown";
}

// These two return a fixed name whatever value is passed.
std::string_view caseName(CipherStateError) { return "invalidKeySize"; }
std::string_view caseName(NonceError) { return "nonceOverflow"; }

std::string_view caseName(ProtocolError e) {
    switch (e) {
    case ProtocolError::invalid: return "invalid";
    case ProtocolError::unsupported: return "unsupported";
    }
    return "unknown";
}

std::string_view caseName(HandshakeStateError e) {
    switch (e) {
    case HandshakeStateError::invalidPattern: return "invalidPattern";
    case HandshakeStateError::invalidKey: return "invalidKey";
    case HandshakeStateError::invalidPremessagePattern: return "invalidPremessagePattern";
    case HandshakeStateError::invalidMessagePattern: return "invalidMessagePattern";
    case HandshakeStateError::missingStaticKey: return "missingStaticKey";
    case HandshakeStateError::missingRemoteStaticKey: return "missingRemoteStaticKey";
    case HandshakeStateError::staticKeyAlreadyExist: return "staticKeyAlreadyExist";
    case HandshakeStateError::missingEphemeralKey: return "missingEphemeralKey";
    case HandshakeStateError::missingRemoteEphemeralKey: return "missingRemoteEphemeralKey";
    case HandshakeStateError::ephemeralKeyAlreadyExist: return "ephemeralKeyAlreadyExist";
    case HandshakeStateError::incompleteHandshake: return "incompleteHandshake";
    case HandshakeStateError::completedHandshake: return "completedHandshake";
    case HandshakeStateError::messageTooShort: return "messageTooShort";
    }
    return "unknown";
}

namespace {
// Shared by every enum overload. The code is the raw enum value, so two enums can share a code and
// only the domain tells them apart.
template <class E>
Foundation::NSError make(const char* domain, E e) {
    return Foundation::NSError(domain, static_cast<std::int64_t>(e), std::string(caseName(e)));
}
} // namespace

Foundation::NSError toNSError(CryptoError e) { return make("CryptoKit.CryptoKitError", e); }
Foundation::NSError toNSError(HashError e) { return make("Noise.HashError", e); }
Foundation::NSError toNSError(CipherStateError e) { return make("Noise.CipherStateError", e); }
Foundation::NSError toNSError(NonceError e) { return make("Noise.NonceError", e); }
Foundation::NSError toNSError(ProtocolError e) { return make("Noise.ProtocolError", e); }
Foundation::NSError toNSError(HandshakeStateError e) { return make("Noise.HandshakeStateError", e); }

// Dispatches on the held alternative. Each alternative needs its own caseName overload for this to
// compile.
std::string NoiseError::description() const {
    return std::visit([](auto e) { return std::string(caseName(e)); }, value_);
}

// Picks the per-enum overload, so the NSError domain names the wrapped enum rather than
// NoiseError.
Foundation::NSError toNSError(const NoiseError& e) {
    return std::visit([](auto v) { return toNSError(v); }, e.value());
}

} // namespace Noise
