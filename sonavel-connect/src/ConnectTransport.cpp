#include "SonavelConnect/ConnectTransport.hpp"

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "SonavelConnect/RequestError.hpp"

namespace SonavelConnect {

// ---- EventLoopGroup ----

// One io_context per thread. A connection stays on the loop it was given, so its reads,
// writes and completions never move between threads: on a shared multi-threaded context
// each completion could wake the other thread, and a large upload then spent more time
// handing off than encrypting and sending.
struct EventLoopGroup::Impl {
    struct Loop {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    };
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> next{0};

    Loop& pick() { return *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
};

EventLoopGroup::EventLoopGroup(std::size_t threads) : impl_(std::make_shared<Impl>()) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) impl_->loops.push_back(std::make_unique<Impl::Loop>());
    for (std::size_t i = 0; i < threads; ++i) {
        // Each thread keeps the loops alive for as long as it runs, so a group released on
        // one of its own threads does not pull its loop from under it.
        impl_->threads.emplace_back([impl = impl_, i] { impl->loops[i]->context.run(); });
    }
}

EventLoopGroup::~EventLoopGroup() {
    for (auto& loop : impl_->loops) {
        loop->guard.reset();
        loop->context.stop();
    }
    for (auto& t : impl_->threads) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else if (t.joinable()) t.join();
    }
}

std::shared_ptr<EventLoopGroup> EventLoopGroup::shared() {
    static const auto group = std::make_shared<EventLoopGroup>(2);
    return group;
}

std::size_t EventLoopGroup::threadCount() const { return impl_->loops.size(); }
asio::io_context& EventLoopGroup::context() { return impl_->loops.front()->context; }
asio::any_io_executor EventLoopGroup::executor() { return impl_->pick().context.get_executor(); }
asio::any_io_executor EventLoopGroup::makeStrand() { return asio::make_strand(impl_->pick().context.get_executor()); }

// ---- IdleGuardedStream ----

IdleGuardedStream::State::State(TransportSocket s, std::chrono::seconds t)
    : socket(std::move(s)), timer(socket.get_executor()), timeout(t), lastActivity(std::chrono::steady_clock::now()) {}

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
    if (timeout.count() > 0) state_->arm();
}

IdleGuardedStream::~IdleGuardedStream() { close(); }

void IdleGuardedStream::close() {
    state_->stopped = true;
    state_->timer.cancel();
    boost::system::error_code ignored;
    if (state_->socket.is_open()) {
        state_->socket.shutdown(TransportSocket::shutdown_both, ignored);
        state_->socket.close(ignored);
    }
}

asio::awaitable<std::expected<Foundation::Data, Foundation::Error>> ConnectTransport::prepare(IdleGuardedStream&) {
    co_return Foundation::Data();
}

// ---- Transports ----

asio::awaitable<std::expected<TransportSocket, Foundation::Error>> TCPTransport::connect(asio::any_io_executor executor) {
    boost::system::error_code ec;
    asio::ip::tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(host_, std::to_string(port_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(Foundation::Error(SystemError(ec)));
    asio::ip::tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(Foundation::Error(SystemError(ec)));
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return TransportSocket(std::move(socket));
}

asio::awaitable<std::expected<TransportSocket, Foundation::Error>> UnixSocketTransport::connect(asio::any_io_executor executor) {
    boost::system::error_code ec;
    asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint = asio::local::stream_protocol::endpoint(path_);
    } catch (const boost::system::system_error& e) {
        ec = e.code();  // a path too long for a socket address
    }
    if (ec) co_return std::unexpected(Foundation::Error(SystemError(ec)));
    asio::local::stream_protocol::socket socket(executor);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(Foundation::Error(SystemError(ec)));
    co_return TransportSocket(std::move(socket));
}

} // namespace SonavelConnect
