#include "NoiseChannel/NoiseStreamEngine.hpp"

#include <algorithm>

namespace NoiseChannel {

namespace {
// One frame of the largest size the decoder reads, plus slack for a transport read.
constexpr std::size_t kMaxBufferedInputBeyondInitial = 4 * (NoiseSocketFraming::headerLength + NoiseSocketFraming::maxDecodedPayload);
} // namespace

// Connects the handler's requests to the engine's buffers.
class NoiseStreamEngine::Context final : public NoiseHandlerContext {
public:
    explicit Context(NoiseStreamEngine& engine) : engine_(engine) {}

    void writeFrame(const NoiseSocketFrame& frame) override {
        if (!NoiseSocketFraming::encode(frame, engine_.output_)) engine_.fail(NoiseStreamErrc::framingError);
    }
    void flush() override {}
    void close() override { engine_.closed_ = true; }
    void read() override {}
    void fireAuthenticateKeyEvent(const NoiseAuthenticateKeyEvent& event) override {
        engine_.remoteStaticKey_ = event.key.value_or(Foundation::Data{});
    }
    void fireChannelActive() override {
        engine_.handshakeComplete_ = true;
        if (engine_.policy_ && !engine_.policy_(engine_.remoteStaticKey_)) {
            engine_.fail(NoiseStreamErrc::peerKeyRefused);
            engine_.closed_ = true;
        }
    }
    void fireChannelRead(Foundation::Data plaintext) override {
        engine_.plain_ = std::move(plaintext);
        engine_.plainOffset_ = 0;
    }

private:
    NoiseStreamEngine& engine_;
};

NoiseStreamEngine::NoiseStreamEngine(HandshakeRole role, Noise::KeyPair localStatic, NoiseStreamOptions options)
    : context_(std::make_unique<Context>(*this)), options_(std::move(options)) {
    handler_ = std::make_unique<NoiseHandler>(role, options_.proto, std::move(localStatic), options_.otherParticipentKey);
    if (options_.printSink) handler_->setPrintSink(options_.printSink);
    if (options_.ephemeralKeySource) handler_->setEphemeralKeySource(options_.ephemeralKeySource);
    if (options_.maxWriteChunk == 0) options_.maxWriteChunk = NoiseHandler::maxChunk;
}

NoiseStreamEngine::~NoiseStreamEngine() = default;

NoiseHandler& NoiseStreamEngine::handler() { return *handler_; }

void NoiseStreamEngine::fail(NoiseStreamErrc e) {
    if (!error_) error_ = e;
}

NoiseStreamErrc NoiseStreamEngine::classify() const {
    if (handler_->refusedVersion()) return NoiseStreamErrc::versionRefused;
    const auto& failure = handler_->lastFailure();
    if (!failure) return handshakeComplete_ ? NoiseStreamErrc::streamFailed : NoiseStreamErrc::handshakeFailed;
    if (std::holds_alternative<NoiseSocketFramingError>(failure->value())) return NoiseStreamErrc::framingError;
    if (std::holds_alternative<InternalError>(failure->value())) return NoiseStreamErrc::protocolViolation;
    return handshakeComplete_ ? NoiseStreamErrc::decryptionFailed : NoiseStreamErrc::handshakeFailed;
}

void NoiseStreamEngine::setInitialBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > options_.maxInitialBytes) {
        fail(NoiseStreamErrc::bufferLimitExceeded);
        return;
    }
    input_.append(bytes);
    if (started_) process();
}

void NoiseStreamEngine::start() {
    if (started_) return;
    started_ = true;
    if (error_) return;
    handler_->channelActive(*context_);
    if (closed_) {
        fail(classify());
        return;
    }
    process();
}

void NoiseStreamEngine::consumeOutput(std::size_t n) {
    outputOffset_ = std::min(output_.size(), outputOffset_ + n);
    if (outputOffset_ == output_.size()) {
        output_.clear();
        outputOffset_ = 0;
    }
}

void NoiseStreamEngine::receive(std::span<const std::uint8_t> bytes) {
    if (error_ || closed_) return;
    if (input_.size() - inputOffset_ + bytes.size() > options_.maxInitialBytes + kMaxBufferedInputBeyondInitial) {
        fail(NoiseStreamErrc::bufferLimitExceeded);
        return;
    }
    input_.append(bytes);
    process();
}

void NoiseStreamEngine::receiveEnd() {
    inputEnded_ = true;
    if (!handshakeComplete_) fail(NoiseStreamErrc::closedDuringHandshake);
}

void NoiseStreamEngine::process() {
    // Frames are taken one at a time, and only while no plaintext waits, which bounds what
    // is held in memory whatever the peer sends.
    while (!error_ && !closed_ && plain_.size() == plainOffset_) {
        std::size_t consumed = 0;
        auto decoded = NoiseSocketFraming::decode(std::span<const std::uint8_t>(input_).subspan(inputOffset_), consumed);
        inputOffset_ += consumed;
        if (!decoded) {
            handler_->errorCaught(*context_, decoded.error());
            fail(NoiseStreamErrc::framingError);
            break;
        }
        if (!*decoded) break;
        handler_->channelRead(*context_, **decoded);
        if (closed_) fail(classify());
    }
    if (inputOffset_ == input_.size()) {
        input_.clear();
        inputOffset_ = 0;
    } else if (inputOffset_ > 64 * 1024) {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inputOffset_));
        inputOffset_ = 0;
    }
}

void NoiseStreamEngine::consumePlaintext(std::size_t n) {
    plainOffset_ = std::min(plain_.size(), plainOffset_ + n);
    if (plainOffset_ == plain_.size()) {
        plain_.clear();
        plainOffset_ = 0;
        process();
    }
}

std::size_t NoiseStreamEngine::write(std::span<const std::uint8_t> data) {
    if (error_ || data.empty()) return 0;
    const auto taken = data.first(std::min(data.size(), options_.maxWriteChunk));
    auto result = handler_->write(*context_, taken);
    if (!result) {
        const bool nonce = result.error().is(Noise::NonceError::nonceOverflow);
        fail(handshakeComplete_ ? (nonce ? NoiseStreamErrc::encryptionFailed : NoiseStreamErrc::streamFailed)
                                : NoiseStreamErrc::notHandshaken);
        return 0;
    }
    return taken.size();
}

bool NoiseStreamEngine::atEnd() const { return inputEnded_ && !error_ && plain_.size() == plainOffset_; }

bool NoiseStreamEngine::wantsInput() const {
    return !inputEnded_ && !error_ && !closed_ && plain_.size() == plainOffset_;
}

} // namespace NoiseChannel
