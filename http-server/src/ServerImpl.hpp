#pragma once
// Private: the server's books, shared by its listeners (Listener.cpp), its connections
// (Connection.cpp) and its public face (HTTPServer.cpp).
//
// Everything the server starts holds the books (connections, accept loops, the binds of a
// start), so they outlive whatever still runs on a loop; handlers on the worker pool reach them
// only weakly. A stop cancels every child at once and completes when all have ended or its
// bound has passed, whichever comes first; nothing in the library waits for a loop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "Foundation/Error.hpp"
#include "HTTPServer/HTTPServer.hpp"

namespace Foundation {
class EventLoopGroup;
class ThreadPool;
} // namespace Foundation

namespace HTTPServer {

using StreamProtocol = boost::asio::generic::stream_protocol;
using Acceptor = boost::asio::basic_socket_acceptor<StreamProtocol>;

struct Connection;

// Every line the server prints reports a failed request, connection or listener.
void printLine(const std::string& line);
Foundation::Error systemError(const boost::system::error_code& ec, const std::string& what);
Foundation::Error closedDuringBody();

// A bound listener and what it answers to.
struct Listener {
    std::shared_ptr<Acceptor> acceptor;
    Endpoint bound; // the real port when 0 was asked; the path of a Unix socket
    // Cancels the accept loop (emitted on the acceptor's strand).
    std::shared_ptr<boost::asio::cancellation_signal> cancel = std::make_shared<boost::asio::cancellation_signal>();
};

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
    Noise::SharedKeyPair keyPair; // shared by the connections, never copied per connection
    std::chrono::nanoseconds idleTimeout;
    ServerOptions options;
    Router router;
    // Made once: a default RequestLimits looks up the temporary directory.
    RequestLimits limitsOfRequests;

    // Everything below is guarded by `mutex`.
    mutable std::mutex mutex;
    // The loop groups of the starts since the last stop (one per start unless a group was
    // given); listeners of a start that failed half-way still run on theirs until the stop.
    std::vector<std::shared_ptr<Foundation::EventLoopGroup>> groups;
    std::vector<Listener> listeners;
    // What a stop cancels and waits for: live connections, accept loops and running handlers.
    std::map<Connection*, std::weak_ptr<Connection>> live;
    std::size_t connectionCount = 0; // admitted, whether or not yet in `live`
    std::map<std::string, std::size_t> connectionsPerPeer;
    bool refusing = false; // over a cap: said once until a connection is admitted again
    std::size_t acceptLoops = 0;
    std::size_t accepted = 0;
    std::size_t runningHandlers = 0;
    bool stopping = false;
    // Completions of the stops under way, called once everything has ended or the bound passed.
    std::vector<std::function<void()>> stopCompletions;
    std::uint64_t stopGeneration = 0;

    Foundation::ThreadPool& handlerPool() const;
    RequestLimits requestLimits() const;
    // Room for a whole head, so that an oversized one is still told apart (431).
    std::size_t readBufferCeiling() const {
        return std::max(options.limits.maxConnectionBufferBytes, options.limits.maxHeaderBytes + 1024);
    }
    bool isStopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Listener.cpp: binds, accept loops, admission, stop.
    std::shared_ptr<Foundation::EventLoopGroup> groupForStart();
    std::expected<Listener, Foundation::Error> bind(const Endpoint& endpoint, Foundation::EventLoopGroup& group);
    void record(Listener listener, std::shared_ptr<Foundation::EventLoopGroup> group);
    void startAsync(std::vector<Endpoint> endpoints, std::function<void(std::expected<void, Foundation::Error>)> done);
    void stopAsync(std::function<void()> completion);
    bool admit(const std::string& peer);
    void forget(Connection* connection, const std::string& peer);
    void acceptLoopEnded();
    void handlerStarted();
    void handlerEnded();
    // Calls the stop completions when nothing is left running; takes the held lock.
    void completeStopIfIdle(std::unique_lock<std::mutex>& lock);
    void completeStop(std::unique_lock<std::mutex>& lock);
};

} // namespace HTTPServer
