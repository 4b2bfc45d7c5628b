#pragma once
// A Noise channel as an Asio stream, over any async byte stream (TCP or Unix socket, an
// idle-guarded stream, beast::test::stream), like asio::ssl::stream over its next layer.
//
//   NoiseChannel::NoiseStream<tcp::socket> stream(std::move(socket), HandshakeRole::responder, keyPair);
//   stream.setPeerKeyPolicy([&](const Foundation::Data& key) { return key == pinnedKey; });
//   co_await stream.async_handshake(asio::use_awaitable);
//   stream.remoteStaticKey();                       // the peer's 32-byte static key
//   http::async_read(stream, buffer, request, ...); // Beast reads and writes work on top
//
// - async_handshake(token), completion void(error_code): runs the whole handshake, the
//   version frame included (the initiator sends it, the responder checks it). When it
//   completes, the peer-key policy (if set) is asked; false fails with peerKeyRefused.
// - async_read_some / async_write_some model AsyncReadStream / AsyncWriteStream. Reads give
//   the plaintext of transport frames; writes are cut into frames of at most 32751 plaintext
//   bytes (at most maxWriteChunk bytes are taken per call). An empty write sends nothing.
// - A clean close of the peer ends reads with asio::error::eof after the frames already
//   received. Failures are codes of NoiseStreamErrc (category "NoiseChannel"); a failed
//   decryption is NoiseStreamErrc::decryptionFailed. After a failure the transport is
//   closed and every later operation fails.
// - One read and one write may be outstanding at once (full duplex), as for any Asio stream;
//   neither while the handshake runs. Use the stream from one strand.
// - Buffering is bounded: one transport read (64 KiB), one partial frame, the plaintext of
//   one frame, and at most maxInitialBytes handed over by setInitialBytes. Frames are
//   decrypted straight into the reader's buffer when it has room for a whole frame.
// - Construction: the next layer (moved in, or built from the argument, e.g. an executor),
//   the role (HandshakeRole::initiator for clients, ::responder for servers), the local
//   static key pair (shared with its owner as a Noise::SharedKeyPair, or moved in), and
//   NoiseStreamOptions (protocol, default "Noise_IX_25519_ChaChaPoly_SHA256"; buffer limits).
//   The handler's one-line diagnostics go to the system log. The stream is not movable: keep
//   it where it was made (or in a unique_ptr).
// - Completion handlers run as for the next layer's operations (its executor, or the
//   handler's associated executor).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

#include "Foundation/Data.hpp"
#include "Noise/KeyPair.hpp"
#include "NoiseChannel/NoiseHandler.hpp"
#include "NoiseChannel/NoiseStreamEngine.hpp"
#include "NoiseChannel/NoiseStreamError.hpp"

namespace NoiseChannel {

class NoiseStreamCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "NoiseChannel"; }
    std::string message(int ev) const override {
        return std::string(NoiseChannel::message(static_cast<NoiseStreamErrc>(ev)));
    }
};

inline const boost::system::error_category& noiseStreamCategory() {
    static const NoiseStreamCategory category;
    return category;
}

inline boost::system::error_code make_error_code(NoiseStreamErrc e) {
    return {static_cast<int>(e), noiseStreamCategory()};
}

} // namespace NoiseChannel

template <>
struct boost::system::is_error_code_enum<NoiseChannel::NoiseStreamErrc> : std::true_type {};

namespace NoiseChannel {

template <class NextLayer>
class NoiseStream {
public:
    using next_layer_type = std::remove_reference_t<NextLayer>;
    using executor_type = typename next_layer_type::executor_type;
    using PeerKeyPolicy = NoiseStreamEngine::PeerKeyPolicy;

    static constexpr std::size_t readChunk = 64 * 1024;

    template <class Arg>
    NoiseStream(Arg&& next, HandshakeRole role, Noise::SharedKeyPair localStatic, NoiseStreamOptions options = {})
        : next_(std::forward<Arg>(next)), engine_(role, std::move(localStatic), std::move(options)) {}
    template <class Arg>
    NoiseStream(Arg&& next, HandshakeRole role, Noise::KeyPair localStatic, NoiseStreamOptions options = {})
        : next_(std::forward<Arg>(next)), engine_(role, std::move(localStatic), std::move(options)) {}

    NoiseStream(NoiseStream&&) = delete; // operations in flight hold a pointer to the stream

    next_layer_type& next_layer() { return next_; }
    const next_layer_type& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }

    // Bytes already read from the transport (for example past a usbmux reply), handled as
    // if they were the first bytes read. Call before async_handshake.
    void setInitialBytes(std::span<const std::uint8_t> bytes) { engine_.setInitialBytes(bytes); }
    // Asked with the peer's static key when the handshake completes; false refuses the peer.
    void setPeerKeyPolicy(PeerKeyPolicy policy) { engine_.setPeerKeyPolicy(std::move(policy)); }

    bool handshakeComplete() const { return engine_.handshakeComplete() && !engine_.error(); }
    // The peer's static public key after a successful handshake (empty before).
    const Foundation::Data& remoteStaticKey() const { return engine_.remoteStaticKey(); }
    // The sans-I/O core, for diagnostics and tests.
    NoiseStreamEngine& engine() { return engine_; }

    template <class Token>
    auto async_handshake(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(HandshakeOp{this}, token, next_);
    }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBufferSequence>{this, buffers}, token, next_);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBufferSequence>{this, buffers}, token, next_);
    }

private:
    boost::system::error_code engineError() const {
        return engine_.error() ? make_error_code(*engine_.error()) : boost::system::error_code{};
    }

    void closeTransport() {
        auto& lowest = boost::beast::get_lowest_layer(next_);
        using Lowest = std::remove_reference_t<decltype(lowest)>;
        if constexpr (requires(Lowest & l, boost::system::error_code & e) { l.close(e); }) {
            boost::system::error_code ignored;
            lowest.close(ignored);
        } else if constexpr (requires(Lowest & l) { l.close(); }) {
            lowest.close();
        }
    }

    // Marks a transport failure so that later operations fail too. A real failure is reported
    // as the handler reports caught errors, and the transport closed; our own close (a cancel,
    // the idle guard) ends operations with operation_aborted or bad_descriptor and is not one.
    void transportFailed(const boost::system::error_code& ec) {
        transportBroken_ = true;
        if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) return;
        engine_.transportFailed(ec.message());
        closeTransport();
    }

    // Why a read or write cannot run now; empty when it can.
    boost::system::error_code transferRefusal() const {
        if (engine_.error()) return engineError();
        if (transportBroken_) return make_error_code(NoiseStreamErrc::streamFailed);
        if (!engine_.handshakeComplete() || handshakeRunning_) return make_error_code(NoiseStreamErrc::notHandshaken);
        return {};
    }

    // Hands `n` bytes just read from the transport to the engine; the transport's end of input
    // is not an error of the operation. False (with `ec` kept) when the transport failed.
    bool takeTransportRead(boost::system::error_code& ec, std::size_t n) {
        if (ec == boost::asio::error::eof) {
            ec = {};
            engine_.receiveEnd();
            return true;
        }
        if (ec) {
            transportFailed(ec);
            return false;
        }
        engine_.commitInput(n);
        return true;
    }

    struct HandshakeOp {
        NoiseStream* s;
        boost::asio::coroutine coro{};
        bool didIO = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            BOOST_ASIO_CORO_REENTER(coro) {
                if (s->engine_.handshakeComplete() || s->handshakeRunning_) {
                    ec = s->engine_.error() ? s->engineError() : make_error_code(NoiseStreamErrc::protocolViolation);
                } else {
                    s->handshakeRunning_ = true;
                    s->engine_.start();
                    for (;;) {
                        if (s->engine_.error()) {
                            ec = s->engineError();
                            break;
                        }
                        if (!s->engine_.pendingOutput().empty()) {
                            didIO = true;
                            BOOST_ASIO_CORO_YIELD boost::asio::async_write(
                                s->next_,
                                boost::asio::buffer(s->engine_.pendingOutput().data(),
                                                    s->engine_.pendingOutput().size()),
                                std::move(self));
                            if (ec) {
                                s->transportFailed(ec);
                                break;
                            }
                            s->engine_.consumeOutput(n);
                            continue;
                        }
                        if (s->engine_.handshakeComplete()) break;
                        didIO = true;
                        BOOST_ASIO_CORO_YIELD s->next_.async_read_some(s->inputSpace(), std::move(self));
                        if (!s->takeTransportRead(ec, n)) break;
                    }
                    s->handshakeRunning_ = false;
                    if (ec && s->engine_.error()) s->closeTransport();
                }
                if (!didIO) {
                    BOOST_ASIO_CORO_YIELD boost::asio::post(s->next_.get_executor(),
                                                            boost::asio::append(std::move(self), ec, std::size_t{0}));
                }
                self.complete(ec);
            }
        }
    };

    template <class MutableBufferSequence>
    struct ReadOp {
        NoiseStream* s;
        MutableBufferSequence buffers;
        boost::asio::coroutine coro{};
        bool didIO = false;
        std::size_t copied = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            BOOST_ASIO_CORO_REENTER(coro) {
                // Nothing asked, nothing read.
                if (boost::asio::buffer_size(buffers) != 0) ec = s->transferRefusal();
                if (!ec && boost::asio::buffer_size(buffers) != 0) {
                    for (;;) {
                        copied = s->readInto(buffers);
                        if (copied > 0) break;
                        if (s->engine_.error()) {
                            ec = s->engineError();
                            s->closeTransport();
                            break;
                        }
                        if (s->engine_.atEnd()) {
                            ec = boost::asio::error::eof;
                            break;
                        }
                        didIO = true;
                        BOOST_ASIO_CORO_YIELD s->next_.async_read_some(s->inputSpace(), std::move(self));
                        if (!s->takeTransportRead(ec, n)) break;
                    }
                }
                if (!didIO) {
                    BOOST_ASIO_CORO_YIELD boost::asio::post(s->next_.get_executor(),
                                                            boost::asio::append(std::move(self), ec, copied));
                }
                self.complete(ec, copied);
            }
        }
    };

    template <class ConstBufferSequence>
    struct WriteOp {
        NoiseStream* s;
        ConstBufferSequence buffers;
        boost::asio::coroutine coro{};
        bool didIO = false;
        std::size_t taken = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            BOOST_ASIO_CORO_REENTER(coro) {
                // An empty write sends nothing.
                if (boost::asio::buffer_size(buffers) != 0) ec = s->transferRefusal();
                if (!ec && boost::asio::buffer_size(buffers) != 0) {
                    taken = s->encrypt(buffers);
                    if (s->engine_.error()) {
                        ec = s->engineError();
                        taken = 0;
                        s->closeTransport();
                    } else {
                        didIO = true;
                        BOOST_ASIO_CORO_YIELD boost::asio::async_write(
                            s->next_,
                            boost::asio::buffer(s->engine_.pendingOutput().data(), s->engine_.pendingOutput().size()),
                            std::move(self));
                        s->engine_.consumeOutput(n);
                        if (ec) {
                            s->transportFailed(ec);
                            taken = 0;
                        }
                    }
                }
                if (!didIO) {
                    BOOST_ASIO_CORO_YIELD boost::asio::post(s->next_.get_executor(),
                                                            boost::asio::append(std::move(self), ec, taken));
                }
                self.complete(ec, taken);
            }
        }
    };

    boost::asio::mutable_buffer inputSpace() {
        auto space = engine_.inputSpace(readChunk);
        return boost::asio::buffer(space.data(), space.size());
    }

    // Fills the buffers in order from the engine, as far as it has plaintext.
    template <class MutableBufferSequence>
    std::size_t readInto(const MutableBufferSequence& buffers) {
        std::size_t total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() == 0) continue;
            const std::size_t n = engine_.read(std::span<std::uint8_t>(static_cast<std::uint8_t*>(b.data()), b.size()));
            total += n;
            if (n < b.size()) break;
        }
        return total;
    }

    // Encrypts the front of `buffers` (up to maxWriteChunk bytes) into pending output.
    template <class ConstBufferSequence>
    std::size_t encrypt(const ConstBufferSequence& buffers) {
        const std::size_t total = boost::asio::buffer_size(buffers);
        const std::size_t want = std::min(total, engine_.maxWriteChunk());
        auto first = boost::asio::buffer(*boost::asio::buffer_sequence_begin(buffers));
        if (first.size() >= want) {
            return engine_.write(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(first.data()), want));
        }
        staging_.resize(want);
        boost::asio::buffer_copy(boost::asio::buffer(staging_), buffers, want);
        return engine_.write(std::span<const std::uint8_t>(staging_.data(), want));
    }

    NextLayer next_;
    NoiseStreamEngine engine_;
    Foundation::Data staging_;
    bool handshakeRunning_ = false;
    bool transportBroken_ = false;
};

} // namespace NoiseChannel
