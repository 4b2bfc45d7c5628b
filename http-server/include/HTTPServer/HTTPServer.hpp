#pragma once
// The HTTP/1.1 server: listens on endpoints, runs the Noise IX responder on every connection (plain
// HTTP when it has no key pair), reads one request per connection, routes it, runs its handler off
// the network threads and writes the answer.
//
// Threads: listeners and connections run on network loops (Foundation::EventLoopGroup), each
// connection on a strand of one loop; route handlers, which may block on their body, run on a
// worker pool (Foundation::ThreadPool). The server makes no threads other than a loop group of
// its own when none is given.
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
    std::string host; // an IP address ("127.0.0.1", "::1", "0.0.0.0") or a host name
    std::uint16_t port = 0;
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
    // Where route handlers run; the shared worker pool unless given. It must outlive the server.
    Foundation::ThreadPool* handlerPool = nullptr;
    std::filesystem::path temporaryDirectory = defaultTemporaryDirectory();
    // Asked with the peer's static key after each handshake; false closes the connection.
    std::function<bool(const Foundation::Data&)> peerKeyPolicy;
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

    // Routes are registered before the start.
    void get(const std::string& path, RouteHandler handler);
    void post(const std::string& path, RouteHandler handler);
    // Serves the regular files directly inside directory at routePath/<name>; nothing outside it.
    void staticFiles(const std::string& routePath, const Foundation::URL& directory);

    // Binds every endpoint; fails with the first bind error (listeners bound before it stay).
    std::expected<void, Foundation::Error> start(const std::vector<Endpoint>& endpoints);
    std::future<std::expected<void, Foundation::Error>> startAsync(std::vector<Endpoint> endpoints);
    // Closes the listeners and every connection, fails bodies still being read, waits until the
    // handlers and connections are done and releases the server's own loops. Never fails. Not
    // to be called from a route handler or a network loop of the server.
    void stop();

    // The bound addresses of the listeners, in bind order (the real port when 0 was asked).
    std::vector<Endpoint> localEndpoints() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The answer to a failed handler: 400 for ServerError::badRequest, 413 when a size limit was
// exceeded, 500 otherwise; no headers, no body.
HTTPServerResponse responseForError(const Foundation::Error& error);
// "Error Domain=<domain> Code=<code> "<description>"": what the server prints for a failure.
std::string debugDescription(const Foundation::Error& error);

} // namespace HTTPServer
