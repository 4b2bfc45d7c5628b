/*
 * Drives a Noise handshake and then encrypted transport over a framed channel, reacting to channel
 * events through a NoiseHandlerContext. The state moves from Idle to Handshaking to Active. The
 * initiator opens by sending a version frame and the first handshake message; the responder starts
 * once it receives an acceptable version frame. Handshake frames go to readMessage, and a reply is
 * written whenever the handshake continues. On completion the two cipher states move into Active
 * and the peer's static key is reported before the channel goes active. Failures record
 * lastFailure_, log and close the context.
 */
#include "NoiseChannel/NoiseHandler.hpp"

#include <algorithm>

#include "NoiseLog.hpp"

namespace NoiseChannel {

std::string_view caseName(InternalError) { return "invalidState"; }

Foundation::NSError toNSError(InternalError e) {
    return Foundation::NSError("NoiseChannel.InternalError", static_cast<std::int64_t>(e), std::string(caseName(e)));
}

// Transport errors carry only text, so every one gets code 0.
Foundation::NSError toNSError(const TransportError& e) {
    return Foundation::NSError("NoiseChannel.TransportError", 0, e.description);
}

// NoiseError and TransportError supply their own text; any other alternative falls back to its
// caseName overload.
std::string ChannelError::description() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Noise::NoiseError>) {
                return e.description();
            } else if constexpr (std::is_same_v<E, TransportError>) {
                return e.description;
            } else {
                return std::string(caseName(e));
            }
        },
        value_);
}

Foundation::NSError toNSError(const ChannelError& e) {
    return std::visit([](const auto& v) { return toNSError(v); }, e.value());
}

NoiseHandler::NoiseHandler(HandshakeRole role, Noise::NoiseProtocol proto, Noise::SharedKeyPair staticKeyPair,
                           std::optional<Foundation::Data> otherParticipentKey, HandshakeCompletion handshakeCompletion)
    : role_(role), proto_(std::move(proto)), staticKeyPair_(std::move(staticKeyPair)),
      otherParticipentKey_(std::move(otherParticipentKey)), state_(Idle{}),
      handshakeCompletion_(std::move(handshakeCompletion)) {}

NoiseHandler::NoiseHandler(HandshakeRole role, Noise::NoiseProtocol proto, std::optional<Noise::KeyPair> staticKeyPair,
                           std::optional<Foundation::Data> otherParticipentKey, HandshakeCompletion handshakeCompletion)
    : NoiseHandler(role, std::move(proto),
                   staticKeyPair ? std::make_shared<const Noise::KeyPair>(std::move(*staticKeyPair)) : nullptr,
                   std::move(otherParticipentKey), std::move(handshakeCompletion)) {}

NoiseHandler::State NoiseHandler::state() const {
    // Maps the variant's index, so the order of the alternatives Idle, Handshaking, Active must
    // match these cases. Any later index reads as closed.
    switch (state_.index()) {
    case 0: return State::idle;
    case 1: return State::handshaking;
    case 2: return State::active;
    default: return State::closed;
    }
}

// Each accessor returns null unless the variant holds that state, and the pointer is invalidated
// by the next state change.
Noise::HandshakeState* NoiseHandler::handshakeState() {
    auto* h = std::get_if<Handshaking>(&state_);
    return h ? &h->handshake : nullptr;
}
Noise::CipherState* NoiseHandler::c1() {
    auto* a = std::get_if<Active>(&state_);
    return a ? &a->c1 : nullptr;
}
Noise::CipherState* NoiseHandler::c2() {
    auto* a = std::get_if<Active>(&state_);
    return a ? &a->c2 : nullptr;
}

// A peer major above ours is refused. With major 0 the peer's minor must also not exceed ours;
// with any other major every minor passes. For example, own 1.2 accepts 1.9 and 0.2 but refuses
// 0.3 and 2.0.
bool NoiseHandler::acceptsVersion(ProtocolVersion own, std::uint8_t peerMajor, std::uint8_t peerMinor) {
    return peerMajor <= own.major && (peerMajor != 0 || peerMinor <= own.minor);
}

void NoiseHandler::printLine(std::string_view line) { Log::noiseHandler.error(line); }

void NoiseHandler::channelActive(NoiseHandlerContext& context) {
    // The application sees the channel active only once the handshake has completed.
    startHandshakeIfNeeded(context);
    // Reading is requested for both roles; the responder waits here for the version frame.
    context.read();
}

void NoiseHandler::handlerAdded(NoiseHandlerContext& context, bool channelIsActive) {
    // When the channel is already active, this starts the handshake as channelActive would.
    if (channelIsActive) startHandshakeIfNeeded(context);
    context.read();
}

void NoiseHandler::channelInactive(NoiseHandlerContext&) {}

// Once the callback is dropped, a handshake that completes later reports to no callback.
void NoiseHandler::handlerRemoved(NoiseHandlerContext&) { handshakeCompletion_ = nullptr; }

void NoiseHandler::startHandshakeIfNeeded(NoiseHandlerContext& context) {
    // Only an idle initiator acts, so calls after the handshake has begun do nothing.
    if (state() != State::idle || role_ != HandshakeRole::initiator) return;
    // The version frame goes out first, since the responder initializes its handshake only when it
    // receives one.
    context.writeFrame(
        NoiseSocketFrame::frameVersion(protocolVersion_.major, protocolVersion_.minor, protocolVersion_.patch));
    context.flush();
    if (auto r = initializeHandshake(context); !r) {
        lastFailure_ = r.error();
        printLine("error: " + r.error().description());
        context.close();
    }
}

// Builds the HandshakeState with an empty prologue, the shared static pair, an ephemeral pair and
// any known peer static key. The initiator then writes the first message with an empty payload;
// the responder waits for the peer's message.
std::expected<void, ChannelError> NoiseHandler::initializeHandshake(NoiseHandlerContext& context) {
    if (state() != State::idle) return std::unexpected(InternalError::invalidState);
    // When ephemeralSource_ is set it supplies the pair instead of the DH function.
    auto ephemeral = ephemeralSource_ ? ephemeralSource_() : proto_.cipherSuite.dh->generateKeyPair();
    if (!ephemeral) return std::unexpected(ephemeral.error());
    auto handshake = Noise::HandshakeState::make(proto_, role_ == HandshakeRole::initiator, {}, staticKeyPair_,
                                                 std::move(*ephemeral), otherParticipentKey_);
    if (!handshake) return std::unexpected(handshake.error());
    // The state switches before the write because writeHandshakeMessage requires Handshaking.
    state_ = Handshaking{std::move(*handshake)};
    if (role_ == HandshakeRole::initiator) {
        if (auto r = writeHandshakeMessage(context, {}); !r) return r;
    }
    context.read();
    return {};
}

std::expected<void, ChannelError> NoiseHandler::writeHandshakeMessage(NoiseHandlerContext& context,
                                                                      std::span<const std::uint8_t> payload) {
    auto* handshaking = std::get_if<Handshaking>(&state_);
    if (handshaking == nullptr) return std::unexpected(InternalError::invalidState);
    auto result = handshaking->handshake.writeMessage(payload);
    if (!result) return std::unexpected(result.error());
    // A continuing handshake only sends its bytes. A finishing one sends and flushes them before
    // entering Active, so the final handshake message is queued ahead of any transport frame.
    if (auto* data = std::get_if<Noise::HandshakeState::Data>(&*result)) {
        context.writeFrame(NoiseSocketFrame::handshake(std::move(data->bytes)));
        context.flush();
        return {};
    }
    auto& complete = std::get<Noise::HandshakeState::HandshakeComplete>(*result);
    context.writeFrame(NoiseSocketFrame::handshake(std::move(complete.bytes)));
    context.flush();
    completeHandshake(context, std::move(complete.c1), std::move(complete.c2));
    return {};
}

void NoiseHandler::completeHandshake(NoiseHandlerContext& context, Noise::CipherState c1, Noise::CipherState c2) {
    // The peer's static key is read before the assignment below destroys the Handshaking
    // alternative.
    if (auto* handshaking = std::get_if<Handshaking>(&state_))
        otherParticipentKey_ = handshaking->handshake.remoteStaticKey();
    state_ = Active{std::move(c1), std::move(c2)};
    // The key event comes before channel-active, so listeners that check the key on activation
    // already have it.
    context.fireAuthenticateKeyEvent(NoiseAuthenticateKeyEvent{otherParticipentKey_});
    context.fireChannelActive();
    if (handshakeCompletion_) {
        // A copy, so that the callback may outlive its own clearing.
        HandshakeCompletion completion = handshakeCompletion_;
        // A callback that returns true is cleared and runs only once. One that returns false stays
        // set.
        if (completion(otherParticipentKey_)) handshakeCompletion_ = nullptr;
    }
}

std::expected<void, ChannelError> NoiseHandler::handleFrame(NoiseHandlerContext& context,
                                                            const NoiseSocketFrame& frame) {
    using Kind = NoiseSocketFrame::Kind;
    // Only an idle side takes a version frame. A refused version closes without setting
    // lastFailure_, so refusedVersion_ is what tells that case apart.
    if (std::holds_alternative<Idle>(state_) && frame.kind == Kind::frameVersion) {
        if (!acceptsVersion(protocolVersion_, frame.major, frame.minor)) {
            refusedVersion_ = true;
            context.close();
            return {};
        }
        return initializeHandshake(context);
    }
    if (auto* handshaking = std::get_if<Handshaking>(&state_); handshaking && frame.kind == Kind::handshake) {
        auto result = handshaking->handshake.readMessage(frame.payload);
        if (!result) return std::unexpected(result.error());
        // The peer's turn is done, so we reply with an empty payload. Any payload in the peer's
        // handshake message is discarded.
        if (std::holds_alternative<Noise::HandshakeState::Data>(*result)) return writeHandshakeMessage(context, {});
        auto& complete = std::get<Noise::HandshakeState::HandshakeComplete>(*result);
        completeHandshake(context, std::move(complete.c1), std::move(complete.c2));
        return {};
    }
    if (auto* active = std::get_if<Active>(&state_); active && frame.kind == Kind::transport) {
        // The initiator receives with c2 and the responder with c1, the reverse of their sending
        // ciphers.
        Noise::CipherState& receiving = role_ == HandshakeRole::initiator ? active->c2 : active->c1;
        auto plaintext = receiving.decryptWithAd(frame.payload, {});
        if (!plaintext) return std::unexpected(plaintext.error());
        context.fireChannelRead(std::move(*plaintext));
        return {};
    }
    // Every other pairing of state and frame kind is an invalidState failure, for example a
    // handshake frame while Active or a second version frame.
    return std::unexpected(InternalError::invalidState);
}

void NoiseHandler::channelRead(NoiseHandlerContext& context, const NoiseSocketFrame& frame) {
    // An empty transport frame carries nothing: a peer's empty write, sent in the clear even
    // during its handshake. Skipping it leaves every counter as it was.
    if (frame.kind == NoiseSocketFrame::Kind::transport && frame.payload.empty()) return;
    // Any failure while handling a frame is recorded and closes the channel through failInbound.
    if (auto r = handleFrame(context, frame); !r) failInbound(context, r.error());
}

// Decrypts straight into out, which must have room for payload.size() - tagLength bytes, and
// returns that plaintext length. For example, a payload of n bytes yields n - tagLength. Every
// failure also closes the context.
std::expected<std::size_t, ChannelError>
NoiseHandler::readTransport(NoiseHandlerContext& context, std::span<const std::uint8_t> payload, std::uint8_t* out) {
    auto* active = std::get_if<Active>(&state_);
    if (active == nullptr) {
        failInbound(context, InternalError::invalidState);
        return std::unexpected(InternalError::invalidState);
    }
    Noise::CipherState& receiving = role_ == HandshakeRole::initiator ? active->c2 : active->c1;
    if (auto opened = receiving.decryptInto(payload, {}, out); !opened) {
        failInbound(context, opened.error());
        return std::unexpected(opened.error());
    }
    return payload.size() - Noise::Cipher::tagLength;
}

void NoiseHandler::failInbound(NoiseHandlerContext& context, const ChannelError& error) {
    lastFailure_ = error;
    printLine(error.description());
    context.close();
}

std::expected<void, ChannelError> NoiseHandler::write(NoiseHandlerContext& context,
                                                      std::span<const std::uint8_t> data) {
    // An empty write sends nothing: an unencrypted empty frame would be refused by a peer
    // that is still in its handshake.
    if (data.empty()) return {};
    auto* active = std::get_if<Active>(&state_);
    if (active == nullptr) {
        context.close();
        return std::unexpected(InternalError::invalidState);
    }
    // The initiator sends with c1 and the responder with c2, matching the receive choice in
    // handleFrame.
    Noise::CipherState& sending = role_ == HandshakeRole::initiator ? active->c1 : active->c2;
    // Splits data into transport frames of at most maxChunk plaintext bytes each. Each chunk is
    // encrypted in place inside a frame the context reserves, or through encryptWithAd and
    // writeFrame when the context returns null.
    while (!data.empty()) {
        const auto chunk = data.first(std::min(data.size(), maxChunk));
        data = data.subspan(chunk.size());
        if (std::uint8_t* out = context.appendTransportFrame(chunk.size() + Noise::Cipher::tagLength)) {
            if (auto sealed = sending.encryptInto(chunk, {}, out); !sealed) {
                // The reserved frame is removed so the output holds no frame that failed
                // encryption. Frames sealed for earlier chunks stay queued.
                context.dropLastTransportFrame();
                lastFailure_ = sealed.error();
                context.close();
                return std::unexpected(sealed.error());
            }
            continue;
        }
        auto ciphertext = sending.encryptWithAd(chunk, {});
        if (!ciphertext) {
            lastFailure_ = ciphertext.error();
            context.close();
            return std::unexpected(ciphertext.error());
        }
        context.writeFrame(NoiseSocketFrame::transport(std::move(*ciphertext)));
    }
    return {};
}

void NoiseHandler::errorCaught(NoiseHandlerContext& context, const ChannelError& error) {
    // Errors raised outside the handler are recorded as lastFailure_, the same as its own, before
    // the context closes.
    lastFailure_ = error;
    printLine("error: " + error.description());
    context.close();
}

} // namespace NoiseChannel
