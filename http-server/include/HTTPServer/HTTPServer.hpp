#pragma once
// The HTTP/1.1 server: listens on endpoints, runs the Noise IX responder on every connection (plain
// HTTP when it has no key pair), reads one request per connection, routes it, runs its handler
// (off the network threads unless it never blocks) and writes the answer.
//
// Threads: listeners and connections run on network loops (Foundation::EventLoopGroup), each
// connection on a strand of one loop; route handlers, which may block on their body, run on
// Foundation's blocking-work pool (Foundation::ThreadPool::blockingWork()), except those
// registered as never blocking, which run on their connection's strand once the body is complete. The server makes no
// threads other than a loop group of its own when none is given.
//
// Slow or greedy peers: a connection must finish its handshake and request head within
// `requestHeadTimeout` of being accepted, whatever it sends meanwhile; a body must keep up a
// minimum rate while the server waits for it; the server holds a bounded number of
// connections, in total and per peer address; a connection's read buffer has a ceiling; and
// nothing is allocated for a connection's traffic before its first byte arrives. A handler is
// started only once its request's body is complete, has filled the read-ahead window, or has
// paused, so a trickling body holds a network strand, not a worker thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Data.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/URL.hpp"
#include "HTTPServer/HTTPServerResponse.hpp"
#include "HTTPServer/Request.hpp"
#include "HTTPServer/Router.hpp"
#include "Noise/KeyPair.hpp"

namespace Foundation {
class EventLoopGroup;
class ThreadPool;
} // namespace Foundation

namespace HTTPServer {

struct Endpoint {
    Endpoint() = default;
    Endpoint(std::string h, std::uint16_t p) : host(std::move(h)), port(p) {}
    // A Unix socket at `path`: the server creates it (the path must not exist) and removes it
    // when the listener closes.
    static Endpoint unixSocket(std::string path) {
        Endpoint e;
        e.unixSocketPath = std::move(path);
        return e;
    }

    std::string host; // an IP address ("127.0.0.1", "::1", "0.0.0.0") or a host name
    std::uint16_t port = 0;
    std::string unixSocketPath; // when set, host and port are unused
};

// Everything the server reads from outside is bounded. Over a limit the request is answered with
// 431 (head) or 413 (body) and the connection closed; nothing of it is kept.
struct ServerLimits {
    std::size_t maxHeaderBytes = 16 * 1024;              // request line and header block
    std::size_t maxInMemoryBodyBytes = 16 * 1024 * 1024; // raw, JSON and in-memory multipart parts
    std::size_t maxMultipartParts = 1000;
    std::size_t maxMultipartHeaderBytes = 16 * 1024;              // header block of one part
    std::uint64_t maxTemporaryFileBytes = std::uint64_t{8} << 30; // file parts of one request together
    std::size_t maxDrainBytes = 1024 * 1024;                      // unread input discarded after the answer
    // Ceiling of a connection's read buffer: what a chunk-size line with its extensions, or a
    // trailer block, may take (body bytes pass through it). At least maxHeaderBytes + 1 KiB is
    // used, so that an oversized head is still answered 431.
    std::size_t maxConnectionBufferBytes = 64 * 1024;
};

// The server's static key pair; its secret is wiped when the server goes, and every
// connection uses the server's one pair rather than a copy.
using ServerKeyPair = Noise::KeyPair;

struct ServerOptions {
    ServerLimits limits;
    // The loops that run the listeners and their connections. Without one, each start makes a
    // group of `networkThreads` loops of its own, released by stop().
    std::shared_ptr<Foundation::EventLoopGroup> eventLoopGroup;
    std::size_t networkThreads = 1;
    // Where route handlers that may block run: Foundation's blocking-work pool unless given (never
    // the shared worker pool, whose threads must not wait on a peer). It must outlive the server.
    Foundation::ThreadPool* handlerPool = nullptr;
    std::filesystem::path temporaryDirectory = defaultTemporaryDirectory();
    // Asked with the peer's static key after each handshake; false closes the connection.
    std::function<bool(const Foundation::Data&)> peerKeyPolicy;

    // From accept to the end of the request head, handshake included; bytes do not extend it.
    std::chrono::nanoseconds requestHeadTimeout = std::chrono::seconds(20);
    // While the server waits for body bytes, they must arrive at this average rate at least,
    // counted after the grace period of waiting; 0 turns the check off.
    std::size_t minBodyBytesPerSecond = 1024;
    std::chrono::nanoseconds bodyRateGracePeriod = std::chrono::seconds(10);
    // Body bytes read before the handler starts; a body that pauses this long starts it anyway
    // (its client may be waiting for an early answer).
    std::size_t bodyReadAheadBytes = 64 * 1024;
    std::chrono::nanoseconds bodyPauseBeforeHandler = std::chrono::milliseconds(250);
    // Connections over a cap are closed as soon as they are accepted.
    std::size_t maxConnections = 256;
    std::size_t maxConnectionsPerPeer = 32; // per peer IP address
    // How long stop() lets handlers finish; one still running then is left to finish on its
    // own, its answer dropped.
    std::chrono::nanoseconds handlerStopGracePeriod = std::chrono::seconds(1);
};

class HTTPServer {
public:
    static constexpr std::chrono::nanoseconds defaultIdleTimeout = std::chrono::seconds(60);

    // Without a key pair the server speaks plain HTTP/1.1 (for tests and local tools).
    explicit HTTPServer(std::optional<ServerKeyPair> keyPair = std::nullopt,
                        std::chrono::nanoseconds idleTimeout = defaultIdleTimeout, ServerOptions options = {});
    ~HTTPServer(); // stops
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    const ServerKeyPair* keyPair() const; // null for plain HTTP
    std::chrono::nanoseconds idleTimeout() const;
    bool isRunning() const;
    Router& router();

    // Routes are registered before the start. A handler that never blocks (see HandlerBlocking)
    // should say so: it then answers without a trip to the worker pool.
    void get(const std::string& path, RouteHandler handler, HandlerBlocking blocking = HandlerBlocking::mayBlock);
    void post(const std::string& path, RouteHandler handler, HandlerBlocking blocking = HandlerBlocking::mayBlock);
    // Serves the regular files directly inside directory at routePath/<name>; nothing outside it.
    void staticFiles(const std::string& routePath, const Foundation::URL& directory);

    // Binds every endpoint in order; fails with the first bind error (listeners bound before it
    // stay, the rest are not bound).
    std::expected<void, Foundation::Error> start(const std::vector<Endpoint>& endpoints);
    // Binds every endpoint at once on the network loops (a host name is looked up there) and
    // records the listeners in the order their binds complete. On the first failure the binds
    // not yet begun are skipped and the start fails with that error once every bind has ended;
    // listeners recorded before it stay, one bound after it is closed and not recorded. The
    // completion runs once, on a network loop; nothing waits meanwhile.
    using StartCompletion = std::function<void(std::expected<void, Foundation::Error>)>;
    void startAsync(std::vector<Endpoint> endpoints, StartCompletion completion);
    // The same, its result in a future (for tool mains and tests).
    std::future<std::expected<void, Foundation::Error>> startAsync(std::vector<Endpoint> endpoints);

    // Begins the stop and returns: closes the listeners (removing their Unix sockets), cancels
    // every connection (bodies still being read fail) and the accept loops. `completion` runs
    // once, on whichever thread ends the last of them, when they and the running handlers have
    // ended, or once handlerStopGracePeriod has passed, whichever comes first; a handler still
    // running then finishes on its own and its answer is dropped. The server's own loops are
    // released once nothing runs on them. Callable from anywhere, a handler or a loop included.
    void stopAsync(std::function<void()> completion = {});
    // stopAsync, then waits for its completion (bounded as above): for tool mains, tests and
    // the destructor. On one of the server's own loops it only begins the stop. Never fails.
    void stop();

    // The bound addresses of the listeners, in bind order (the real port when 0 was asked).
    std::vector<Endpoint> localEndpoints() const;
    // Connections accepted since the server was made, refused ones included.
    std::size_t acceptedConnections() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_; // also held by what runs on the loops until it has ended
};

// The answer to a failed handler: 400 for ServerError::badRequest, 413 when a size limit was
// exceeded, 500 otherwise; no headers, no body.
HTTPServerResponse responseForError(const Foundation::Error& error);
// "Error Domain=<domain> Code=<code> "<description>"": what the server prints for a failure.
std::string debugDescription(const Foundation::Error& error);

} // namespace HTTPServer
