/*
 * Carries the Noise symmetric state: the handshake hash h_, the chaining key ck_ and the current
 * cipher state. make seeds h_ and ck_ from the protocol name. mixKey runs HKDF over ck_ and new
 * key material to replace both ck_ and the cipher key, and mixHash folds bytes into h_.
 * encryptAndHash and decryptAndHash use h_ as associated data and then mix the ciphertext in, and
 * split derives the two transport cipher states. Both peers must make the same calls in the same
 * order, since a different h_ changes the associated data and decryption then fails.
 */
#include "Noise/SymmetricState.hpp"

#include "Noise/HandshakePattern.hpp"

namespace Noise {

namespace {
// Takes an HKDF output over (wiping it) and keeps its first 32 bytes as a key.
SecretBytes cutToKey(Foundation::Data& output) {
    SecretBytes key(std::move(output));
    key.truncate(32);
    return key;
}
} // namespace

Result<SymmetricState> SymmetricState::make(std::string_view protocolName) {
    auto parsed = parseProtocolName(protocolName);
    if (!parsed) return std::unexpected(parsed.error());
    auto cs = CipherState::make(std::nullopt, parsed->cipher);
    if (!cs) return std::unexpected(cs.error());
    SymmetricState state(std::move(*cs), parsed->hash, parsed->cipher);
    const Foundation::Data name = Foundation::Data::fromString(protocolName);
    if (name.size() <= state.hash_->hashlen()) {
        state.h_ = name;
        // A name no longer than hashlen is zero-padded: a 20-byte name with SHA256 gains 12 zeros.
        // A longer name is hashed instead.
        state.h_.resize(state.hash_->hashlen(), 0);
    } else {
        state.h_ = state.hash_->hash(name);
    }
    state.ck_ = SecretBytes(state.h_.span());
    return state;
}

SymmetricState SymmetricState::clone() const {
    SymmetricState copy(cipherState_.clone(), hash_, cipher_);
    copy.ck_ = ck_.clone();
    copy.h_ = h_;
    return copy;
}

Result<void> SymmetricState::mixKey(Bytes inputKeyMaterial) {
    auto outputs = hash_->hkdf(ck_, inputKeyMaterial, 2);
    if (!outputs) return std::unexpected(outputs.error());
    SecretBytes chainingKey(std::move((*outputs)[0]));
    auto cs = CipherState::make(cutToKey((*outputs)[1]), cipher_);
    if (!cs) return std::unexpected(cs.error());
    // Assigned only after both derivations succeed, so a failure leaves ck_ and the cipher state
    // unchanged.
    ck_ = std::move(chainingKey);
    cipherState_ = std::move(*cs);
    return {};
}

void SymmetricState::mixHash(Bytes data) {
    Foundation::Data input = h_;
    input.append(data);
    h_ = hash_->hash(input);
}

Result<Foundation::Data> SymmetricState::encryptAndHash(Bytes plaintext) {
    auto ciphertext = cipherState_.encryptWithAd(plaintext, h_);
    if (!ciphertext) return ciphertext;
    mixHash(*ciphertext);
    return ciphertext;
}

Result<Foundation::Data> SymmetricState::decryptAndHash(Bytes ciphertext) {
    auto plaintext = cipherState_.decryptWithAd(ciphertext, h_);
    if (!plaintext) return plaintext;
    mixHash(ciphertext);
    return plaintext;
}

Result<std::pair<CipherState, CipherState>> SymmetricState::split() const {
    auto outputs = hash_->hkdf(ck_, {}, 2);
    if (!outputs) return std::unexpected(outputs.error());
    auto c1 = CipherState::make(cutToKey((*outputs)[0]), cipher_);
    if (!c1) return std::unexpected(c1.error());
    auto c2 = CipherState::make(cutToKey((*outputs)[1]), cipher_);
    if (!c2) return std::unexpected(c2.error());
    return std::pair<CipherState, CipherState>(std::move(*c1), std::move(*c2));
}

} // namespace Noise
