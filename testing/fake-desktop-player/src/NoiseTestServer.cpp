/*
 * Runs a test server that speaks Noise over Unix and TCP sockets. listenUnix and listenTCP bind an
 * acceptor on a fresh strand and pass it to acceptOn, which records a closer and an accept
 * coroutine; start() launches the queued coroutines, and acceptors added after start begin at
 * once. Each accepted connection runs serve() on its own strand: it is counted, then either handed
 * raw to rawHandler_ or taken through the responder handshake, its peer's static key recorded
 * under mutex_, and passed to handler_. stop() posts the closes, drops the event loop group, which
 * ends open connections, and removes the Unix socket file; after that, start and both listen calls
 * refuse because group_ is null.
 */
#include "FakeDesktopPlayer/NoiseTestServer.hpp"

#include <filesystem>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace FakeDesktopPlayer {

// A thread count of 0 becomes 1, so the group always has at least one loop. The key pair is shared
// and const so every stream can use it.
NoiseTestServer::NoiseTestServer(Noise::KeyPair&& keyPair, Handler handler, std::size_t threads)
    : keyPair_(std::make_shared<const Noise::KeyPair>(std::move(keyPair))), handler_(std::move(handler)),
      group_(std::make_unique<Foundation::EventLoopGroup>(threads == 0 ? 1 : threads)) {}

NoiseTestServer::~NoiseTestServer() {
    // stop() does nothing on a server that never started, so in that case the closers never run
    // and everything is released by the clears below and by member destruction.
    stop();
    // The acceptors go before their loops.
    acceptLoops_.clear();
    closers_.clear();
    acceptors_.clear();
}

std::expected<void, std::string> NoiseTestServer::listenUnix(const std::string& path) {
    boost::system::error_code ec;
    // Any existing file at the path is removed first, and the error is ignored, so a socket file
    // left by an earlier run does not make bind fail.
    std::filesystem::remove(path, ec);
    if (!group_) return std::unexpected("the server has stopped");
    // The strand is the acceptor's executor; acceptOn takes it back from the acceptor and runs
    // both the accept loop and the close on it.
    auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(group_->makeStrand());
    try {
        asio::local::stream_protocol::endpoint endpoint(path);
        acceptor->open(endpoint.protocol());
        acceptor->bind(endpoint);
        acceptor->listen();
    } catch (const boost::system::system_error& e) {
        return std::unexpected(std::string("cannot listen on ") + path + ": " + e.code().message());
    }
    // Remembered so that stop() can delete the socket file.
    unixPath_ = path;
    acceptOn(acceptor);
    return {};
}

std::expected<void, std::string> NoiseTestServer::listenTCP(const std::string& host, std::uint16_t port) {
    if (!group_) return std::unexpected("the server has stopped");
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(group_->makeStrand());
    try {
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
        acceptor->open(endpoint.protocol());
        // Lets a restarted server bind a port whose earlier connections still linger in the
        // kernel.
        acceptor->set_option(asio::socket_base::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen();
        // Read back from the bound socket, so asking for port 0 stores the port the system
        // actually picked.
        port_ = acceptor->local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) + ": " + e.code().message());
    }
    acceptOn(acceptor);
    return {};
}

template <class Acceptor>
void NoiseTestServer::acceptOn(std::shared_ptr<Acceptor> acceptor) {
    // The acceptor is used from its own strand only: the accept loop and the close.
    auto strand = acceptor->get_executor();
    // The closer only posts the close onto the strand, so it never runs alongside a pending
    // async_accept; the captured pointer keeps the acceptor alive until the post runs.
    closers_.push_back([acceptor, strand] {
        asio::post(strand, [acceptor] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        });
    });
    acceptors_.push_back(acceptor);
    // The group itself, not group_: stop() clears that while the loop may still run.
    auto loop = [this, acceptor, group = group_.get()]() -> asio::awaitable<void> {
        for (;;) {
            boost::system::error_code ec;
            auto socket =
                co_await acceptor->async_accept(group->makeStrand(), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // Only a closed acceptor ends the loop; any other accept error is skipped and
                // accepting goes on.
                if (!acceptor->is_open()) co_return;
                continue;
            }
            if constexpr (std::is_same_v<Acceptor, asio::ip::tcp::acceptor>)
                socket.set_option(asio::ip::tcp::no_delay(true), ec);
            // Detached: the loop accepts again at once, and serve owns the socket from here on.
            asio::co_spawn(socket.get_executor(), serve(ServerSocket(std::move(socket))), asio::detached);
        }
    };
    // Kept as a function so the spawn can wait for start().
    acceptLoops_.push_back([strand, loop] { asio::co_spawn(strand, loop, asio::detached); });
    if (started_) {
        // Once started, start() no longer walks acceptLoops_, so the new loop is spawned here and
        // its entry dropped.
        acceptLoops_.back()();
        acceptLoops_.pop_back();
    }
}

asio::awaitable<void> NoiseTestServer::serve(ServerSocket socket) {
    // total_ counts every connection and open_ the live ones. maxOpen_ is raised with a
    // compare-exchange loop: seeing 3 with now at 4 stores 4, but if another thread stored 5
    // first, seen is reloaded as 5 and the loop ends.
    struct Count {
        NoiseTestServer& s;
        explicit Count(NoiseTestServer& server) : s(server) {
            s.total_++;
            const auto now = ++s.open_;
            auto seen = s.maxOpen_.load();
            while (now > seen && !s.maxOpen_.compare_exchange_weak(seen, now)) {
            }
        }
        // Runs on every way out of serve, including when the coroutine is destroyed along with the
        // group.
        ~Count() { s.open_--; }
    } count(*this);

    // With a raw handler set, no handshake happens; its exceptions are dropped and the socket is
    // closed either way.
    if (rawHandler_) {
        try {
            co_await rawHandler_(socket);
        } catch (const std::exception&) {
        }
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return;
    }
    ServerStream stream(std::move(socket), NoiseChannel::HandshakeRole::responder, keyPair_);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::redirect_error(asio::use_awaitable, ec));
    // After a failed handshake neither the key is recorded nor the handler run; the socket is
    // still shut down below.
    if (!ec) {
        {
            // Connections on different strands append here while peerKeys() may read from another
            // thread.
            std::lock_guard lock(mutex_);
            peerKeys_.push_back(stream.remoteStaticKey());
        }
        try {
            co_await handler_(stream);
        } catch (const std::exception&) {
        }
    }
    boost::system::error_code ignored;
    // Shutting down both directions before close lets the peer see the end of the stream.
    stream.next_layer().shutdown(ServerSocket::shutdown_both, ignored);
    stream.next_layer().close(ignored);
}

void NoiseTestServer::start() {
    // A stopped server has no group, so it cannot be started again.
    if (started_ || !group_) return;
    started_ = true;
    // Each deferred accept loop is spawned exactly once; the list is cleared so none runs twice.
    for (const auto& begin : acceptLoops_) begin();
    acceptLoops_.clear();
}

void NoiseTestServer::stop() {
    // Never started: nothing to close, and the socket file is left in place.
    if (!started_) return;
    for (const auto& c : closers_) c();
    closers_.clear();
    acceptors_.clear();
    // Releasing the loops stops them and destroys what they still hold: open connections end.
    group_.reset();
    started_ = false;
    if (!unixPath_.empty()) {
        std::error_code ec;
        std::filesystem::remove(unixPath_, ec);
    }
}

std::vector<Foundation::Data> NoiseTestServer::peerKeys() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller can read it while connections keep
    // appending.
    return peerKeys_;
}

} // namespace FakeDesktopPlayer
