#pragma once
// A Noise IX responder on a Unix or TCP socket that hands every handshaken connection to a
// handler coroutine: for tests and benchmarks that need a peer scripted byte by byte, or one that
// misbehaves on purpose (stalls, closes mid-answer, sends a bad head). Counts connections. The
// fake desktop player itself serves through the HTTP server library.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "Foundation/Data.hpp"
#include "Foundation/EventLoopGroup.hpp"
#include "Noise/KeyPair.hpp"
#include "NoiseChannel/NoiseStream.hpp"

namespace FakeDesktopPlayer {

namespace asio = boost::asio;

using ServerSocket = asio::generic::stream_protocol::socket;
using ServerStream = NoiseChannel::NoiseStream<ServerSocket>;

// One HTTP/1.1 request as the server read it, and the answer to write.
struct SimpleRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;
    std::string header(std::string_view name) const; // empty when absent
};
struct SimpleResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool withBody = true; // false: no body and no Content-Length (the answer ends at the close)
};
using Route = std::function<SimpleResponse(const SimpleRequest&)>;

// Reads one request (bounded: 64 KiB head, 64 MiB body), writes the route's answer.
asio::awaitable<void> serveOneRequest(ServerStream& stream, const Route& route);
// A connection handler that serves one request with `route`.
std::function<asio::awaitable<void>(ServerStream&)> httpHandler(Route route);

class NoiseTestServer {
public:
    // Called on the connection's strand after the handshake; the connection is closed when
    // the coroutine returns.
    using Handler = std::function<asio::awaitable<void>(ServerStream&)>;
    // Called with each accepted raw socket before any byte is read; return false to take the
    // connection over entirely (the socket is closed when the coroutine returns).
    using RawHandler = std::function<asio::awaitable<void>(ServerSocket&)>;

    // Runs on a loop group of its own with `threads` loops: stop() ends every connection by
    // releasing it, which a shared group could not do.
    // One key pair for every connection; an lvalue pair is cloned once, here.
    NoiseTestServer(Noise::KeyPair&& keyPair, Handler handler, std::size_t threads = 2);
    NoiseTestServer(const Noise::KeyPair& keyPair, Handler handler, std::size_t threads = 2)
        : NoiseTestServer(keyPair.clone(), std::move(handler), threads) {}
    ~NoiseTestServer();
    NoiseTestServer(const NoiseTestServer&) = delete;
    NoiseTestServer& operator=(const NoiseTestServer&) = delete;

    // Replaces the Noise responder with a raw handler (a peer that never completes a handshake).
    void setRawHandler(RawHandler handler) { rawHandler_ = std::move(handler); }

    std::expected<void, std::string> listenUnix(const std::string& path);
    // Port 0 picks a free port; see port().
    std::expected<void, std::string> listenTCP(const std::string& host, std::uint16_t port);
    std::uint16_t port() const { return port_; }
    // Begins accepting on the listeners (nothing is accepted before).
    void start();
    // Closes the listeners and ends every open connection; the server cannot start again.
    void stop();

    std::size_t openConnections() const { return open_.load(); }
    std::size_t maxOpenConnections() const { return maxOpen_.load(); }
    std::size_t totalConnections() const { return total_.load(); }
    // Peer static keys of completed handshakes, in order.
    std::vector<Foundation::Data> peerKeys() const;

private:
    // Accepts on a listening acceptor until it is closed (defined for Unix and TCP acceptors).
    template <class Acceptor>
    void acceptOn(std::shared_ptr<Acceptor> acceptor);
    asio::awaitable<void> serve(ServerSocket socket);

    Noise::SharedKeyPair keyPair_; // one pair for every connection
    Handler handler_;
    RawHandler rawHandler_;
    std::vector<std::shared_ptr<void>> acceptors_;
    std::vector<std::function<void()>> closers_;
    std::vector<std::function<void()>> acceptLoops_; // begun by start()
    std::string unixPath_;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> maxOpen_{0};
    std::atomic<std::size_t> total_{0};
    mutable std::mutex mutex_;
    std::vector<Foundation::Data> peerKeys_;
    bool started_ = false;
    // Last, so that it goes first: connections it still holds find the counters alive.
    std::unique_ptr<Foundation::EventLoopGroup> group_;
};

} // namespace FakeDesktopPlayer
