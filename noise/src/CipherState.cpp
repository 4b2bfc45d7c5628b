/*
 * Wraps a cipher with an optional 32-byte key and a 64-bit nonce counter n. Each successful
 * encryption or decryption uses the current n and then advances it, so both ends stay in step only
 * if they process messages in the same order. Without a key, the Data variants pass bytes through
 * unchanged, while the Into variants fail.
 */
#include "Noise/CipherState.hpp"

#include <limits>

namespace Noise {

namespace {
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();
} // namespace

// An absent key is accepted and means pass-through; a present key of any length other than 32
// bytes is refused.
Result<CipherState> CipherState::make(std::optional<SecretBytes> key, std::shared_ptr<const Cipher> cipher) {
    if (key && key->size() != 32) return std::unexpected(NoiseError(CipherStateError::invalidKeySize));
    return CipherState(std::move(key), std::move(cipher));
}

CipherState CipherState::clone() const {
    CipherState copy(k ? std::optional<SecretBytes>(k->clone()) : std::nullopt, cipher_);
    copy.n = n;
    return copy;
}

Result<Foundation::Data> CipherState::encryptWithAd(Bytes plaintext, Bytes ad) {
    if (!k) return Foundation::Data(plaintext);
    auto out = cipher_->encrypt(*k, n, ad, plaintext);
    if (!out) return out;
    // At the highest nonce the cipher has already run, but the result is replaced by nonceOverflow
    // and n stays put, so every later call fails the same way. A failed cipher call likewise
    // leaves n unchanged.
    if (n == kMaxNonce) return std::unexpected(NoiseError(NonceError::nonceOverflow));
    ++n;
    return out;
}

Result<Foundation::Data> CipherState::decryptWithAd(Bytes ciphertext, Bytes ad) {
    if (!k) return Foundation::Data(ciphertext);
    auto out = cipher_->decrypt(*k, n, ad, ciphertext);
    if (!out) return out;
    if (n == kMaxNonce) return std::unexpected(NoiseError(NonceError::nonceOverflow));
    ++n;
    return out;
}

Result<void> CipherState::encryptInto(Bytes plaintext, Bytes ad, std::uint8_t* out) {
    if (!k) return std::unexpected(NoiseError(CipherStateError::invalidKeySize));
    if (auto sealed = cipher_->encryptInto(*k, n, ad, plaintext, out); !sealed) return sealed;
    if (n == kMaxNonce) return std::unexpected(NoiseError(NonceError::nonceOverflow));
    ++n;
    return {};
}

Result<void> CipherState::decryptInto(Bytes ciphertext, Bytes ad, std::uint8_t* out) {
    if (!k) return std::unexpected(NoiseError(CipherStateError::invalidKeySize));
    if (auto opened = cipher_->decryptInto(*k, n, ad, ciphertext, out); !opened) return opened;
    if (n == kMaxNonce) return std::unexpected(NoiseError(NonceError::nonceOverflow));
    ++n;
    return {};
}

} // namespace Noise
