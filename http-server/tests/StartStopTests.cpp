// Start and stop at the edges: a stop cancels connections in the middle of their request and
// completes within its bound wherever it is called from (a handler, a network loop); a start
// on an address in use fails with a clear error; handlers that block leave the shared worker
// pool free; Unix-socket listeners serve and are removed at the stop.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "Foundation/ThreadPool.hpp"
#include "HTTPServer/HTTPServer.hpp"
#include "TestSupport/Loopback.hpp"
#include "TestSupport/TempDir.hpp"

using namespace HTTPServer;
using namespace TestSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto generous = 20s;

int connectUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::future<void> stopped(HTTPServer::HTTPServer& server) {
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    server.stopAsync([done] { done->set_value(); });
    return result;
}

} // namespace

// A handler waiting for a body its client never finishes: the stop fails the body, the handler
// returns, the connection closes without an answer, and the stop completes.
TEST(StopAsync, CancelsAConnectionInTheMiddleOfItsBody) {
    std::promise<bool> bodyFailed;
    std::promise<void> entered;
    HTTPServer::HTTPServer server;
    server.post("/upload", [&](const std::shared_ptr<Request>& r) {
        entered.set_value();
        bodyFailed.set_value(!r->readBodyData().has_value());
        return HTTPServerResponse(204);
    });
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    const int fd = connectLoopback(server.localEndpoints().at(0).port);
    ASSERT_GE(fd, 0);
    // More than the read-ahead window is promised and a part sent, then nothing.
    sendAll(fd, "POST /upload HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(70 * 1024, 'x'));
    ASSERT_EQ(entered.get_future().wait_for(generous), std::future_status::ready);

    auto done = stopped(server);
    EXPECT_FALSE(server.isRunning()); // the listeners leave the books at once
    ASSERT_EQ(done.wait_for(generous), std::future_status::ready);
    auto failed = bodyFailed.get_future();
    ASSERT_EQ(failed.wait_for(generous), std::future_status::ready);
    EXPECT_TRUE(failed.get());
    EXPECT_EQ(readToEnd(fd).value_or("<open>"), ""); // closed without an answer
    ::close(fd);
}

// A stop begun on the server's own threads (a handler on its pool, a never-blocking handler on
// a network loop) does not wait for itself: it completes once that handler has returned.
TEST(StopAsync, FromTheServersOwnThreads) {
    for (const auto blocking : {HandlerBlocking::mayBlock, HandlerBlocking::never}) {
        HTTPServer::HTTPServer server;
        std::promise<void> completed;
        server.get(
            "/stop",
            [&](const auto&) {
                server.stopAsync([&] { completed.set_value(); });
                server.stop(); // on a loop this only begins it; on the pool it is bounded
                return HTTPServerResponse(204);
            },
            blocking);
        ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
        const int fd = connectLoopback(server.localEndpoints().at(0).port);
        sendAll(fd, "GET /stop HTTP/1.1\r\n\r\n");
        EXPECT_EQ(completed.get_future().wait_for(generous), std::future_status::ready);
        readToEnd(fd);
        ::close(fd);
        EXPECT_FALSE(server.isRunning());
    }
}

TEST(StopAsync, OnAServerThatNeverStartedCompletesAtOnce) {
    HTTPServer::HTTPServer server;
    bool completed = false;
    server.stopAsync([&] { completed = true; });
    EXPECT_TRUE(completed);
}

// A start on an address in use fails with the bind's error, naming the address.
TEST(StartErrors, AnAddressInUseIsNamed) {
    TempDir dir("http-start");
    HTTPServer::HTTPServer first;
    const auto socketPath = dir / "in-use.sock";
    ASSERT_TRUE(first.start({{"127.0.0.1", 0}, Endpoint::unixSocket(socketPath)}));
    const auto port = first.localEndpoints().at(0).port;
    struct Case {
        Endpoint endpoint;
        std::string where;
    };
    const std::vector<Case> cases{{{"127.0.0.1", port}, "127.0.0.1:" + std::to_string(port)},
                                  {Endpoint::unixSocket(socketPath), socketPath}};
    for (const auto& c : cases) {
        HTTPServer::HTTPServer second;
        auto failed = second.start({c.endpoint});
        ASSERT_FALSE(failed) << c.where;
        EXPECT_EQ(failed.error().nsError().domain, "NSPOSIXErrorDomain");
        EXPECT_EQ(failed.error().nsError().code, EADDRINUSE) << c.where;
        const auto text = failed.error().nsError().localizedDescription();
        EXPECT_NE(text.find("cannot listen on " + c.where), std::string::npos) << text;
        EXPECT_FALSE(second.isRunning());
        auto asyncFailed = second.startAsync({c.endpoint}).get();
        ASSERT_FALSE(asyncFailed);
        EXPECT_EQ(asyncFailed.error().nsError().code, EADDRINUSE);
    }
    EXPECT_TRUE(fs::exists(socketPath)); // the failed starts removed nothing of the first
    first.stop();
}

// Handlers that wait on work of the shared pool: with more of them than the shared pool has
// threads, they would hold every thread of it and the work they wait for would never run.
TEST(HandlerPool, BlockingHandlersLeaveTheSharedPoolFree) {
    auto& shared = Foundation::ThreadPool::shared();
    const std::size_t handlers = shared.threadCount() + 1;
    ASSERT_LE(handlers, Foundation::ThreadPool::blockingWorkThreads);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<std::size_t> entered{0};
    std::promise<void> allEntered;
    HTTPServer::HTTPServer server;
    server.get("/wait", [&](const auto&) {
        EXPECT_FALSE(shared.isPoolThread());
        if (entered.fetch_add(1) + 1 == handlers) allEntered.set_value();
        released.wait();
        return HTTPServerResponse(204);
    });
    ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
    const auto port = server.localEndpoints().at(0).port;
    std::vector<int> fds;
    for (std::size_t i = 0; i < handlers; ++i) {
        fds.push_back(connectLoopback(port));
        sendAll(fds.back(), "GET /wait HTTP/1.1\r\n\r\n");
    }
    ASSERT_EQ(allEntered.get_future().wait_for(generous), std::future_status::ready);
    shared.post([&] { release.set_value(); });
    for (const int fd : fds) {
        EXPECT_EQ(statusLine(readToEnd(fd).value_or("")), "HTTP/1.1 204 No Content");
        ::close(fd);
    }
    server.stop();
}

TEST(UnixSocketEndpoint, ServesAndIsRemovedAtTheStop) {
    TempDir dir("http-unix");
    const auto path = dir / "server.sock";
    HTTPServer::HTTPServer server;
    server.get("/hello", [](const auto&) {
        return HTTPServerResponse(200, {}, ResponseBody(Foundation::Data::fromString("hi")));
    });
    ASSERT_TRUE(server.start({Endpoint::unixSocket(path)}));
    ASSERT_EQ(server.localEndpoints().size(), 1u);
    EXPECT_EQ(server.localEndpoints().at(0).unixSocketPath, path);
    const int fd = connectUnix(path);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /hello HTTP/1.1\r\n\r\n");
    const auto answer = readToEnd(fd).value_or("");
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(answer), "hi");
    ::close(fd);
    auto done = stopped(server);
    ASSERT_EQ(done.wait_for(generous), std::future_status::ready);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_LT(connectUnix(path), 0);
}
