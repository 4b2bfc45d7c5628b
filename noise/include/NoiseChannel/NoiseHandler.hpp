#pragma once
// The Noise channel state machine, sans I/O: frames and channel events in, frames, plaintext
// and events out through a NoiseHandlerContext. One handler serves one channel and one
// handshake; it is never reset. Not synchronised: use it from one thread (or strand).
//
// Two rules differ from a plain pipeline: an empty write sends nothing (in any state), and
// an empty inbound transport frame is skipped in any state, since a peer's empty write may
// arrive unencrypted while its handshake still runs.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "Foundation/Data.hpp"
#include "Foundation/NSError.hpp"
#include "Noise/CipherState.hpp"
#include "Noise/HandshakePattern.hpp"
#include "Noise/HandshakeState.hpp"
#include "Noise/KeyPair.hpp"
#include "Noise/NoiseError.hpp"
#include "NoiseChannel/NoiseSocketFraming.hpp"

namespace NoiseChannel {

enum class HandshakeRole : std::uint8_t { initiator, responder };

enum class InternalError : std::uint8_t { invalidState };
std::string_view caseName(InternalError e);
Foundation::NSError toNSError(InternalError e); // domain "NoiseChannel.InternalError"

// A read or write of the transport under the channel failed; the text is the transport's own.
struct TransportError {
    std::string description;
    bool operator==(const TransportError&) const = default;
};
Foundation::NSError toNSError(const TransportError& e); // domain "NoiseChannel.TransportError"

// Any failure the handler meets: a Noise error, its own, the frame codec's or the transport's.
class ChannelError {
public:
    using Value = std::variant<Noise::NoiseError, InternalError, NoiseSocketFramingError, TransportError>;
    ChannelError(Noise::NoiseError e) : value_(std::move(e)) {}
    ChannelError(InternalError e) : value_(e) {}
    ChannelError(NoiseSocketFramingError e) : value_(e) {}
    ChannelError(TransportError e) : value_(std::move(e)) {}
    const Value& value() const { return value_; }
    template <class E>
    bool is(E e) const {
        if constexpr (std::is_same_v<E, InternalError> || std::is_same_v<E, NoiseSocketFramingError>) {
            const E* p = std::get_if<E>(&value_);
            return p != nullptr && *p == e;
        } else {
            const Noise::NoiseError* p = std::get_if<Noise::NoiseError>(&value_);
            return p != nullptr && p->is(e);
        }
    }
    // The case name ("invalidState", "authenticationFailure", ...); for a transport failure
    // the transport's text.
    std::string description() const;
    bool operator==(const ChannelError&) const = default;

private:
    Value value_;
};
Foundation::NSError toNSError(const ChannelError& e);

// Passed up when the handshake completes, before the channel counts as active.
struct NoiseAuthenticateKeyEvent {
    std::optional<Foundation::Data> key;
    bool operator==(const NoiseAuthenticateKeyEvent&) const = default;
};

// What the handler asks of the channel it sits in.
class NoiseHandlerContext {
public:
    virtual ~NoiseHandlerContext() = default;
    // Towards the transport; flushed only by flush().
    virtual void writeFrame(const NoiseSocketFrame& frame) = 0;
    virtual void flush() = 0;
    // Close the channel, both directions.
    virtual void close() = 0;
    // Ask the transport for more input.
    virtual void read() = 0;
    // Towards the application.
    virtual void fireAuthenticateKeyEvent(const NoiseAuthenticateKeyEvent& event) = 0;
    virtual void fireChannelActive() = 0;
    virtual void fireChannelRead(Foundation::Data plaintext) = 0;

    // Optional fast path for outbound transport frames: appends a transport frame header for
    // `payloadLength` bytes and returns where the payload goes, or null to use writeFrame.
    virtual std::uint8_t* appendTransportFrame(std::size_t payloadLength) {
        (void)payloadLength;
        return nullptr;
    }
    // Takes back the frame of the last appendTransportFrame (its encryption failed).
    virtual void dropLastTransportFrame() {}
};

class NoiseHandler {
public:
    struct ProtocolVersion {
        std::uint8_t major = 0, minor = 1, patch = 0;
    };
    enum class State : std::uint8_t { idle, handshaking, active, closed };

    // Called with the peer's static key once the handshake completes. The result stands for
    // the owner's future: true (succeeded) clears the callback; false keeps it and the
    // channel stays open.
    using HandshakeCompletion = std::function<bool(const std::optional<Foundation::Data>& peerKey)>;
    // Makes the ephemeral key pair of the handshake (tests inject fixed keys).
    using EphemeralKeySource = std::function<Noise::Result<Noise::KeyPair>()>;

    // The static key pair is shared, not copied: one pair serves every connection of its owner.
    NoiseHandler(HandshakeRole role, Noise::NoiseProtocol proto, Noise::SharedKeyPair staticKeyPair,
                 std::optional<Foundation::Data> otherParticipentKey, HandshakeCompletion handshakeCompletion = {});
    NoiseHandler(HandshakeRole role, Noise::NoiseProtocol proto, std::optional<Noise::KeyPair> staticKeyPair,
                 std::optional<Foundation::Data> otherParticipentKey, HandshakeCompletion handshakeCompletion = {});
    virtual ~NoiseHandler() = default;
    NoiseHandler(const NoiseHandler&) = delete;
    NoiseHandler& operator=(const NoiseHandler&) = delete;

    void setEphemeralKeySource(EphemeralKeySource source) { ephemeralSource_ = std::move(source); }

    // Channel events. channelActive is held back until the handshake completes.
    virtual void channelActive(NoiseHandlerContext& context);
    virtual void handlerAdded(NoiseHandlerContext& context, bool channelIsActive);
    virtual void channelInactive(NoiseHandlerContext& context);
    virtual void handlerRemoved(NoiseHandlerContext& context);
    virtual void startHandshakeIfNeeded(NoiseHandlerContext& context);
    virtual void channelRead(NoiseHandlerContext& context, const NoiseSocketFrame& frame);
    // Encrypts `data` into transport frames of at most 32751 plaintext bytes each (not
    // flushed). Before the handshake completes the channel is closed and invalidState
    // returned; an empty write sends nothing.
    virtual std::expected<void, ChannelError> write(NoiseHandlerContext& context, std::span<const std::uint8_t> data);
    // The transport-frame rule of channelRead without copies: decrypts a non-empty inbound
    // transport payload into `out` (room for payload.size() - 16 bytes) and returns the
    // plaintext length. Failures are handled as in channelRead (printed, closed, state kept).
    std::expected<std::size_t, ChannelError> readTransport(NoiseHandlerContext& context,
                                                           std::span<const std::uint8_t> payload, std::uint8_t* out);
    // Prints "error: <text>" and closes.
    virtual void errorCaught(NoiseHandlerContext& context, const ChannelError& error);
    virtual std::expected<void, ChannelError> writeHandshakeMessage(NoiseHandlerContext& context,
                                                                    std::span<const std::uint8_t> payload);
    virtual std::expected<void, ChannelError> initializeHandshake(NoiseHandlerContext& context);

    static constexpr std::size_t maxChunk = 32751; // 32767 less the 16-byte tag

    ProtocolVersion protocolVersion() const { return protocolVersion_; }
    HandshakeRole role() const { return role_; }
    const Noise::NoiseProtocol& proto() const { return proto_; }
    const Noise::SharedKeyPair& staticKeyPair() const { return staticKeyPair_; }
    const std::optional<Foundation::Data>& otherParticipentKey() const { return otherParticipentKey_; }
    State state() const;
    bool hasHandshakeCompletion() const { return static_cast<bool>(handshakeCompletion_); }

    // The handshake in progress (handshaking only) and the transport cipher states (active only).
    Noise::HandshakeState* handshakeState();
    Noise::CipherState* c1();
    Noise::CipherState* c2();

    // Why the handler last closed the channel: the error, or a refused version.
    const std::optional<ChannelError>& lastFailure() const { return lastFailure_; }
    bool refusedVersion() const { return refusedVersion_; }

    // Whether a received version (major, minor) is accepted by one of version `own`.
    static bool acceptsVersion(ProtocolVersion own, std::uint8_t peerMajor, std::uint8_t peerMinor);

protected:
    void completeHandshake(NoiseHandlerContext& context, Noise::CipherState c1, Noise::CipherState c2);
    void failInbound(NoiseHandlerContext& context, const ChannelError& error);
    // One line to the system log (subsystem "co.quillstream.NoiseChannel", error level).
    void printLine(std::string_view line);

private:
    struct Idle {};
    struct Handshaking {
        Noise::HandshakeState handshake;
    };
    struct Active {
        Noise::CipherState c1;
        Noise::CipherState c2;
    };
    struct Closed {};
    std::expected<void, ChannelError> handleFrame(NoiseHandlerContext& context, const NoiseSocketFrame& frame);

    ProtocolVersion protocolVersion_{};
    HandshakeRole role_;
    Noise::NoiseProtocol proto_;
    Noise::SharedKeyPair staticKeyPair_;
    std::optional<Foundation::Data> otherParticipentKey_;
    std::variant<Idle, Handshaking, Active, Closed> state_;
    HandshakeCompletion handshakeCompletion_;
    EphemeralKeySource ephemeralSource_;
    std::optional<ChannelError> lastFailure_;
    bool refusedVersion_ = false;
};

class NoiseClientHandler : public NoiseHandler {
public:
    NoiseClientHandler(Noise::NoiseProtocol proto, std::optional<Noise::KeyPair> staticKeyPair = std::nullopt,
                       std::optional<Foundation::Data> otherParticipentKey = std::nullopt,
                       HandshakeCompletion handshakeCompletion = {})
        : NoiseHandler(HandshakeRole::initiator, std::move(proto), std::move(staticKeyPair),
                       std::move(otherParticipentKey), std::move(handshakeCompletion)) {}
    NoiseClientHandler(Noise::NoiseProtocol proto, Noise::SharedKeyPair staticKeyPair,
                       std::optional<Foundation::Data> otherParticipentKey = std::nullopt,
                       HandshakeCompletion handshakeCompletion = {})
        : NoiseHandler(HandshakeRole::initiator, std::move(proto), std::move(staticKeyPair),
                       std::move(otherParticipentKey), std::move(handshakeCompletion)) {}
};

class NoiseServerHandler : public NoiseHandler {
public:
    NoiseServerHandler(Noise::NoiseProtocol proto, Noise::KeyPair staticKeyPair,
                       HandshakeCompletion handshakeCompletion = {})
        : NoiseHandler(HandshakeRole::responder, std::move(proto),
                       std::optional<Noise::KeyPair>(std::move(staticKeyPair)), std::nullopt,
                       std::move(handshakeCompletion)) {}
    NoiseServerHandler(Noise::NoiseProtocol proto, Noise::SharedKeyPair staticKeyPair,
                       HandshakeCompletion handshakeCompletion = {})
        : NoiseHandler(HandshakeRole::responder, std::move(proto), std::move(staticKeyPair), std::nullopt,
                       std::move(handshakeCompletion)) {}
};

} // namespace NoiseChannel
