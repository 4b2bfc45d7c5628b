#pragma once
// The lower layers of a client connection, for code that plugs a transport into a client:
// the event-loop group, the transport socket, the all-idle guard, and the transport interface
// (how to open a connection, and the preparation step that runs on it before the Noise
// handshake). This header carries Asio; ConnectClient.hpp does not.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/EventLoopGroup.hpp"

namespace SonavelConnect {

namespace asio = boost::asio;

// A TCP or a Unix-domain stream socket.
using TransportSocket = asio::generic::stream_protocol::socket;

// The network loop group lives in Foundation; clients take theirs from there.
using EventLoopGroup = Foundation::EventLoopGroup;

// The transport socket behind one all-idle timer: every read and write, started or finished,
// restarts it; when nothing has moved for the time-out the socket is closed and timedOut()
// turns true. A time-out of zero disables the guard. Use from the connection's strand only.
class IdleGuardedStream {
public:
    using executor_type = TransportSocket::executor_type;
    using lowest_layer_type = TransportSocket;

    IdleGuardedStream(TransportSocket socket, std::chrono::seconds timeout);
    ~IdleGuardedStream();
    IdleGuardedStream(const IdleGuardedStream&) = delete;
    IdleGuardedStream& operator=(const IdleGuardedStream&) = delete;

    executor_type get_executor() { return state_->socket.get_executor(); }
    TransportSocket& socket() { return state_->socket; }
    lowest_layer_type& lowest_layer() { return state_->socket; }
    bool timedOut() const { return state_->timedOut; }
    // Closes the socket in both directions; pending operations end with operation_aborted.
    void close();
    void close(boost::system::error_code& ec) {
        close();
        ec = {};
    }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [state = state_](auto handler, const MutableBufferSequence& b) {
                state->touch();
                auto ex = asio::get_associated_executor(handler, state->socket.get_executor());
                state->socket.async_read_some(
                    b, asio::bind_executor(
                           ex, [state, h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                               state->touch();
                               std::move(h)(ec, n);
                           }));
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [state = state_](auto handler, const ConstBufferSequence& b) {
                state->touch();
                auto ex = asio::get_associated_executor(handler, state->socket.get_executor());
                state->socket.async_write_some(
                    b, asio::bind_executor(
                           ex, [state, h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                               state->touch();
                               std::move(h)(ec, n);
                           }));
            },
            token, buffers);
    }

private:
    struct State : std::enable_shared_from_this<State> {
        State(TransportSocket s, std::chrono::seconds t);
        void touch() { lastActivity = std::chrono::steady_clock::now(); }
        void arm();
        TransportSocket socket;
        asio::steady_timer timer;
        std::chrono::seconds timeout;
        std::chrono::steady_clock::time_point lastActivity;
        bool timedOut = false;
        bool stopped = false;
    };
    std::shared_ptr<State> state_;
};

// How a client reaches its peer. One transport object serves every connection of a client
// and may be used from several strands at once.
class ConnectTransport {
public:
    virtual ~ConnectTransport() = default;

    // Opens one connection whose socket uses `executor` (the connection's strand).
    virtual asio::awaitable<std::expected<TransportSocket, Foundation::Error>>
    connect(asio::any_io_executor executor) = 0;

    // The preparation step of one connection, run after connecting and before the Noise
    // handshake, under the idle guard. It may exchange bytes with the far end (a multiplexer's
    // connect request); it returns any bytes it read past its own exchange, which the Noise
    // layer then reads first. The default does nothing.
    virtual asio::awaitable<std::expected<Foundation::Data, Foundation::Error>> prepare(IdleGuardedStream& stream);
};

// A TCP connection to a host name or address and port (every address tried in turn).
class TCPTransport : public ConnectTransport {
public:
    TCPTransport(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
    asio::awaitable<std::expected<TransportSocket, Foundation::Error>> connect(asio::any_io_executor executor) override;

private:
    std::string host_;
    std::uint16_t port_;
};

// A Unix-domain stream socket at a path.
class UnixSocketTransport : public ConnectTransport {
public:
    explicit UnixSocketTransport(std::string path) : path_(std::move(path)) {}
    asio::awaitable<std::expected<TransportSocket, Foundation::Error>> connect(asio::any_io_executor executor) override;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace SonavelConnect
