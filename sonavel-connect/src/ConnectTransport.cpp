/*
 * Supplies the byte streams a request runs over: the TCP and Unix-socket transports connect, and
 * IdleGuardedStream wraps the socket with an idle timer that shuts it down once no activity has
 * been recorded for the whole time-out. The timer state is shared and held only weakly by the
 * timer handler, so a handler that fires after the stream is gone does nothing.
 */
#include "SonavelConnect/ConnectTransport.hpp"

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "SonavelConnect/RequestError.hpp"

namespace SonavelConnect {

// ---- IdleGuardedStream ----

IdleGuardedStream::State::State(TransportSocket s, std::chrono::seconds t)
    : socket(std::move(s)), timer(socket.get_executor()), timeout(t), lastActivity(std::chrono::steady_clock::now()) {}

// Re-arming from lastActivity lets one timer cover a sliding window. With a 30-second time-out and
// activity at 10 s, the wait set for 30 s finds the deadline moved to 40 s and waits again.
void IdleGuardedStream::State::arm() {
    timer.expires_at(lastActivity + timeout);
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->stopped) return;
        if (std::chrono::steady_clock::now() >= self->lastActivity + self->timeout) {
            self->timedOut = true;
            self->stopped = true;
            boost::system::error_code ignored;
            self->socket.shutdown(TransportSocket::shutdown_both, ignored);
            self->socket.close(ignored);
            return;
        }
        self->arm();
    });
}

IdleGuardedStream::IdleGuardedStream(TransportSocket socket, std::chrono::seconds timeout)
    : state_(std::make_shared<State>(std::move(socket), timeout)) {
    // A zero time-out arms no timer, so the stream never times out.
    if (timeout.count() > 0) state_->arm();
}

IdleGuardedStream::~IdleGuardedStream() { close(); }

void IdleGuardedStream::close() {
    // stopped is set first so that a timer handler already queued returns without touching the
    // socket; the is_open check makes a second close, such as the destructor's, do nothing.
    state_->stopped = true;
    state_->timer.cancel();
    boost::system::error_code ignored;
    if (state_->socket.is_open()) {
        state_->socket.shutdown(TransportSocket::shutdown_both, ignored);
        state_->socket.close(ignored);
    }
}

asio::awaitable<std::expected<Foundation::Data, Foundation::Error>> ConnectTransport::prepare(IdleGuardedStream&) {
    // The base transport needs no preamble and leaves no extra bytes for the handshake.
    co_return Foundation::Data();
}

// ---- Transports ----

asio::awaitable<std::expected<TransportSocket, Foundation::Error>>
TCPTransport::connect(asio::any_io_executor executor) {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(executor);
    // An address needs no name look-up: Asio's resolver answers from a thread of its own, and
    // the two hand-offs cost more than a loopback connect.
    if (const auto address = asio::ip::make_address(host_, ec); !ec) {
        co_await socket.async_connect(asio::ip::tcp::endpoint(address, port_),
                                      asio::redirect_error(asio::use_awaitable, ec));
    } else {
        asio::ip::tcp::resolver resolver(executor);
        auto endpoints = co_await resolver.async_resolve(host_, std::to_string(port_),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(Foundation::Error(SystemError(ec)));
        // Tries each resolved endpoint in turn until one connects.
        co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return std::unexpected(Foundation::Error(SystemError(ec)));
    // A failure to set no_delay goes unchecked, and the socket is returned anyway.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return TransportSocket(std::move(socket));
}

asio::awaitable<std::expected<TransportSocket, Foundation::Error>>
UnixSocketTransport::connect(asio::any_io_executor executor) {
    boost::system::error_code ec;
    asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint = asio::local::stream_protocol::endpoint(path_);
    } catch (const boost::system::system_error& e) {
        ec = e.code(); // a path too long for a socket address
    }
    if (ec) co_return std::unexpected(Foundation::Error(SystemError(ec)));
    asio::local::stream_protocol::socket socket(executor);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(Foundation::Error(SystemError(ec)));
    co_return TransportSocket(std::move(socket));
}

} // namespace SonavelConnect
