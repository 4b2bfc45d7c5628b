// The server's listeners: binds (TCP and Unix sockets), accept loops, admission of connections,
// and the stop that cancels them all.

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Connection.hpp"
#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/ThreadPool.hpp"
#include "ServerImpl.hpp"
#include "HTTPServerLog.hpp"

// GCC 12 mistakes the deallocation of Asio coroutine frames for a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace HTTPServer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string where(const Endpoint& endpoint) {
    return endpoint.unixSocketPath.empty() ? endpoint.host + ":" + std::to_string(endpoint.port)
                                           : endpoint.unixSocketPath;
}

// The peer's address (what the per-peer cap counts); every Unix-socket peer is "local".
std::string peerName(const StreamProtocol::endpoint& remote) {
    if (remote.protocol().family() != AF_INET && remote.protocol().family() != AF_INET6) return "local";
    tcp::endpoint ip;
    if (remote.size() > ip.capacity()) return "unknown";
    std::memcpy(ip.data(), remote.data(), remote.size());
    ip.resize(remote.size());
    return ip.address().to_string();
}

std::expected<StreamProtocol::endpoint, Foundation::Error> resolve(const Endpoint& endpoint,
                                                                   Foundation::EventLoopGroup& group) {
    if (!endpoint.unixSocketPath.empty()) {
        if (endpoint.unixSocketPath.size() >= sizeof(sockaddr_un::sun_path))
            return std::unexpected(systemError(make_error_code(boost::system::errc::filename_too_long),
                                               "cannot listen on " + endpoint.unixSocketPath));
        return StreamProtocol::endpoint(asio::local::stream_protocol::endpoint(endpoint.unixSocketPath));
    }
    error_code ec;
    const auto address = asio::ip::make_address(endpoint.host, ec);
    if (!ec) return StreamProtocol::endpoint(tcp::endpoint(address, endpoint.port));
    tcp::resolver resolver(group.executor());
    auto results = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
    if (ec || results.empty())
        return std::unexpected(systemError(ec ? ec : asio::error::host_not_found, "cannot resolve " + endpoint.host));
    return StreamProtocol::endpoint(results.begin()->endpoint());
}

// Closes a listener on its strand (the accept loop's own), and removes its Unix socket.
void closeListener(const Listener& listener) {
    asio::post(listener.acceptor->get_executor(), [listener] {
        listener.cancel->emit(asio::cancellation_type::terminal);
        error_code ec;
        listener.acceptor->close(ec);
        if (ec)
            printLine("Error Domain=NSPOSIXErrorDomain Code=" + std::to_string(ec.value()) + " \"" + ec.message() +
                      "\"");
        if (struct stat st{}; !listener.bound.unixSocketPath.empty() &&
                              ::lstat(listener.bound.unixSocketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            ::unlink(listener.bound.unixSocketPath.c_str());
    });
}

} // namespace

std::shared_ptr<Foundation::EventLoopGroup> HTTPServer::Impl::groupForStart() {
    auto group = options.eventLoopGroup
                     ? options.eventLoopGroup
                     : std::make_shared<Foundation::EventLoopGroup>(std::max<std::size_t>(1, options.networkThreads));
    std::lock_guard lock(mutex);
    stopping = false;
    groups.push_back(group);
    return group;
}

std::expected<Listener, Foundation::Error> HTTPServer::Impl::bind(const Endpoint& endpoint,
                                                                  Foundation::EventLoopGroup& group) {
    auto address = resolve(endpoint, group);
    if (!address) return std::unexpected(address.error());
    error_code ec;
    Listener listener{std::make_shared<Acceptor>(group.makeStrand()), endpoint};
    auto& acceptor = *listener.acceptor;
    acceptor.open(address->protocol(), ec);
    if (!ec && endpoint.unixSocketPath.empty()) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(*address, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(systemError(ec, "cannot listen on " + where(endpoint)));
    if (endpoint.unixSocketPath.empty()) {
        const auto local = acceptor.local_endpoint(ec);
        if (!ec) {
            tcp::endpoint ip;
            std::memcpy(ip.data(), local.data(), std::min(local.size(), ip.capacity()));
            listener.bound.port = ip.port();
            listener.bound.host = ip.address().to_string();
        }
    }
    return listener;
}

// Keeps a bound listener in the books and starts accepting on it.
void HTTPServer::Impl::record(Listener listener, std::shared_ptr<Foundation::EventLoopGroup> group) {
    {
        std::lock_guard lock(mutex);
        listeners.push_back(listener);
        ++acceptLoops;
    }
    auto acceptor = listener.acceptor;
    // The loop holds its cancellation signal: the signal must outlive the slot it fills.
    auto accept = [](std::shared_ptr<Impl> self, std::shared_ptr<Acceptor> acceptor, Foundation::EventLoopGroup* group,
                     std::shared_ptr<asio::cancellation_signal>) -> asio::awaitable<void> {
        // Ends the accept loop in the books however the coroutine ends.
        struct Running {
            Impl& impl;
            ~Running() { impl.acceptLoopEnded(); }
        } running{*self};
        co_await asio::this_coro::throw_if_cancelled(false);
        asio::steady_timer backoff(acceptor->get_executor());
        for (;;) {
            StreamProtocol::endpoint remote;
            auto [ec, socket] = co_await acceptor->async_accept(group->makeStrand(), remote, useTuple);
            if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
            if (ec) {
                // Out of descriptors and the like: keep listening once the pressure may have eased.
                printLine("accept failed: " + ec.message());
                backoff.expires_after(std::chrono::milliseconds(100));
                co_await backoff.async_wait(useTuple);
                continue;
            }
            {
                std::lock_guard lock(self->mutex);
                ++self->accepted;
            }
            std::string peer = peerName(remote);
            if (!self->admit(peer)) continue; // the socket closes here
            auto connection = std::make_shared<Connection>(self, std::move(socket), std::move(peer));
            {
                std::lock_guard lock(self->mutex);
                if (self->stopping) continue;
                self->live.emplace(connection.get(), connection);
            }
            connection->start();
        }
    };
    // The group is kept by `groups` until the stop: a loop holding it could drop the last
    // reference on its own thread.
    asio::co_spawn(acceptor->get_executor(), accept(shared_from_this(), acceptor, group.get(), listener.cancel),
                   asio::bind_cancellation_slot(listener.cancel->slot(), asio::detached));
}

void HTTPServer::Impl::startAsync(std::vector<Endpoint> endpoints,
                                  std::function<void(std::expected<void, Foundation::Error>)> done) {
    // One bind task per endpoint on the network loops, which handlers never hold.
    struct Binds {
        std::mutex mutex;
        std::size_t remaining = 0;
        std::expected<void, Foundation::Error> outcome; // the first failure, once there is one
        std::function<void(std::expected<void, Foundation::Error>)> done;
    };
    auto binds = std::make_shared<Binds>();
    binds->done = std::move(done);
    auto group = groupForStart();
    binds->remaining = endpoints.size();
    if (endpoints.empty()) {
        if (binds->done) binds->done({});
        return;
    }
    for (auto& endpoint : endpoints) {
        asio::post(group->executor(), [self = shared_from_this(), group, binds, endpoint = std::move(endpoint)] {
            bool skip = false;
            {
                std::lock_guard lock(binds->mutex);
                skip = !binds->outcome.has_value(); // after a failure the binds not yet begun are skipped
            }
            std::optional<std::expected<Listener, Foundation::Error>> bound;
            if (!skip) bound = self->bind(endpoint, *group);
            std::unique_lock lock(binds->mutex);
            if (bound && !*bound && binds->outcome) {
                binds->outcome = std::unexpected(bound->error());
            } else if (bound && *bound && (!binds->outcome || self->isStopping())) {
                error_code ignored;
                (*bound)->acceptor->close(ignored); // bound after the failure: not recorded, not kept
            } else if (bound && *bound) {
                self->record(std::move(**bound), group); // in the order the binds complete
            }
            if (--binds->remaining != 0) return;
            auto finished = std::move(binds->done);
            auto outcome = binds->outcome;
            lock.unlock();
            if (finished) finished(std::move(outcome));
        });
    }
}

// Takes a place for a new connection of `peer`, or refuses it over a cap.
bool HTTPServer::Impl::admit(const std::string& peer) {
    std::lock_guard lock(mutex);
    const auto it = connectionsPerPeer.find(peer);
    const std::size_t ofPeer = it == connectionsPerPeer.end() ? 0 : it->second;
    if (stopping || connectionCount >= options.maxConnections || ofPeer >= options.maxConnectionsPerPeer) {
        if (!stopping && !refusing) {
            Log::server.notice(connectionCount >= options.maxConnections
                                   ? "connection refused: " + std::to_string(connectionCount) + " connections open"
                                   : "connection refused: " + std::to_string(ofPeer) + " connections of one peer open");
        }
        refusing = !stopping;
        return false;
    }
    refusing = false;
    ++connectionCount;
    ++connectionsPerPeer[peer];
    return true;
}

void HTTPServer::Impl::forget(Connection* connection, const std::string& peer) {
    std::unique_lock lock(mutex);
    live.erase(connection);
    --connectionCount;
    if (const auto it = connectionsPerPeer.find(peer); it != connectionsPerPeer.end() && --it->second == 0)
        connectionsPerPeer.erase(it);
    completeStopIfIdle(lock);
}

void HTTPServer::Impl::acceptLoopEnded() {
    std::unique_lock lock(mutex);
    --acceptLoops;
    completeStopIfIdle(lock);
}

void HTTPServer::Impl::handlerStarted() {
    std::lock_guard lock(mutex);
    ++runningHandlers;
}

void HTTPServer::Impl::handlerEnded() {
    std::unique_lock lock(mutex);
    --runningHandlers;
    completeStopIfIdle(lock);
}

void HTTPServer::Impl::completeStopIfIdle(std::unique_lock<std::mutex>& lock) {
    if (stopCompletions.empty()) return;
    if (!live.empty() || connectionCount != 0 || acceptLoops != 0 || runningHandlers != 0) return;
    completeStop(lock);
}

// Calls the completions of the stops under way (once each) and lets the server's own loop
// groups go.
void HTTPServer::Impl::completeStop(std::unique_lock<std::mutex>& lock) {
    auto completions = std::move(stopCompletions);
    stopCompletions.clear();
    ++stopGeneration;
    std::vector<std::shared_ptr<Foundation::EventLoopGroup>> released;
    // Not on a thread of one of them: that thread would be left to end on its own. stop() and
    // the server's release let them go from their own threads instead.
    const bool onOwnLoop = std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g->isLoopThread(); });
    if (listeners.empty() && live.empty() && acceptLoops == 0 && !onOwnLoop) {
        released = std::move(groups);
        groups.clear();
    }
    lock.unlock();
    for (auto& completion : completions) {
        if (completion) completion();
    }
    released.clear();
    lock.lock();
}

// Closes the listeners and every connection at once (their coroutines are cancelled and their
// bodies fail), then completes when they and the running handlers have ended, or after the
// grace period at most: a handler stuck in its own work finishes on its own, its answer dropped.
void HTTPServer::Impl::stopAsync(std::function<void()> completion) {
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<Listener> closing;
    std::uint64_t generation = 0;
    {
        std::unique_lock lock(mutex);
        stopping = true;
        for (auto& [raw, weak] : live) {
            if (auto c = weak.lock()) connections.push_back(std::move(c));
        }
        closing = std::move(listeners);
        listeners.clear();
        stopCompletions.push_back(std::move(completion));
        generation = stopGeneration;
        if (closing.empty() && connections.empty()) {
            // Nothing to cancel: complete now if nothing runs (handlers may).
            completeStopIfIdle(lock);
            if (stopCompletions.empty()) return;
        }
    }
    for (const auto& listener : closing) closeListener(listener);
    for (auto& c : connections) {
        asio::post(c->strand, [c] { c->stop(); });
    }
    // The bound: on the process's loops, which outlive every server.
    auto bound = std::make_shared<asio::steady_timer>(Foundation::EventLoopGroup::shared()->executor());
    bound->expires_after(options.handlerStopGracePeriod);
    bound->async_wait([weak = weak_from_this(), bound, generation](error_code) {
        auto self = weak.lock();
        if (!self) return;
        std::unique_lock lock(self->mutex);
        if (self->stopGeneration == generation && !self->stopCompletions.empty()) self->completeStop(lock);
    });
}

} // namespace HTTPServer
