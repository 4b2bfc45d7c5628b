#pragma once
// The byte-level core of a Noise stream, sans I/O: bytes from the transport in, bytes for the
// transport and plaintext out. NoiseStream (Asio) drives it; tests drive it directly.
//
// Inbound frames are decoded only while no plaintext is waiting, so what is buffered stays
// bounded: at most one partial frame plus one transport read, plus the plaintext of one
// frame.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "Foundation/Data.hpp"
#include "Noise/HandshakePattern.hpp"
#include "Noise/KeyPair.hpp"
#include "NoiseChannel/NoiseHandler.hpp"
#include "NoiseChannel/NoiseStreamError.hpp"

namespace NoiseChannel {

struct NoiseStreamOptions {
    // The Noise protocol to run; the system's is "Noise_IX_25519_ChaChaPoly_SHA256".
    Noise::NoiseProtocol proto = Noise::NoiseProtocol::standard();
    // The peer's static key when known in advance (patterns that pre-share it; not for IX).
    std::optional<Foundation::Data> otherParticipentKey;
    // Where the handler's diagnostic lines go; standard output when empty.
    NoiseHandler::PrintSink printSink;
    // Makes the handshake's ephemeral key pair; a fresh one when empty.
    NoiseHandler::EphemeralKeySource ephemeralKeySource;
    // Most bytes accepted through setInitialBytes.
    std::size_t maxInitialBytes = 1 << 20;
    // Most plaintext bytes taken from one write call (several frames).
    std::size_t maxWriteChunk = 8 * NoiseHandler::maxChunk;
};

class NoiseStreamEngine {
public:
    using PeerKeyPolicy = std::function<bool(const Foundation::Data& peerStaticKey)>;

    NoiseStreamEngine(HandshakeRole role, Noise::KeyPair localStatic, NoiseStreamOptions options = {});
    ~NoiseStreamEngine();
    NoiseStreamEngine(const NoiseStreamEngine&) = delete;
    NoiseStreamEngine& operator=(const NoiseStreamEngine&) = delete;

    void setPeerKeyPolicy(PeerKeyPolicy policy) { policy_ = std::move(policy); }
    // Bytes read from the transport before the stream took over; fails the stream
    // (bufferLimitExceeded) beyond maxInitialBytes.
    void setInitialBytes(std::span<const std::uint8_t> bytes);

    // Starts the handshake: the initiator queues its version frame and first message.
    void start();

    // Bytes waiting to go to the transport.
    std::span<const std::uint8_t> pendingOutput() const { return {output_.data() + outputOffset_, output_.size() - outputOffset_}; }
    void consumeOutput(std::size_t n);

    // Bytes from the transport; frames are processed as far as the plaintext bound allows.
    void receive(std::span<const std::uint8_t> bytes);
    // The transport's input ended (clean close).
    void receiveEnd();

    // Plaintext ready for the application (the current frame's remainder).
    std::span<const std::uint8_t> plaintext() const { return {plain_.data() + plainOffset_, plain_.size() - plainOffset_}; }
    void consumePlaintext(std::size_t n);

    // Encrypts up to maxWriteChunk bytes of `data` into pendingOutput(); returns how many were
    // taken (0 for empty data: an empty write sends nothing). Fails the stream on error.
    std::size_t write(std::span<const std::uint8_t> data);

    bool handshakeComplete() const { return handshakeComplete_; }
    // Input ended and every plaintext byte has been taken.
    bool atEnd() const;
    // True when more transport input is needed to make progress.
    bool wantsInput() const;
    const std::optional<NoiseStreamErrc>& error() const { return error_; }
    // The peer's static key once the handshake is complete (empty before).
    const Foundation::Data& remoteStaticKey() const { return remoteStaticKey_; }

    NoiseHandler& handler();
    std::size_t maxWriteChunk() const { return options_.maxWriteChunk; }

private:
    class Context;
    void process();
    void fail(NoiseStreamErrc e);
    NoiseStreamErrc classify() const;

    std::unique_ptr<Context> context_;
    std::unique_ptr<NoiseHandler> handler_;
    NoiseStreamOptions options_;
    PeerKeyPolicy policy_;
    Foundation::Data output_;
    std::size_t outputOffset_ = 0;
    Foundation::Data input_;
    std::size_t inputOffset_ = 0;
    Foundation::Data plain_;
    std::size_t plainOffset_ = 0;
    Foundation::Data remoteStaticKey_;
    std::optional<NoiseStreamErrc> error_;
    bool started_ = false;
    bool handshakeComplete_ = false;
    bool inputEnded_ = false;
    bool closed_ = false;
};

} // namespace NoiseChannel
