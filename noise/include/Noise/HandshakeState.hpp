#pragma once
// One Noise handshake from its first message to the split into transport cipher states.
// The ephemeral key pair may be given (tests, vectors); without one it is generated when
// the `e` token is written.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "Foundation/Data.hpp"
#include "Noise/CipherState.hpp"
#include "Noise/HandshakePattern.hpp"
#include "Noise/KeyPair.hpp"
#include "Noise/SymmetricState.hpp"

namespace Noise {

class HandshakeState {
public:
    struct Data {
        Foundation::Data bytes;
    };
    struct HandshakeComplete {
        Foundation::Data bytes;
        CipherState c1; // initiator to responder
        CipherState c2; // responder to initiator
    };
    // For writeMessage the message to send; for readMessage the decrypted payload.
    using HandshakeResult = std::variant<Data, HandshakeComplete>;

    enum class Key { e, s };

    // The static key pair is shared with its owner (one pair serves every connection); the
    // ephemeral one belongs to this handshake.
    static Result<HandshakeState> make(const NoiseProtocol& protocol, bool initiator, Bytes prologue, SharedKeyPair s,
                                       std::optional<KeyPair> e, std::optional<Foundation::Data> rs);
    static Result<HandshakeState> make(const NoiseProtocol& protocol, bool initiator, Bytes prologue,
                                       std::optional<KeyPair> s, std::optional<KeyPair> e,
                                       std::optional<Foundation::Data> rs);

    // An explicit copy (the static key pair stays shared), for trying a message on the side.
    HandshakeState clone() const;

    Result<HandshakeResult> writeMessage(Bytes payload);
    Result<HandshakeResult> readMessage(Bytes message);

    const std::optional<Foundation::Data>& remoteStaticKey() const { return rs; }
    const std::optional<Foundation::Data>& remoteEphemeralKey() const { return re; }
    Result<std::reference_wrapper<const KeyPair>> localKeyPair(Key key) const;
    Result<std::pair<CipherState, CipherState>> split() const;
    const Foundation::Data& handshakeHash() const { return symmetricState.h(); }
    bool isComplete() const { return messagePatterns.empty(); }

    SharedKeyPair s;
    std::optional<KeyPair> e;
    std::optional<Foundation::Data> rs;
    std::optional<Foundation::Data> re;
    bool initiator = false;
    std::deque<std::vector<Token>> messagePatterns;
    SymmetricState symmetricState;

private:
    HandshakeState(SymmetricState ss, std::shared_ptr<const DHFunction> dh)
        : symmetricState(std::move(ss)), dhFunction_(std::move(dh)) {}
    Result<void> mixDH(Token token);
    // What a message gives: its bytes, with the two cipher states after the last message.
    Result<HandshakeResult> messageResult(Foundation::Data bytes) const;
    std::shared_ptr<const DHFunction> dhFunction_;
};

} // namespace Noise
