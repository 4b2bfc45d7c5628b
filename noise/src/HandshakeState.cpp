/*
 * Runs one side of a Noise handshake. make hashes the prologue and any pre-message keys into a
 * fresh SymmetricState. After that, writeMessage and readMessage each take the next token line
 * from messagePatterns and act on its tokens in order. The tokens fill in the local pairs s and e
 * and the remote keys rs and re, and the DH tokens combine them through mixDH. Calls must
 * alternate with the peer in pattern order. When the last line is used up, messageResult splits
 * the symmetric state into the two transport cipher states and returns them with the final
 * message.
 */
#include "Noise/HandshakeState.hpp"

namespace Noise {

namespace {
constexpr std::size_t kPublicKeyLength = 32; // DHLEN of 25519, the only DH function

// Wraps a handshake error in NoiseError so that every early return matches the Result error type.
std::unexpected<NoiseError> fail(HandshakeStateError e) { return std::unexpected(NoiseError(e)); }
} // namespace

// Moves an owned static pair into a shared pointer, or null when absent, and forwards to the
// shared-key overload, so both entry points build the state the same way.
Result<HandshakeState> HandshakeState::make(const NoiseProtocol& protocol, bool initiator, Bytes prologue,
                                            std::optional<KeyPair> s, std::optional<KeyPair> e,
                                            std::optional<Foundation::Data> rs) {
    SharedKeyPair shared = s ? std::make_shared<const KeyPair>(std::move(*s)) : nullptr;
    return make(protocol, initiator, prologue, std::move(shared), std::move(e), std::move(rs));
}

Result<HandshakeState> HandshakeState::make(const NoiseProtocol& protocol, bool initiator, Bytes prologue,
                                            SharedKeyPair s, std::optional<KeyPair> e,
                                            std::optional<Foundation::Data> rs) {
    // The protocol name seeds the symmetric state. If the symmetric state rejects that name,
    // construction ends with its error.
    auto symmetric = SymmetricState::make(protocol.protocolName());
    if (!symmetric) return std::unexpected(symmetric.error());
    HandshakeState state(std::move(*symmetric), protocol.cipherSuite.dh);
    // The prologue is hashed before any pre-message key, so both sides must pass identical
    // prologue bytes or their handshake hashes diverge.
    state.symmetricState.mixHash(prologue);
    state.initiator = initiator;
    state.s = std::move(s);
    state.e = std::move(e);
    state.rs = std::move(rs);

    // The token lines are copied so that writes and reads can pop from the front without altering
    // the table patternDetails returns.
    const PatternDetails& details = patternDetails(protocol.handshake);
    state.messagePatterns.assign(details.messagePatterns.begin(), details.messagePatterns.end());

    // Pre-message keys: local when the line belongs to this side, remote otherwise.
    auto mixPremessages = [&state](const std::vector<Token>& tokens, bool local) -> Result<void> {
        // Each pre-message token hashes a public key that is already known: from s or e on the
        // local side, from rs or re on the remote side. Only s and e may appear, and a missing key
        // fails construction.
        for (Token token : tokens) {
            if (token == Token::s) {
                if (local) {
                    if (!state.s) return fail(HandshakeStateError::missingStaticKey);
                    state.symmetricState.mixHash(state.s->publicKey);
                } else {
                    if (!state.rs) return fail(HandshakeStateError::missingRemoteStaticKey);
                    state.symmetricState.mixHash(*state.rs);
                }
            } else if (token == Token::e) {
                if (local) {
                    if (!state.e) return fail(HandshakeStateError::missingEphemeralKey);
                    state.symmetricState.mixHash(state.e->publicKey);
                } else {
                    if (!state.re) return fail(HandshakeStateError::missingRemoteEphemeralKey);
                    state.symmetricState.mixHash(*state.re);
                }
            } else {
                return fail(HandshakeStateError::invalidPremessagePattern);
            }
        }
        return {};
    };
    // Both sides hash the initiator's line first and the responder's second, so the order of keys
    // is the same on both. The initiator flag only selects which list counts as local; for
    // example, a responder passes local=true for responderPremessages.
    if (auto r = mixPremessages(details.initiatorPremessages, initiator); !r) return std::unexpected(r.error());
    if (auto r = mixPremessages(details.responderPremessages, !initiator); !r) return std::unexpected(r.error());
    return state;
}

HandshakeState HandshakeState::clone() const {
    HandshakeState copy(symmetricState.clone(), dhFunction_);
    copy.s = s;
    if (e) copy.e = e->clone();
    copy.rs = rs;
    copy.re = re;
    copy.initiator = initiator;
    copy.messagePatterns = messagePatterns;
    return copy;
}

// The token's first letter names the initiator's key and the second the responder's, read from
// this side's role. For example, es uses e and rs on the initiator but s and re on the responder.
// ss leaves both flags false and uses s with rs. The DH result goes into mixKey.
Result<void> HandshakeState::mixDH(Token token) {
    // Which local key pair and which remote key the token combines, on this side.
    const bool localEphemeral =
        token == Token::ee || (token == Token::es && initiator) || (token == Token::se && !initiator);
    const bool remoteEphemeral =
        token == Token::ee || (token == Token::es && !initiator) || (token == Token::se && initiator);
    const KeyPair* local = nullptr;
    if (localEphemeral) {
        if (!e) return fail(HandshakeStateError::missingEphemeralKey);
        local = &*e;
    } else {
        if (!s) return fail(HandshakeStateError::missingStaticKey);
        local = &*s;
    }
    const Foundation::Data* remote = nullptr;
    if (remoteEphemeral) {
        if (!re) return fail(HandshakeStateError::missingRemoteEphemeralKey);
        remote = &*re;
    } else {
        if (!rs) return fail(HandshakeStateError::missingRemoteStaticKey);
        remote = &*rs;
    }
    // A failed DH returns its error before mixKey, so this token adds nothing to the symmetric
    // state.
    auto shared = dhFunction_->dh(*local, *remote);
    if (!shared) return std::unexpected(shared.error());
    return symmetricState.mixKey(*shared);
}

// Builds one outgoing handshake message. e appends the ephemeral public key in clear and hashes
// it. s appends the static key through encryptAndHash. The DH tokens mix keys. The payload is
// appended last.
Result<HandshakeState::HandshakeResult> HandshakeState::writeMessage(Bytes payload) {
    if (messagePatterns.empty()) return fail(HandshakeStateError::completedHandshake);
    // The line is popped before its tokens run, so a failure midway still uses it up and this
    // message cannot be retried on the same state.
    const std::vector<Token> pattern = std::move(messagePatterns.front());
    messagePatterns.pop_front();
    Foundation::Data buffer;
    for (Token token : pattern) {
        switch (token) {
        case Token::e: {
            // An ephemeral pair passed to make is reused. A fresh pair is generated only when none
            // is held.
            if (!e) {
                auto generated = dhFunction_->generateKeyPair();
                if (!generated) return std::unexpected(generated.error());
                e = std::move(*generated);
            }
            buffer.append(e->publicKey);
            symmetricState.mixHash(e->publicKey);
            break;
        }
        case Token::s: {
            if (!s) return fail(HandshakeStateError::missingStaticKey);
            auto encrypted = symmetricState.encryptAndHash(s->publicKey);
            if (!encrypted) return std::unexpected(encrypted.error());
            buffer.append(*encrypted);
            break;
        }
        case Token::ee:
        case Token::es:
        case Token::se:
        case Token::ss:
            if (auto r = mixDH(token); !r) return std::unexpected(r.error());
            break;
        // A psk token ends the message with invalidMessagePattern.
        case Token::psk: return fail(HandshakeStateError::invalidMessagePattern);
        }
    }
    // An empty payload still goes through encryptAndHash, so the message always ends with the
    // payload's encrypted form.
    auto encryptedPayload = symmetricState.encryptAndHash(payload);
    if (!encryptedPayload) return std::unexpected(encryptedPayload.error());
    buffer.append(*encryptedPayload);
    return messageResult(std::move(buffer));
}

// Mirrors writeMessage over an incoming message, slicing rest from the front for each token.
// Whatever remains after the tokens is the encrypted payload.
Result<HandshakeState::HandshakeResult> HandshakeState::readMessage(Bytes message) {
    if (messagePatterns.empty()) return fail(HandshakeStateError::completedHandshake);
    const std::vector<Token> pattern = std::move(messagePatterns.front());
    messagePatterns.pop_front();
    Bytes rest = message;
    for (Token token : pattern) {
        switch (token) {
        case Token::e: {
            // For example, an e token needs 32 bytes, so a 20-byte rest fails with messageTooShort
            // after the line has already been popped.
            if (rest.size() < kPublicKeyLength) return fail(HandshakeStateError::messageTooShort);
            re = Foundation::Data(rest.first(kPublicKeyLength));
            rest = rest.subspan(kPublicKeyLength);
            symmetricState.mixHash(*re);
            break;
        }
        case Token::s: {
            // A remote static key is never overwritten, whether it was given to make or read
            // earlier; a second one fails.
            if (rs) return fail(HandshakeStateError::staticKeyAlreadyExist);
            // Once a cipher key exists the static key arrives encrypted and takes 32 + tagLength
            // bytes. Before that it is 32 bytes in clear.
            const std::size_t length =
                symmetricState.cipherState().hasKey() ? kPublicKeyLength + Cipher::tagLength : kPublicKeyLength;
            if (rest.size() < length) return fail(HandshakeStateError::messageTooShort);
            auto key = symmetricState.decryptAndHash(rest.first(length));
            if (!key) return std::unexpected(key.error());
            rs = std::move(*key);
            rest = rest.subspan(length);
            break;
        }
        case Token::ee:
        case Token::es:
        case Token::se:
        case Token::ss:
            if (auto r = mixDH(token); !r) return std::unexpected(r.error());
            break;
        case Token::psk: return fail(HandshakeStateError::invalidMessagePattern);
        }
    }
    // All remaining bytes, possibly none, are decrypted as the payload.
    auto payload = symmetricState.decryptAndHash(rest);
    if (!payload) return std::unexpected(payload.error());
    return messageResult(std::move(*payload));
}

// If lines remain, the handshake goes on and the bytes come back as Data. After the last line the
// state splits, and the first and second ciphers become c1 and c2.
Result<HandshakeState::HandshakeResult> HandshakeState::messageResult(Foundation::Data bytes) const {
    if (!messagePatterns.empty()) return HandshakeResult(Data{std::move(bytes)});
    auto ciphers = symmetricState.split();
    if (!ciphers) return std::unexpected(ciphers.error());
    return HandshakeResult(HandshakeComplete{std::move(bytes), std::move(ciphers->first), std::move(ciphers->second)});
}

// The returned reference points into this state and depends on e or s staying unchanged. Key::e
// selects the ephemeral pair; any other key selects the static pair.
Result<std::reference_wrapper<const KeyPair>> HandshakeState::localKeyPair(Key key) const {
    if (key == Key::e) {
        if (!e) return fail(HandshakeStateError::missingEphemeralKey);
        return std::cref(*e);
    }
    if (!s) return fail(HandshakeStateError::missingStaticKey);
    return std::cref(*s);
}

Result<std::pair<CipherState, CipherState>> HandshakeState::split() const {
    // Splitting is allowed only after every line has been consumed.
    if (!messagePatterns.empty()) return fail(HandshakeStateError::incompleteHandshake);
    return symmetricState.split();
}

} // namespace Noise
