// Hostile and careless peers against the server's connections: oversized chunk framing, slow
// and silent clients, too many connections, handlers that never return, and concurrent starts.
// GCC 12 mistakes the deallocation of Asio coroutine frames for a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "Foundation/ThreadPool.hpp"
#include "HTTPServer/HTTPServer.hpp"
#include "TestSupport/Loopback.hpp"
#include "TestSupport/NoiseClient.hpp"

using namespace HTTPServer;
using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

std::expected<HTTPServerResponse, Foundation::Error> echo(const std::shared_ptr<Request>& r) {
    auto body = r->readBodyData();
    if (!body) return std::unexpected(body.error());
    return HTTPServerResponse(200, {}, ResponseBody(std::move(*body)));
}

// Connects to 127.0.0.1:port from the given loopback address (another peer as the server sees it).
int connectFrom(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> sendAndRead(int fd, std::string_view request) {
    sendAll(fd, request);
    auto out = readToEnd(fd);
    ::close(fd);
    return out;
}

// Sends `bytes` one at a time, a pause between them, until they are out or the server closes;
// then reads what the server answers until it closes.
class Trickle {
public:
    Trickle(int fd, std::string bytes) : fd_(fd) {
        reader_ = std::async(std::launch::async, [this] { return readToEnd(fd_); });
        writer_ = std::thread([this, bytes = std::move(bytes)] {
            for (char c : bytes) {
                if (stop_ || ::send(fd_, &c, 1, MSG_NOSIGNAL) != 1) return;
                ++sent_;
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~Trickle() {
        stop_ = true;
        writer_.join();
        ::close(fd_);
    }
    std::size_t sent() const { return sent_; }
    // What the server sent before it closed; nullopt when it kept the connection open.
    std::optional<std::string> outcome() { return reader_.get(); }

private:
    int fd_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> sent_ = 0;
    std::future<std::optional<std::string>> reader_;
    std::thread writer_;
};

// Ports free a moment ago: for endpoints whose exact port a test must know before the bind.
std::vector<std::uint16_t> freePorts(std::size_t count) {
    std::vector<int> fds;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ports.push_back(ntohs(addr.sin_port));
        fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    return ports;
}

} // namespace

// A chunk-size line or a trailer block must fit the connection's read buffer: a peer cannot make
// the server buffer without end. Over the ceiling the body read fails with the size limit (413).
TEST(ConnectionBuffer, ChunkFramingHasACeiling) {
    HTTPServer::HTTPServer server;
    server.post("/echo", echo);
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    const auto port = server.localEndpoints().at(0).port;
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string manyTrailers;
    for (int i = 0; manyTrailers.size() < (1u << 20); ++i) manyTrailers += "X-T" + std::to_string(i) + ": v\r\n";
    struct Case {
        std::string name, body, status, echoed;
    };
    const std::vector<Case> cases = {
        {"1 MiB chunk extension", "3;ext=" + std::string(1 << 20, 'e') + "\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", ""},
        {"1 MiB extension of the last chunk", "3\r\nabc\r\n0;" + std::string(1 << 20, 'e') + "\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", ""},
        {"1 MiB trailer field", "3\r\nabc\r\n0\r\nX-Big: " + std::string(1 << 20, 't') + "\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", ""},
        {"1 MiB of small trailer fields", "3\r\nabc\r\n0\r\n" + manyTrailers + "\r\n", "HTTP/1.1 413 Payload Too Large",
         ""},
        {"short extension and trailer", "3;a=b\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n", "HTTP/1.1 200 OK", "abcde"},
        {"large chunk", "100000\r\n" + std::string(0x100000, 'd') + "\r\n0\r\n\r\n", "HTTP/1.1 200 OK",
         std::string(0x100000, 'd')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        auto reader = std::async(std::launch::async, [fd] { return readToEnd(fd); });
        sendAll(fd, head + c.body);
        const auto response = reader.get().value_or("<timeout>");
        ::close(fd);
        EXPECT_EQ(statusLine(response), c.status);
        EXPECT_TRUE(bodyOf(response) == c.echoed);
    }
}

// Silent clients, clients that trickle their handshake or head, and bodies below the minimum
// rate are closed; none of them holds the only handler thread, so an ordinary client is served
// while they are still connected.
TEST(SlowPeers, AreClosedWhileAnOrdinaryClientIsServed) {
    const auto serverKey = newKeyPair();
    for (const bool noise : {false, true}) {
        SCOPED_TRACE(noise ? "Noise" : "plain");
        Foundation::ThreadPool pool(1);
        ServerOptions options;
        options.handlerPool = &pool;
        options.requestHeadTimeout = 600ms;
        options.minBodyBytesPerSecond = 2000;
        options.bodyRateGracePeriod = 400ms;
        std::optional<ServerKeyPair> key;
        if (noise) key = serverKey.clone();
        HTTPServer::HTTPServer server(std::move(key), 60s, options);
        server.post("/echo", echo);
        ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
        const auto port = server.localEndpoints().at(0).port;

        const int silent = connectLoopback(port);
        ASSERT_GE(silent, 0);
        Trickle head(connectLoopback(port),
                     noise ? std::string(200, '\x01') : "POST /echo HTTP/1.1\r\nX-Slow: " + std::string(200, 's'));
        std::optional<Trickle> body;
        if (!noise) {
            const int fd = connectLoopback(port);
            sendAll(fd, "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
            body.emplace(fd, std::string(400, 'b'));
        }
        while (head.sent() < 5 || (body && body->sent() < 5)) std::this_thread::sleep_for(5ms);

        const std::string request = "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
        std::string answer;
        if (noise) {
            auto r = noiseRoundTrip(port, newKeyPair(), request);
            ASSERT_TRUE(r) << r.error();
            answer = r->response;
        } else {
            answer = roundTrip(port, request).value_or("<timeout>");
        }
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
        EXPECT_EQ(bodyOf(answer), "hello");

        EXPECT_EQ(readToEnd(silent).value_or("<open>"), "");
        ::close(silent);
        EXPECT_EQ(head.outcome().value_or("<open>"), "");
        EXPECT_LT(head.sent(), 200u);
        if (body) {
            EXPECT_EQ(body->outcome().value_or("<open>"), "");
            EXPECT_LT(body->sent(), 400u);
        }
        server.stop();
    }
}

// A handler that answers without reading the body still answers at once when the client pauses
// mid-body, waiting for an early answer; the pause starts the handler.
TEST(SlowPeers, APausedBodyStillGetsAnEarlyAnswer) {
    ServerOptions options;
    options.bodyPauseBeforeHandler = 50ms;
    HTTPServer::HTTPServer server(std::nullopt, 60s, options);
    server.post("/early", [](const auto&) { return HTTPServerResponse(401); });
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    const auto r = roundTrip(server.localEndpoints().at(0).port,
                             "POST /early HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
    EXPECT_EQ(statusLine(r.value_or("<timeout>")), "HTTP/1.1 401 Unauthorized");
}

// Over the total cap every new connection is closed at once; over the per-peer cap only those of
// that peer address, another peer is still served. A freed place is taken again.
TEST(ConnectionCaps, InTotalAndPerPeer) {
    struct Case {
        std::size_t total, perPeer;
        bool otherPeerServed;
    };
    for (const auto& c : {Case{3, 10, false}, Case{10, 3, true}}) {
        SCOPED_TRACE(std::to_string(c.total) + " total, " + std::to_string(c.perPeer) + " per peer");
        ServerOptions options;
        options.maxConnections = c.total;
        options.maxConnectionsPerPeer = c.perPeer;
        HTTPServer::HTTPServer server(std::nullopt, 60s, options);
        server.get("/", [](const auto&) { return HTTPServerResponse(204); });
        ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
        const auto port = server.localEndpoints().at(0).port;
        const std::string request = "GET / HTTP/1.1\r\n\r\n";

        std::vector<int> held;
        for (int i = 0; i < 3; ++i) held.push_back(connectLoopback(port));
        EXPECT_EQ(roundTrip(port, request).value_or("<open>"), "");
        const int other = connectFrom("127.0.0.2", port);
        ASSERT_GE(other, 0);
        EXPECT_EQ(statusLine(sendAndRead(other, request).value_or("")),
                  c.otherPeerServed ? "HTTP/1.1 204 No Content" : "");

        ::close(held.back());
        held.pop_back();
        bool served = false;
        for (int attempt = 0; attempt < 500 && !served; ++attempt) {
            served = statusLine(roundTrip(port, request).value_or("")) == "HTTP/1.1 204 No Content";
            if (!served) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(served);
        for (int fd : held) ::close(fd);
        server.stop();
    }
}

// stop() closes the connection of a handler stuck in user code and returns without it; the
// handler's late answer, after the server is gone, touches nothing of it.
TEST(ServerStop, DoesNotWaitForHandlersStuckInUserCode) {
    Foundation::ThreadPool pool(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> entered;
    std::atomic<bool> returned = false;
    ServerOptions options;
    options.handlerPool = &pool;
    options.handlerStopGracePeriod = 50ms;
    auto server = std::make_unique<HTTPServer::HTTPServer>(std::nullopt, 60s, options);
    server->get("/stuck", [&](const auto&) {
        entered.set_value();
        released.wait();
        returned = true;
        return HTTPServerResponse(200);
    });
    ASSERT_TRUE(server->start({{"127.0.0.1", 0}}));
    const int fd = connectLoopback(server->localEndpoints().at(0).port);
    sendAll(fd, "GET /stuck HTTP/1.1\r\n\r\n");
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(returned);
    EXPECT_EQ(readToEnd(fd).value_or("<open>"), ""); // closed without an answer
    ::close(fd);
    server.reset();
    release.set_value();
    stopped.wait();
    pool.join();
    EXPECT_TRUE(returned);
}

// The binds of startAsync do not need a worker thread: they complete while every handler thread
// is taken.
TEST(StartAsync, CompletesWhileHandlersHoldEveryWorker) {
    Foundation::ThreadPool pool(1);
    std::promise<void> release, entered;
    auto released = release.get_future().share();
    ServerOptions options;
    options.handlerPool = &pool;
    HTTPServer::HTTPServer server(std::nullopt, 60s, options);
    server.get("/busy", [&](const auto&) {
        entered.set_value();
        released.wait();
        return HTTPServerResponse(204);
    });
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    const int fd = connectLoopback(server.localEndpoints().at(0).port);
    sendAll(fd, "GET /busy HTTP/1.1\r\n\r\n");
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

    auto started = server.startAsync({{"127.0.0.1", 0}, {"localhost", 0}});
    const bool ready = started.wait_for(20s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(ready);
    EXPECT_TRUE(started.get());
    EXPECT_EQ(server.localEndpoints().size(), 3u);
    EXPECT_EQ(statusLine(readToEnd(fd).value_or("")), "HTTP/1.1 204 No Content");
    ::close(fd);
    server.stop();
}

// On the first failed bind: the start fails with it once every bind has ended; the listeners
// recorded serve until stop() closes them, and a listener bound but not recorded is closed.
TEST(StartAsync, KeepsItsBooksOnTheFirstFailure) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto busy = ntohs(addr.sin_port);

    HTTPServer::HTTPServer server;
    std::set<std::size_t> recordedCounts;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const auto ports = freePorts(4);
        std::vector<Endpoint> endpoints;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            if (i == 2) endpoints.push_back({"127.0.0.1", busy});
            endpoints.push_back({"127.0.0.1", ports[i]});
        }
        auto result = server.startAsync(endpoints).get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().nsError().domain, "NSPOSIXErrorDomain");
        EXPECT_EQ(result.error().nsError().code, EADDRINUSE);
        const auto recorded = server.localEndpoints();
        recordedCounts.insert(recorded.size());
        EXPECT_EQ(server.isRunning(), !recorded.empty());
        for (const auto port : ports) {
            const bool isRecorded =
                std::any_of(recorded.begin(), recorded.end(), [&](const Endpoint& e) { return e.port == port; });
            const int fd = connectLoopback(port);
            EXPECT_EQ(fd >= 0, isRecorded) << port;
            if (fd >= 0) {
                EXPECT_EQ(statusLine(sendAndRead(fd, "GET / HTTP/1.1\r\n\r\n").value_or("")), "HTTP/1.1 404 Not Found");
            }
        }
        server.stop();
        EXPECT_FALSE(server.isRunning());
        for (const auto port : ports) EXPECT_LT(connectLoopback(port), 0) << port;
    }
    ::close(blocker);
}
