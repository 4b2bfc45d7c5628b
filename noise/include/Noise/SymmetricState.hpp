#pragma once
// Chaining key and handshake hash of a running handshake.

#include <memory>
#include <string_view>
#include <utility>

#include "Foundation/Data.hpp"
#include "Noise/CipherState.hpp"
#include "Noise/CryptoFunctions.hpp"

namespace Noise {

class SymmetricState {
public:
    // Picks cipher and hash from the name; a name that does not parse gives its ProtocolError.
    static Result<SymmetricState> make(std::string_view protocolName);

    // An explicit copy, keys included.
    SymmetricState clone() const;

    Result<void> mixKey(Bytes inputKeyMaterial);
    void mixHash(Bytes data);
    Result<Foundation::Data> encryptAndHash(Bytes plaintext);
    Result<Foundation::Data> decryptAndHash(Bytes ciphertext);
    // (c1, c2): c1 protects initiator-to-responder messages. Leaves this state unchanged.
    Result<std::pair<CipherState, CipherState>> split() const;

    const SecretBytes& ck() const { return ck_; }
    const Foundation::Data& h() const { return h_; }
    CipherState& cipherState() { return cipherState_; }
    const CipherState& cipherState() const { return cipherState_; }
    const std::shared_ptr<const Hash>& hashFunction() const { return hash_; }
    const std::shared_ptr<const Cipher>& cipher() const { return cipher_; }

private:
    SymmetricState(CipherState cs, std::shared_ptr<const Hash> hash, std::shared_ptr<const Cipher> cipher)
        : cipherState_(std::move(cs)), hash_(std::move(hash)), cipher_(std::move(cipher)) {}
    SecretBytes ck_;
    Foundation::Data h_;
    CipherState cipherState_;
    std::shared_ptr<const Hash> hash_;
    std::shared_ptr<const Cipher> cipher_;
};

} // namespace Noise
