#pragma once
// Key and 64-bit nonce counter of one direction. A keyless state passes data through; the
// counter value 2^64-1 is never used for a message.

#include <cstdint>
#include <memory>
#include <optional>

#include "Foundation/Data.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "Noise/SecretBytes.hpp"

namespace Noise {

class CipherState {
public:
    // A present key must be exactly 32 bytes (CipherStateError::invalidKeySize).
    static Result<CipherState> make(std::optional<SecretBytes> key, std::shared_ptr<const Cipher> cipher);

    bool hasKey() const { return k.has_value(); }
    // An explicit copy, key and counter included.
    CipherState clone() const;
    // On failure the counter is unchanged.
    Result<Foundation::Data> encryptWithAd(Bytes plaintext, Bytes ad);
    Result<Foundation::Data> decryptWithAd(Bytes ciphertext, Bytes ad);

    // Keyed only: ciphertext and tag into `out` (plaintext.size() + 16 bytes), no allocation.
    Result<void> encryptInto(Bytes plaintext, Bytes ad, std::uint8_t* out);
    // Keyed only: plaintext into `out` (ciphertext.size() - 16 bytes).
    Result<void> decryptInto(Bytes ciphertext, Bytes ad, std::uint8_t* out);

    const std::shared_ptr<const Cipher>& cipherFunction() const { return cipher_; }

    std::optional<SecretBytes> k; // wiped when the state goes; the state moves, never copies
    std::uint64_t n = 0;

private:
    CipherState(std::optional<SecretBytes> key, std::shared_ptr<const Cipher> cipher)
        : k(std::move(key)), cipher_(std::move(cipher)) {}
    std::shared_ptr<const Cipher> cipher_;
};

} // namespace Noise
