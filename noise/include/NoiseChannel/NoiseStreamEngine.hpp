#pragma once
// The byte-level core of a Noise stream, sans I/O: bytes from the transport in, bytes for the
// transport and plaintext out. NoiseStream (Asio) drives it; tests drive it directly.
//
// Handshake frames are handled as they arrive; transport frames only when the application
// reads, one frame at a time, decrypted straight into the reader's buffer when it fits. So
// what is buffered stays bounded: one transport read, one partial frame and at most one
// frame's plaintext, plus whatever setInitialBytes handed over.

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
    // Makes the handshake's ephemeral key pair; a fresh one when empty.
    NoiseHandler::EphemeralKeySource ephemeralKeySource;
    // Most bytes accepted through setInitialBytes.
    std::size_t maxInitialBytes = 1 << 20;
    // Most plaintext bytes taken from one write call (several frames).
    std::size_t maxWriteChunk = 8 * NoiseHandler::maxChunk;
};

// A growable byte buffer that is read from the front and written at the back, without
// zero-filling what it is about to overwrite.
class ByteQueue {
public:
    std::span<const std::uint8_t> view() const { return {data_.get() + begin_, end_ - begin_}; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    void consume(std::size_t n);
    // Room for n more bytes at the back; commit(k) makes k of them part of the queue.
    std::span<std::uint8_t> space(std::size_t n);
    void commit(std::size_t n) { end_ += n; }
    void append(std::span<const std::uint8_t> bytes);
    void dropBack(std::size_t n) { end_ -= n; }
    void clear() { begin_ = end_ = 0; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

class NoiseStreamEngine {
public:
    using PeerKeyPolicy = std::function<bool(const Foundation::Data& peerStaticKey)>;

    // The local static key pair is shared with its owner (a client or server keeps one for
    // every connection); a pair handed over by value becomes this engine's own.
    NoiseStreamEngine(HandshakeRole role, Noise::SharedKeyPair localStatic, NoiseStreamOptions options = {});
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
    std::span<const std::uint8_t> pendingOutput() const { return output_.view(); }
    void consumeOutput(std::size_t n) { output_.consume(n); }

    // Transport input: read up to n bytes into inputSpace(n), then commitInput(count).
    std::span<std::uint8_t> inputSpace(std::size_t n) { return input_.space(n); }
    void commitInput(std::size_t n);
    // The same with a copy.
    void receive(std::span<const std::uint8_t> bytes);
    // The transport's input ended (clean close).
    void receiveEnd();
    // A read or write of the transport failed: reported through the handler like any caught
    // error (its "error: " line), and the stream fails. Nothing more after an earlier failure.
    void transportFailed(std::string_view description);

    // Plaintext for the application: buffered plaintext first, then as many whole frames as
    // fit. 0 when more input is needed, at the end, or after a failure (see error()).
    std::size_t read(std::span<std::uint8_t> out);

    // Encrypts up to maxWriteChunk bytes of `data` into pendingOutput(); returns how many were
    // taken (0 for empty data: an empty write sends nothing). Fails the stream on error.
    std::size_t write(std::span<const std::uint8_t> data);

    bool handshakeComplete() const { return handshakeComplete_; }
    // Input ended and every plaintext byte has been read.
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
    void processHandshake();
    bool hasCompleteFrame() const;
    bool genericFrame();
    void fail(NoiseStreamErrc e);
    NoiseStreamErrc classify() const;

    std::unique_ptr<Context> context_;
    std::unique_ptr<NoiseHandler> handler_;
    NoiseStreamOptions options_;
    PeerKeyPolicy policy_;
    ByteQueue output_;
    ByteQueue input_;
    ByteQueue plain_;
    Foundation::Data remoteStaticKey_;
    std::optional<NoiseStreamErrc> error_;
    bool started_ = false;
    bool handshakeComplete_ = false;
    bool inputEnded_ = false;
    bool closed_ = false;
};

} // namespace NoiseChannel
