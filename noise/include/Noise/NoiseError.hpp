#pragma once
// The error cases of the Noise state machines, and one value that carries any of them.
//
// Each enumeration is a plain case without text; `caseName` gives the text that logs and
// printed lines use. Failures of the cryptography library come through as `CryptoError`, so
// that a bad size, a failed authentication and a HashError stay distinct to the caller.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "Foundation/NSError.hpp"

namespace Noise {

// What the cryptography library reported (the CryptoKit cases the state machines can meet).
enum class CryptoError : std::uint8_t {
    incorrectParameterSize,   // a key, nonce or ciphertext of the wrong size
    authenticationFailure,    // the tag did not verify
    underlyingCoreCryptoError // the library failed for another reason
};

enum class HashError : std::uint8_t { tooLittleOutputs, tooManyOutputs };
enum class CipherStateError : std::uint8_t { invalidKeySize };
enum class NonceError : std::uint8_t { nonceOverflow };
enum class ProtocolError : std::uint8_t { invalid, unsupported };

enum class HandshakeStateError : std::uint8_t {
    invalidPattern,
    invalidKey,
    invalidPremessagePattern,
    invalidMessagePattern,
    missingStaticKey,
    missingRemoteStaticKey,
    staticKeyAlreadyExist,
    missingEphemeralKey,
    missingRemoteEphemeralKey,
    ephemeralKeyAlreadyExist,
    incompleteHandshake,
    completedHandshake,
    messageTooShort,
};

std::string_view caseName(CryptoError e);
std::string_view caseName(HashError e);
std::string_view caseName(CipherStateError e);
std::string_view caseName(NonceError e);
std::string_view caseName(ProtocolError e);
std::string_view caseName(HandshakeStateError e);

// Domain "Noise.<TypeName>" (the crypto library's errors: "CryptoKit.CryptoKitError"),
// code = case position, description = case name.
Foundation::NSError toNSError(CryptoError e);
Foundation::NSError toNSError(HashError e);
Foundation::NSError toNSError(CipherStateError e);
Foundation::NSError toNSError(NonceError e);
Foundation::NSError toNSError(ProtocolError e);
Foundation::NSError toNSError(HandshakeStateError e);

// Any failure of the Noise module.
class NoiseError {
public:
    using Value =
        std::variant<CryptoError, HashError, CipherStateError, NonceError, ProtocolError, HandshakeStateError>;

    NoiseError(CryptoError e) : value_(e) {}
    NoiseError(HashError e) : value_(e) {}
    NoiseError(CipherStateError e) : value_(e) {}
    NoiseError(NonceError e) : value_(e) {}
    NoiseError(ProtocolError e) : value_(e) {}
    NoiseError(HandshakeStateError e) : value_(e) {}

    const Value& value() const { return value_; }

    // True when this is exactly the case `e`.
    template <class E>
    bool is(E e) const {
        const E* p = std::get_if<E>(&value_);
        return p != nullptr && *p == e;
    }

    // The case name, for example "authenticationFailure" or "nonceOverflow".
    std::string description() const;

    bool operator==(const NoiseError&) const = default;

private:
    Value value_;
};

Foundation::NSError toNSError(const NoiseError& e);

template <class T>
using Result = std::expected<T, NoiseError>;

} // namespace Noise
