/*
 * Runs a NoiseHandler over in-memory buffers. Received bytes collect in input_ and are decoded
 * frame by frame and handed to the handler through the private Context. Context's callbacks put
 * encoded frames into output_ and decrypted bytes into plain_, and set the engine's flags. Input
 * is processed only after start. Handshake frames are handled as soon as they arrive, but
 * transport frames wait in input_ until read decrypts them, straight into the caller's buffer when
 * there is room. error_ keeps the first failure, and it or closed_ stops further processing.
 */
#include "NoiseChannel/NoiseStreamEngine.hpp"

#include <algorithm>
#include <cstring>

namespace NoiseChannel {

namespace {
constexpr std::size_t kFrameHeader = NoiseSocketFraming::headerLength;
// Beyond the handed-over bytes: a few of the largest frames the decoder reads.
constexpr std::size_t kMaxBufferedInputBeyondInitial = 4 * (kFrameHeader + NoiseSocketFraming::maxDecodedPayload);

// Accepts the same type bytes as decode, so hasCompleteFrame reports any other byte as a frame
// ready to fail.
bool knownType(std::uint8_t type) { return type == 0x01 || type == 0x02 || type == 0xFF; }
} // namespace

// ---- ByteQueue

void ByteQueue::consume(std::size_t n) {
    // Clamped to the held size. Once the queue is empty both indices return to 0, so later appends
    // start at the front without moving data.
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
}

// Returns n writable bytes after the held ones, to be filled and then committed. When that frees
// enough room and the data starts past 0, the held bytes slide to the front; otherwise the buffer
// grows to the largest of double, exactly enough, or 64 KiB. For example, with capacity 64 KiB, 10
// to 60 held and n = 8 KiB, only 4 KiB are free at the end but 14 KiB in total, so the bytes move.
// Earlier spans do not survive a move or growth.
std::span<std::uint8_t> ByteQueue::space(std::size_t n) {
    if (capacity_ - end_ < n) {
        const std::size_t used = size();
        if (capacity_ - used >= n && begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, used);
        } else {
            const std::size_t capacity = std::max({capacity_ * 2, used + n, std::size_t{64 * 1024}});
            std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
            if (used > 0) std::memcpy(grown.get(), data_.get() + begin_, used);
            data_ = std::move(grown);
            capacity_ = capacity;
        }
        begin_ = 0;
        end_ = used;
    }
    return {data_.get() + end_, n};
}

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    std::memcpy(space(bytes.size()).data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

// ---- the handler's channel

class NoiseStreamEngine::Context final : public NoiseHandlerContext {
public:
    // Turns handler callbacks into changes to engine fields. It holds a reference to the engine
    // that owns it.
    explicit Context(NoiseStreamEngine& engine) : engine_(engine) {}

    void writeFrame(const NoiseSocketFrame& frame) override {
        Foundation::Data bytes;
        // An encoding failure records framingError and writes nothing, without closing.
        if (!NoiseSocketFraming::encode(frame, bytes)) {
            engine_.fail(NoiseStreamErrc::framingError);
            return;
        }
        engine_.output_.append(bytes);
    }
    // Reserves header plus payload in output_ and commits it at once so the handler can encrypt
    // into it. lastFrame_ remembers the size for dropLastTransportFrame. An oversize payload gets
    // null, which sends the handler to writeFrame.
    std::uint8_t* appendTransportFrame(std::size_t payloadLength) override {
        if (payloadLength > NoiseSocketFraming::maxEncodedPayload) return nullptr;
        auto room = engine_.output_.space(kFrameHeader + payloadLength);
        room[0] = 0x02;
        room[1] = static_cast<std::uint8_t>(payloadLength >> 8);
        room[2] = static_cast<std::uint8_t>(payloadLength & 0xFF);
        engine_.output_.commit(room.size());
        lastFrame_ = room.size();
        return room.data() + kFrameHeader;
    }
    void dropLastTransportFrame() override { engine_.output_.dropBack(lastFrame_); }
    // Flushing and read requests do nothing because the caller drains output_ and feeds input
    // itself.
    void flush() override {}
    void close() override { engine_.closed_ = true; }
    void read() override {}
    void fireAuthenticateKeyEvent(const NoiseAuthenticateKeyEvent& event) override {
        // An absent peer key is stored as empty data for the policy.
        engine_.remoteStaticKey_ = event.key.value_or(Foundation::Data{});
    }
    void fireChannelActive() override {
        engine_.handshakeComplete_ = true;
        // The key event has already run, so policy_ sees this handshake's key. A refusing policy
        // fails the engine and closes it.
        if (engine_.policy_ && !engine_.policy_(engine_.remoteStaticKey_)) {
            engine_.fail(NoiseStreamErrc::peerKeyRefused);
            engine_.closed_ = true;
        }
    }
    void fireChannelRead(Foundation::Data plaintext) override { engine_.plain_.append(plaintext); }

private:
    NoiseStreamEngine& engine_;
    std::size_t lastFrame_ = 0;
};

// ---- engine

NoiseStreamEngine::NoiseStreamEngine(HandshakeRole role, Noise::KeyPair localStatic, NoiseStreamOptions options)
    : NoiseStreamEngine(role, std::make_shared<const Noise::KeyPair>(std::move(localStatic)), std::move(options)) {}

NoiseStreamEngine::NoiseStreamEngine(HandshakeRole role, Noise::SharedKeyPair localStatic, NoiseStreamOptions options)
    : context_(std::make_unique<Context>(*this)), options_(std::move(options)) {
    handler_ =
        std::make_unique<NoiseHandler>(role, options_.proto, std::move(localStatic), options_.otherParticipentKey);
    if (options_.ephemeralKeySource) handler_->setEphemeralKeySource(options_.ephemeralKeySource);
    // A chunk size of 0 selects the handler's own maxChunk.
    if (options_.maxWriteChunk == 0) options_.maxWriteChunk = NoiseHandler::maxChunk;
}

NoiseStreamEngine::~NoiseStreamEngine() = default;

NoiseHandler& NoiseStreamEngine::handler() { return *handler_; }

void NoiseStreamEngine::fail(NoiseStreamErrc e) {
    // Only the first error is kept; later failures cannot overwrite it.
    if (!error_) error_ = e;
}

NoiseStreamErrc NoiseStreamEngine::classify() const {
    // A refused version wins. Without a recorded failure, or with a Noise error, the result is
    // handshakeFailed before completion; after completion it is streamFailed for no record and
    // decryptionFailed for a Noise error.
    if (handler_->refusedVersion()) return NoiseStreamErrc::versionRefused;
    const auto& failure = handler_->lastFailure();
    if (!failure) return handshakeComplete_ ? NoiseStreamErrc::streamFailed : NoiseStreamErrc::handshakeFailed;
    if (std::holds_alternative<NoiseSocketFramingError>(failure->value())) return NoiseStreamErrc::framingError;
    if (std::holds_alternative<InternalError>(failure->value())) return NoiseStreamErrc::protocolViolation;
    if (std::holds_alternative<TransportError>(failure->value())) return NoiseStreamErrc::streamFailed;
    return handshakeComplete_ ? NoiseStreamErrc::decryptionFailed : NoiseStreamErrc::handshakeFailed;
}

void NoiseStreamEngine::setInitialBytes(std::span<const std::uint8_t> bytes) {
    // Oversize initial bytes are rejected whole with nothing buffered. Before start they only
    // wait; after start they are processed at once.
    if (bytes.size() > options_.maxInitialBytes) {
        fail(NoiseStreamErrc::bufferLimitExceeded);
        return;
    }
    input_.append(bytes);
    if (started_) processHandshake();
}

void NoiseStreamEngine::start() {
    // A second call does nothing. An error set earlier, for example by setInitialBytes, still lets
    // start mark the engine started, but the handshake is skipped.
    if (started_) return;
    started_ = true;
    if (error_) return;
    handler_->channelActive(*context_);
    if (closed_) {
        fail(classify());
        return;
    }
    processHandshake();
}

void NoiseStreamEngine::commitInput(std::size_t n) {
    input_.commit(n);
    // The cap is maxInitialBytes plus four of the largest frames, and it is checked after the
    // bytes are committed.
    if (input_.size() > options_.maxInitialBytes + kMaxBufferedInputBeyondInitial) {
        fail(NoiseStreamErrc::bufferLimitExceeded);
        return;
    }
    processHandshake();
}

void NoiseStreamEngine::receive(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    std::memcpy(inputSpace(bytes.size()).data(), bytes.data(), bytes.size());
    commitInput(bytes.size());
}

void NoiseStreamEngine::receiveEnd() {
    inputEnded_ = true;
    // Input that ends before completion fails. After completion atEnd reports the end once
    // everything buffered is drained.
    if (!handshakeComplete_) fail(NoiseStreamErrc::closedDuringHandshake);
}

void NoiseStreamEngine::transportFailed(std::string_view description) {
    // Once an error is set, transport failures are ignored and the first error stands.
    if (error_) return;
    handler_->errorCaught(*context_, TransportError{std::string(description)});
    fail(NoiseStreamErrc::streamFailed);
}

// Decodes and hands over one frame; false when more input is needed or the stream failed.
bool NoiseStreamEngine::genericFrame() {
    std::size_t consumed = 0;
    auto decoded = NoiseSocketFraming::decode(input_.view(), consumed);
    // Consumed bytes are dropped even when decoding fails, so a bad version frame leaves the queue
    // while an unknown type byte consumes nothing.
    input_.consume(consumed);
    if (!decoded) {
        handler_->errorCaught(*context_, decoded.error());
        fail(NoiseStreamErrc::framingError);
        return false;
    }
    if (!*decoded) return false;
    handler_->channelRead(*context_, **decoded);
    if (closed_) {
        fail(classify());
        return false;
    }
    return true;
}

void NoiseStreamEngine::processHandshake() {
    // Only drives the handshake. At completion it stops and leaves transport frames in input_ for
    // read to decrypt when asked.
    while (started_ && !handshakeComplete_ && !error_ && !closed_) {
        if (!genericFrame()) break;
    }
}

bool NoiseStreamEngine::hasCompleteFrame() const {
    const auto in = input_.view();
    if (in.empty()) return false;
    if (!knownType(in[0])) return true; // an error waiting to be reported
    if (in.size() < kFrameHeader) return false;
    // Repeats decode's length test without copying, so that read, atEnd and wantsInput can check
    // cheaply.
    return in.size() >= kFrameHeader + ((static_cast<std::size_t>(in[1]) << 8) | in[2]);
}

// Serves buffered plaintext first, then decrypts frames one at a time until out is full or no
// whole frame remains. For example, with out of 100, a frame with 60 plaintext bytes goes directly
// into out. The next 60-byte frame no longer fits the 40 left, so it goes into plain_; 40 bytes
// are copied out and 20 stay buffered.
std::size_t NoiseStreamEngine::read(std::span<std::uint8_t> out) {
    std::size_t total = 0;
    while (total < out.size()) {
        if (!plain_.empty()) {
            const std::size_t n = std::min(plain_.size(), out.size() - total);
            std::memcpy(out.data() + total, plain_.view().data(), n);
            plain_.consume(n);
            total += n;
            continue;
        }
        if (error_ || closed_ || !handshakeComplete_ || !hasCompleteFrame()) break;
        const auto in = input_.view();
        if (in[0] != 0x02) {
            // Anything but a transport frame takes the general road (and fails there).
            if (!genericFrame()) break;
            continue;
        }
        const std::size_t length = (static_cast<std::size_t>(in[1]) << 8) | in[2];
        const auto payload = in.subspan(kFrameHeader, length);
        if (length == 0) { // an empty frame carries nothing
            input_.consume(kFrameHeader);
            continue;
        }
        // A payload shorter than the tag gives 0, which is never decrypted directly.
        const std::size_t plainLength = length >= Noise::Cipher::tagLength ? length - Noise::Cipher::tagLength : 0;
        const bool direct = out.size() - total >= plainLength && plainLength > 0;
        // plain_ gets at least one byte of space so the pointer is valid even for an empty
        // plaintext. On failure that space is left uncommitted.
        std::uint8_t* target = direct ? out.data() + total : plain_.space(std::max<std::size_t>(plainLength, 1)).data();
        auto result = handler_->readTransport(*context_, payload, target);
        // The frame leaves input_ whether or not it decrypted.
        input_.consume(kFrameHeader + length);
        if (!result) {
            fail(classify());
            break;
        }
        if (direct) {
            total += *result;
        } else {
            plain_.commit(*result);
        }
    }
    return total;
}

std::size_t NoiseStreamEngine::write(std::span<const std::uint8_t> data) {
    // Takes at most maxWriteChunk bytes per call and returns how many were taken, or 0 after any
    // error or for empty data, so callers loop over the rest.
    if (error_ || data.empty()) return 0;
    const auto taken = data.first(std::min(data.size(), options_.maxWriteChunk));
    auto result = handler_->write(*context_, taken);
    if (!result) {
        // Nonce exhaustion after the handshake counts as encryptionFailed. Other failures are
        // streamFailed after completion and notHandshaken before it.
        const bool nonce = result.error().is(Noise::NonceError::nonceOverflow);
        fail(handshakeComplete_ ? (nonce ? NoiseStreamErrc::encryptionFailed : NoiseStreamErrc::streamFailed)
                                : NoiseStreamErrc::notHandshaken);
        return 0;
    }
    return taken.size();
}

// The end is reached only when input has ended without error and neither plaintext nor a whole
// frame is left.
bool NoiseStreamEngine::atEnd() const { return inputEnded_ && !error_ && plain_.empty() && !hasCompleteFrame(); }

bool NoiseStreamEngine::wantsInput() const {
    // Input is wanted only while nothing is buffered that read could already return.
    return !inputEnded_ && !error_ && !closed_ && plain_.empty() && !hasCompleteFrame();
}

} // namespace NoiseChannel
