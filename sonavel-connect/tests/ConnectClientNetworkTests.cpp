// The client against real peers on loopback sockets: scripted Noise servers that answer well
// or badly, and the fake desktop player.

#include <array>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "SonavelConnect/ClientTaskPublisher.hpp"
#include "SonavelConnect/FileReadError.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"
#include "NetworkFixtures.hpp"

using namespace SonavelConnect;
using namespace SonavelConnect::ConnectFixtures;
using FakeDesktopPlayer::NoiseTestServer;
using FakeDesktopPlayer::ServerStream;
using FakeDesktopPlayer::SimpleRequest;
using FakeDesktopPlayer::SimpleResponse;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The wait's error goes into ec and is ignored, so a cancelled timer just ends the sleep instead
// of throwing inside the handler.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Reads one request head and body; the test decides what to answer.
asio::awaitable<bool> readRequest(ServerStream& stream, SimpleRequest* out = nullptr) {
    // Returns false on any read error so a handler can stop. It fills out only when given, with
    // headers in the order they arrived.
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    if (out) {
        out->method = std::string(parser.get().method_string());
        out->target = std::string(parser.get().target());
        out->body = parser.get().body();
        for (const auto& f : parser.get())
            out->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    co_return true;
}

// Write errors are ignored: a peer that has already closed just ends the write.
asio::awaitable<void> writeRaw(ServerStream& stream, std::string bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
}

// Each test gets a fresh socket folder and two new key pairs. serve starts a Noise server with the
// server key on a Unix socket and makes a client with the client key for it. serveRoute wraps a
// route in the fake player's HTTP handler.
class NetworkTest : public ::testing::Test {
protected:
    // A server on a Unix socket with the given connection handler, and a client for it.
    void serve(NoiseTestServer::Handler handler) {
        server = std::make_unique<NoiseTestServer>(serverKey, std::move(handler));
        ASSERT_TRUE(server->listenUnix(socketPath));
        server->start();
        client = std::make_shared<ConnectClient>(std::make_shared<UnixSocketTransport>(socketPath), clientKey);
    }
    void serveRoute(FakeDesktopPlayer::Route route) { serve(FakeDesktopPlayer::httpHandler(std::move(route))); }

    // A plain GET with a 60-second time-out unless the test gives another.
    static ClientRequest get(std::string path, double timeout = 60) {
        URLRequest r(*Foundation::URL::fromString(path), timeout);
        return ClientRequest::standard(std::move(r));
    }
    // Expects a failed outcome. When the outcome holds no error, it returns a static
    // invalidResponse error, so callers always get a reference to read.
    static const RequestError& failure(const RequestOutcome& o) {
        static const RequestError none = RequestError::invalidResponse();
        EXPECT_FALSE(o.isSuccess());
        return o.error() ? *o.error() : none;
    }

    SocketDirectory dir;
    std::string socketPath = dir.path("connect");
    Noise::KeyPair serverKey = makeKeyPair();
    Noise::KeyPair clientKey = makeKeyPair();
    std::unique_ptr<NoiseTestServer> server;
    std::shared_ptr<ConnectClient> client;
};

} // namespace

// Two requests open two connections, and each handshake presents the client's static public key.
TEST_F(NetworkTest, ExchangesOneRequestPerConnectionWithTheClientKey) {
    std::mutex mutex;
    std::vector<SimpleRequest> seen;
    serveRoute([&](const SimpleRequest& r) {
        std::lock_guard lock(mutex);
        seen.push_back(r);
        return SimpleResponse{200, {{"X-Answer", "yes"}}, "{\"ok\":true}"};
    });
    auto outcome = sendAndWait(client, ClientRequest::token("mac", {SonavelConnectModels::TokenScope::transfer}));
    ASSERT_TRUE(outcome.isSuccess()) << failure(outcome).debugDescription();
    EXPECT_EQ(outcome.response()->head->status, 200u);
    EXPECT_EQ(outcome.response()->head->header("x-answer"), "yes");
    EXPECT_EQ(outcome.response()->body->toString(), "{\"ok\":true}");

    auto info =
        sendAndWait(client, ClientRequest::standard(URLRequest(*Foundation::URL::fromString("/v0/info?a=1&b=2"))));
    ASSERT_TRUE(info.isSuccess());

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v0/token");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The POST body has no known length, so it goes chunked. The GET below has neither
    // Transfer-Encoding nor Content-Length, and no request carries a Host header.
    EXPECT_EQ(seen[0].header("Transfer-Encoding"), "chunked"); // a POST without a length
    EXPECT_EQ(seen[0].header("Host"), "");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/v0/info?a=1&b=2");
    EXPECT_EQ(seen[1].header("Transfer-Encoding"), "");
    EXPECT_EQ(seen[1].header("Content-Length"), "");
    EXPECT_EQ(server->totalConnections(), 2u);
    ASSERT_EQ(server->peerKeys().size(), 2u);
    EXPECT_EQ(server->peerKeys()[0], clientKey.publicKey);
}

// A 204 marked as having no body gives an outcome with an absent body, and the publisher's output
// holds empty data.
TEST_F(NetworkTest, AnswerWithoutBodyHasNoBody) {
    serveRoute([](const SimpleRequest&) { return SimpleResponse{204, {}, "", true}; });
    auto outcome = sendAndWait(client, get("/v0/info"));
    ASSERT_TRUE(outcome.isSuccess());
    EXPECT_EQ(outcome.response()->head->status, 204u);
    EXPECT_FALSE(outcome.response()->body);

    Waiter<std::expected<ClientTaskOutput, RequestError>> w;
    auto sub = client->publisher(get("/v0/info")).subscribe([cb = w.callback()](const ClientTaskOutput& o) { cb(o); });
    auto published = w.wait();
    ASSERT_TRUE(published && *published);
    EXPECT_TRUE((*published)->data.empty());
}

// Twelve requests go out against a server that holds each answer at a gate. At most eight must be
// answered at once, and the other four wait in the client. The first eight to arrive are requests
// 0 to 7 in any order, and each released place then goes to the oldest waiting request: 8, 9, 10,
// 11.
TEST_F(NetworkTest, AtMostEightConnectionsAndFIFOStart) {
    Gate gate;
    std::atomic<int> answering{0};
    std::atomic<int> maxAnswering{0};
    serve([&](ServerStream& stream) -> asio::awaitable<void> {
        SimpleRequest request;
        if (!co_await readRequest(stream, &request)) co_return;
        const int now = ++answering;
        // Raises maxAnswering to now unless another handler has already stored more;
        // compare_exchange_weak reloads seen on each failure.
        for (int seen = maxAnswering.load(); now > seen && !maxAnswering.compare_exchange_weak(seen, now);) {
        }
        // The gate is polled every 2 ms with a coroutine sleep, so other handlers on the same
        // executor keep running while this one is held.
        gate.arrive(request.target);
        while (!gate.tryPass()) co_await sleepFor(std::chrono::milliseconds(2));
        // Counted down before the answer leaves, so the next connection is counted after it.
        --answering;
        co_await writeRaw(stream, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    constexpr int requests = 12;
    std::vector<Waiter<RequestOutcome>> waiters(requests);
    for (int i = 0; i < requests; ++i) client->send(get("/v0/info?i=" + std::to_string(i)), waiters[i].callback());

    // Waits until eight handlers have read a request and are held. At that point eight requests
    // are in flight and four are queued.
    ASSERT_TRUE(gate.waitForArrivals(8));
    EXPECT_EQ(server->openConnections(), 8u);
    EXPECT_EQ(client->requestsInFlight(), 8u);
    EXPECT_EQ(client->requestsWaiting(), 4u);
    auto first = gate.arrivals();
    std::sort(first.begin(), first.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) expected.push_back("/v0/info?i=" + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(first, expected);

    // Each freed place goes to the oldest waiting request.
    for (int i = 8; i < requests; ++i) {
        gate.release();
        ASSERT_TRUE(gate.waitForArrivals(static_cast<std::size_t>(i) + 1));
        EXPECT_EQ(gate.arrivals()[i], "/v0/info?i=" + std::to_string(i));
    }
    // Releases every remaining handler, so all twelve answer and each waiter gets a success.
    gate.release(requests);
    for (auto& w : waiters) {
        auto o = w.wait();
        ASSERT_TRUE(o && o->isSuccess());
    }
    EXPECT_EQ(maxAnswering.load(), 8);
    EXPECT_LE(server->maxOpenConnections(), 9u); // a closing connection may overlap the next one
    EXPECT_EQ(client->requestsInFlight(), 0u);
}

// The server reads the request and never answers. The idle time-out must end the request as a
// time-out connection error, well within the 30-second bound.
TEST_F(NetworkTest, IdleTimeOutDuringTheExchange) {
    serve([](ServerStream& stream) -> asio::awaitable<void> {
        co_await readRequest(stream);
        co_await sleepFor(std::chrono::minutes(5)); // never answers
    });
    const auto start = std::chrono::steady_clock::now();
    auto outcome = sendAndWait(client, get("/v0/info", 1.9));
    EXPECT_TRUE(failure(outcome).isConnectionError(RequestError::Kind::timeout)) << failure(outcome).debugDescription();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The raw handler takes the connection without ever answering the handshake, so the time-out must
// also cover the handshake, and the request no longer counts as in flight afterwards.
TEST_F(NetworkTest, IdleTimeOutBeforeTheHandshakeCompletes) {
    serve({});
    server->setRawHandler([](FakeDesktopPlayer::ServerSocket&) -> asio::awaitable<void> {
        co_await sleepFor(std::chrono::minutes(5)); // a peer that never answers the handshake
    });
    auto outcome = sendAndWait(client, get("/v0/info", 1));
    EXPECT_TRUE(failure(outcome).isConnectionError(RequestError::Kind::timeout)) << failure(outcome).debugDescription();
    EXPECT_EQ(client->requestsInFlight(), 0u);
}

// A 503 answer with a body decodes as a sessionUnavailable transfer error.
TEST_F(NetworkTest, ServiceUnavailableWithBodyIsAnExpiredSession) {
    serveRoute([](const SimpleRequest&) { return SimpleResponse{503, {}, "expired"}; });
    Waiter<std::expected<SonavelConnectModels::TokenResponse, TransferError>> w;
    client->decodeResult<SonavelConnectModels::TokenResponse>(sendAndWait(client, get("/v0/info")), w.callback());
    auto result = w.wait();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().kind(), TransferError::Kind::sessionUnavailable);
}

// No one listens on the "nobody" path, so the Unix connect fails with a SystemError cause.
TEST_F(NetworkTest, RefusedConnects) {
    client = std::make_shared<ConnectClient>(std::make_shared<UnixSocketTransport>(dir.path("nobody")), clientKey);
    auto unix = sendAndWait(client, get("/v0/info"));
    ASSERT_EQ(failure(unix).kind(), RequestError::Kind::connectionError);
    EXPECT_TRUE(failure(unix).cause()->is<SystemError>());

    std::uint16_t port = 0;
    {
        // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
        // so nothing listens there and the TCP connect is refused.
        asio::ip::tcp::acceptor acceptor(EventLoopGroup::shared()->executor(),
                                         asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = acceptor.local_endpoint().port();
    }
    client = std::make_shared<ConnectClient>(std::make_shared<TCPTransport>("127.0.0.1", port), clientKey);
    auto tcp = sendAndWait(client, get("/v0/info"));
    ASSERT_EQ(failure(tcp).kind(), RequestError::Kind::connectionError);
    const auto* cause = failure(tcp).cause()->as<SystemError>();
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->code, std::errc::connection_refused);
}

// Four raw answers: a body cut short, a malformed status, a header far too large and no answer at
// all. The first three are connection errors with a SystemError cause. Closing without any answer
// is handlerRemovedBeforeResponse.
TEST_F(NetworkTest, BrokenAnswers) {
    struct Case {
        const char* name;
        std::string answer;
        RequestError::Kind kind;
    };
    const Case cases[] = {
        {"close mid-response", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
         RequestError::Kind::connectionError},
        {"bad head", "HTTP/1.1 2x0 OK\r\n\r\n", RequestError::Kind::connectionError},
        {"header too large", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
         RequestError::Kind::connectionError},
        {"no answer", "", RequestError::Kind::handlerRemovedBeforeResponse},
    };
    // The handler runs on the server's thread, so the current answer is shared under the mutex and
    // each case sets it before sending.
    std::string answer;
    std::mutex mutex;
    serve([&](ServerStream& stream) -> asio::awaitable<void> {
        co_await readRequest(stream);
        std::string bytes;
        {
            std::lock_guard lock(mutex);
            bytes = answer;
        }
        if (!bytes.empty()) co_await writeRaw(stream, bytes);
    });
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            answer = c.answer;
        }
        auto outcome = sendAndWait(client, get("/v0/info"));
        EXPECT_EQ(failure(outcome).kind(), c.kind) << c.name << ": " << failure(outcome).debugDescription();
        if (c.kind == RequestError::Kind::connectionError) {
            ASSERT_TRUE(failure(outcome).cause()) << c.name;
            EXPECT_TRUE(failure(outcome).cause()->is<SystemError>()) << c.name;
        }
    }
}

// A chunk-size line is no header: the parser's header limit does not bound it, so the read
// buffer itself must. A peer that sends an endless chunk extension gets a limit error long
// before the time-out, and the client never holds more than the cap.
TEST_F(NetworkTest, EndlessChunkExtensionHitsTheBufferLimit) {
    struct Case {
        const char* name;
        std::string head;
    };
    // Each head ends in the middle of a chunk extension or a trailer line, so every filler byte
    // after it lengthens that one line.
    const Case cases[] = {
        {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext="},
        {"trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: "},
    };
    std::mutex mutex;
    std::string head;
    serve([&](ServerStream& stream) -> asio::awaitable<void> {
        co_await readRequest(stream);
        std::string bytes;
        {
            std::lock_guard lock(mutex);
            bytes = head;
        }
        co_await writeRaw(stream, bytes);
        // 1 MiB of extension (or trailer), then the connection stays open and quiet.
        const std::string filler(64 * 1024, 'x');
        // 16 writes of 64 KiB make 1 MiB.
        for (int i = 0; i < 16; ++i) co_await writeRaw(stream, filler);
        co_await sleepFor(std::chrono::minutes(5));
    });
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            head = c.head;
        }
        // The 30-second time-out is far longer than the filler takes, so the failure must come
        // from the buffer limit and not from the idle guard.
        auto outcome = sendAndWait(client, get("/v0/info", 30));
        ASSERT_EQ(failure(outcome).kind(), RequestError::Kind::connectionError) << c.name;
        const auto* cause = failure(outcome).cause()->as<SystemError>();
        ASSERT_TRUE(cause) << c.name << ": " << failure(outcome).debugDescription();
        // Beast's buffer_overflow goes through a boost error_code into a std::error_code, the type
        // SystemError's code is compared with.
        const boost::system::error_code overflow = http::error::buffer_overflow;
        EXPECT_EQ(cause->code, std::error_code(overflow)) << c.name << ": " << failure(outcome).debugDescription();
    }
}

// A hostile peer answers with more than the request takes: an announced length past the limit,
// or an endless chunked body. The request fails with the limit error, and the client closes the
// connection long before the peer has sent what it meant to (its write fails), so the answer is
// never held whole. Requests that may carry large answers take them.
TEST_F(NetworkTest, AnswersLargerThanTheRequestTakesFailWithTheLimitError) {
    // The peer means to send 48 MiB in 64 KiB writes.
    constexpr std::size_t planned = 48 * 1024 * 1024; // what the peer means to send
    constexpr std::size_t piece = 64 * 1024;
    struct Case {
        const char* name;
        bool chunked;
        std::size_t body;
        ClientRequest request;
        bool taken;
    };
    const std::string token = "tok.en";
    // Answers over the limit fail whether their length is announced or they come as chunks. info
    // takes exactly defaultResponseBodyLimit and refuses one byte more. Library lookup and begin
    // sync session take 4 MiB, well under their 256 MiB limit.
    const Case cases[] = {
        {"info, announced length", false, planned, ClientRequest::info(), false},
        {"info, endless chunks", true, planned, ClientRequest::info(), false},
        {"token, announced length", false, planned, ClientRequest::token("mac", {}), false},
        {"sync sessions, endless chunks", true, planned, ClientRequest::syncSessions(token), false},
        {"info at the limit", false, ClientRequest::defaultResponseBodyLimit, ClientRequest::info(), true},
        {"info one byte past the limit", true, ClientRequest::defaultResponseBodyLimit + 1, ClientRequest::info(),
         false},
        {"library lookup, 4 MiB", true, 4 * 1024 * 1024, ClientRequest::libraryLookup({"s"}, {}, {}, {}, token), true},
        {"begun session, 4 MiB", false, 4 * 1024 * 1024, ClientRequest::beginSyncSession(Foundation::UUID(), token),
         true},
    };
    struct Plan {
        bool chunked = false;
        std::size_t body = 0;
        std::size_t written = 0; // body bytes the peer got out before its write failed
        bool writeFailed = false;
    };
    std::mutex mutex;
    Plan plan;
    // The handler copies the plan under the lock and writes the head, then the body in pieces
    // until it is done or a write fails. It then stores how many body bytes went out and whether a
    // write failed.
    serve([&](ServerStream& stream) -> asio::awaitable<void> {
        co_await readRequest(stream);
        Plan p;
        {
            std::lock_guard lock(mutex);
            p = plan;
        }
        std::string head = "HTTP/1.1 200 OK\r\n";
        head +=
            p.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(p.body) + "\r\n\r\n";
        boost::system::error_code ec;
        co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        const std::string filler(piece, 'x');
        std::size_t written = 0;
        while (!ec && written < p.body) {
            const auto n = std::min(piece, p.body - written);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            // In chunked mode each piece is framed as a hex size line, the data and CRLF. For
            // example, a full 65536-byte piece starts with "10000\r\n".
            std::string bytes = p.chunked ? (size + filler.substr(0, n) + "\r\n") : filler.substr(0, n);
            co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) written += n;
        }
        // The final zero-size chunk goes out only when every piece was written.
        if (!ec && p.chunked) {
            co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
        std::lock_guard lock(mutex);
        plan.written = written;
        plan.writeFailed = static_cast<bool>(ec);
    });
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            plan = Plan{c.chunked, c.body};
        }
        // Counting connections first lets the wait below tell that this case's connection has
        // opened and closed again.
        const auto connectionsBefore = server->totalConnections();
        auto outcome = sendAndWait(client, c.request);
        // The peer's handler has ended once its connection is no longer open.
        ASSERT_TRUE(TestSupport::waitUntil([&] {
            return server->totalConnections() > connectionsBefore && server->openConnections() == 0;
        })) << c.name;
        Plan seen;
        {
            std::lock_guard lock(mutex);
            seen = plan;
        }
        if (c.taken) {
            ASSERT_TRUE(outcome.isSuccess()) << c.name << ": " << failure(outcome).debugDescription();
            EXPECT_EQ(outcome.response()->body->size(), c.body) << c.name;
            continue;
        }
        ASSERT_EQ(failure(outcome).kind(), RequestError::Kind::connectionError) << c.name;
        ASSERT_TRUE(failure(outcome).cause()) << c.name;
        const auto* tooLarge = failure(outcome).cause()->as<ResponseTooLargeError>();
        ASSERT_TRUE(tooLarge) << c.name << ": " << failure(outcome).debugDescription();
        // The error carries the request's own limit. The expected text names 1048576 because every
        // refused case uses a request with the default limit.
        EXPECT_EQ(tooLarge->limit, c.request.responseBodyLimit()) << c.name;
        EXPECT_EQ(toNSError(*tooLarge).localizedDescription(),
                  "The answer is larger than the 1048576 bytes this request accepts.")
            << c.name;
        if (c.body == planned) {
            // The client closed first: the peer's write failed with most of its answer unsent.
            EXPECT_TRUE(seen.writeFailed) << c.name;
            // Less than a quarter of the planned 48 MiB, that is under 12 MiB, left the peer
            // before its write failed.
            EXPECT_LT(seen.written, planned / 4) << c.name;
        }
    }
}

// The raw handler sends nothing, or a few bytes that are not a handshake, and then returns and
// closes. Either way the client reports a connection error with a SystemError cause.
TEST_F(NetworkTest, FailedHandshakes) {
    struct Case {
        const char* name;
        std::string bytes; // what the peer sends instead of a handshake, then it closes
    };
    // The explicit length of 8 keeps the embedded zero byte, where constructing from a C string
    // would stop at it.
    const Case cases[] = {{"closed at once", ""}, {"garbage", std::string("\x01\x00\x05hello", 8)}};
    std::mutex mutex;
    std::string bytes;
    serve({});
    server->setRawHandler([&](FakeDesktopPlayer::ServerSocket& socket) -> asio::awaitable<void> {
        std::string send;
        {
            std::lock_guard lock(mutex);
            send = bytes;
        }
        boost::system::error_code ec;
        if (!send.empty())
            co_await asio::async_write(socket, asio::buffer(send), asio::redirect_error(asio::use_awaitable, ec));
    });
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            bytes = c.bytes;
        }
        auto outcome = sendAndWait(client, get("/v0/info"));
        ASSERT_EQ(failure(outcome).kind(), RequestError::Kind::connectionError) << c.name;
        EXPECT_TRUE(failure(outcome).cause()->is<SystemError>()) << c.name;
    }
}

// Each handshake sends an ephemeral key of its own, one after another and eight at once alike.
TEST_F(NetworkTest, EveryHandshakeSendsAnEphemeralKeyOfItsOwn) {
    std::mutex mutex;
    std::vector<std::string> keys;
    serve({});
    server->setRawHandler([&](FakeDesktopPlayer::ServerSocket& socket) -> asio::awaitable<void> {
        // The version frame (6 bytes), the first handshake frame's head (3), then its e (32).
        std::array<std::uint8_t, 41> head{};
        boost::system::error_code ec;
        co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        // A short read, or byte 6 not holding the value the test looks for, records nothing.
        // Otherwise the 32 bytes from offset 9 are kept.
        if (ec || head[6] != 0x01) co_return;
        std::lock_guard lock(mutex);
        keys.emplace_back(head.begin() + 9, head.end());
    });
    // Six requests go out one after another, then sixteen at once. The handler never answers, so
    // the sequential ones must fail, and for the concurrent ones only the arrival of an outcome is
    // checked.
    constexpr std::size_t one = 6, together = 16;
    for (std::size_t i = 0; i < one; ++i) EXPECT_FALSE(sendAndWait(client, get("/v0/info")).isSuccess());
    std::vector<TestSupport::Waiter<RequestOutcome>> waiters(together);
    for (auto& w : waiters) client->send(get("/v0/info"), w.callback());
    for (auto& w : waiters) EXPECT_TRUE(w.wait());

    std::lock_guard lock(mutex);
    ASSERT_EQ(keys.size(), one + together);
    // All 22 recorded keys must differ from one another, and none may be the client's static
    // public key.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
    const std::string staticKey(clientKey.publicKey.begin(), clientKey.publicKey.end());
    EXPECT_EQ(std::count(keys.begin(), keys.end(), staticKey), 0);
}

// A policy that refuses the server's key fails the request as a connection error carrying the
// policy's own error domain.
TEST_F(NetworkTest, RefusedPeerKey) {
    serveRoute([](const SimpleRequest&) { return SimpleResponse{200, {}, "{}"}; });
    client->setPeerKeyPolicy(
        [key = serverKey.publicKey](const Foundation::Data& peer) -> std::expected<void, Foundation::Error> {
            if (peer == key) return std::unexpected(Foundation::NSError("Test.PeerKey", 1, "not this one"));
            return {};
        });
    auto outcome = sendAndWait(client, get("/v0/info"));
    ASSERT_EQ(failure(outcome).kind(), RequestError::Kind::connectionError);
    EXPECT_EQ(failure(outcome).cause()->nsError().domain, "Test.PeerKey");
}

// A task cancelled before run fails as cancelled and never connects. A request cancelled after the
// server has read it ends as handlerRemovedBeforeResponse, the same as a connection the peer
// closed before answering.
TEST_F(NetworkTest, Cancellation) {
    Gate gate;
    serve([&](ServerStream& stream) -> asio::awaitable<void> {
        co_await readRequest(stream);
        gate.arrive("read");
        co_await sleepFor(std::chrono::minutes(5));
    });

    // Cancelled before it runs: nothing is connected.
    auto task = client->makeTask(get("/v0/info"));
    task->cancel();
    Waiter<RequestOutcome> before;
    task->run(before.callback());
    EXPECT_EQ(failure(*before.wait()).kind(), RequestError::Kind::cancelled);
    EXPECT_EQ(server->totalConnections(), 0u);

    // Cancelled while the exchange waits for the answer: as a connection closed before it.
    Waiter<RequestOutcome> during;
    auto running = client->send(get("/v0/info"), during.callback());
    ASSERT_TRUE(gate.waitForArrivals(1));
    running->cancel();
    auto outcome = during.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(failure(*outcome).kind(), RequestError::Kind::handlerRemovedBeforeResponse)
        << failure(*outcome).debugDescription();
}

// The raw handler never answers the handshake. The loop waits until the server has accepted before
// cancelling, so the cancel lands during the handshake and is reported as a cancelled connection
// error.
TEST_F(NetworkTest, CancelDuringTheHandshake) {
    serve({});
    std::atomic<int> accepted{0};
    server->setRawHandler([&](FakeDesktopPlayer::ServerSocket&) -> asio::awaitable<void> {
        ++accepted;
        co_await sleepFor(std::chrono::minutes(5));
    });
    Waiter<RequestOutcome> w;
    auto task = client->send(get("/v0/info"), w.callback());
    while (accepted.load() == 0) std::this_thread::yield();
    task->cancel();
    auto outcome = w.wait();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(failure(*outcome).isConnectionError(RequestError::Kind::cancelled))
        << failure(*outcome).debugDescription();
}

// The bearer token carries a line break, so the request fails with an internal InvalidHeaderError
// before any connection is opened.
TEST_F(NetworkTest, InvalidBearerTokenIsNeverSent) {
    serveRoute([](const SimpleRequest&) { return SimpleResponse{200, {}, "{}"}; });
    auto outcome = sendAndWait(client, ClientRequest::syncSessions("a.b\r\nX-Injected: 1"));
    ASSERT_EQ(failure(outcome).kind(), RequestError::Kind::internalError);
    EXPECT_TRUE(failure(outcome).cause()->is<InvalidHeaderError>());
    EXPECT_EQ(server->totalConnections(), 0u);
}

// Each subscriber runs its own request, so two subscriptions open two connections and both get
// "hello".
TEST_F(NetworkTest, PublisherOpensOneConnectionPerSubscriber) {
    serveRoute([](const SimpleRequest&) { return SimpleResponse{200, {}, "hello"}; });
    auto publisher = client->publisher(get("/v0/info"));
    Waiter<std::string> a, b;
    auto subA = publisher.subscribe([cb = a.callback()](const ClientTaskOutput& o) { cb(o.data.toString()); });
    auto subB = publisher.subscribe([cb = b.callback()](const ClientTaskOutput& o) { cb(o.data.toString()); });
    EXPECT_EQ(a.wait().value_or(""), "hello");
    EXPECT_EQ(b.wait().value_or(""), "hello");
    EXPECT_EQ(server->totalConnections(), 2u);
}

TEST_F(NetworkTest, ClientLetGoOfWhileARequestRuns) {
    serveRoute([](const SimpleRequest&) { return SimpleResponse{200, {}, "{}"}; });
    Waiter<RequestOutcome> w;
    std::weak_ptr<ConnectClient> weak = client;
    client->send(get("/v0/info"), w.callback());
    // The test drops its client while the request runs, and the request still completes with a
    // success.
    client.reset();
    auto outcome = w.wait();
    ASSERT_TRUE(outcome && outcome->isSuccess());
}

// ---- Bodies ----

class BodyTest : public NetworkTest {
protected:
    // Each body test gets its own file folder and a route that records every request and answers
    // 200 with "{}".
    void SetUp() override {
        files = std::filesystem::temp_directory_path() / ("snvc-body-" + Foundation::UUID().uuidString());
        std::filesystem::create_directories(files);
        serveRoute([this](const SimpleRequest& r) {
            std::lock_guard lock(mutex);
            received.push_back(r);
            return SimpleResponse{200, {}, "{}"};
        });
    }
    void TearDown() override { std::filesystem::remove_all(files); }
    Foundation::URL file(const std::string& name, const std::string& content) {
        std::ofstream(files / name, std::ios::binary) << content;
        return Foundation::URL::fileURL((files / name).string());
    }
    // A POST with a 15-second time-out.
    static URLRequest post(const std::string& path) {
        URLRequest r(*Foundation::URL::fromString(path), 15);
        r.httpMethod = "POST";
        return r;
    }
    std::filesystem::path files;
    std::mutex mutex;
    std::vector<SimpleRequest> received;
};

// The query is dropped from the target, and the body goes chunked. The empty file and the block
// that writes nothing add no bytes. The file of 3 × 1048576 + 17 bytes gives 4 chunks, so the
// stream reports 7 pulls.
TEST_F(BodyTest, StreamedBodySkipsEmptyPiecesAndDropsTheQuery) {
    const auto empty = file("empty.mp3", "");
    const std::string big(3 * 1048576 + 17, 'x');
    const auto audio = file("song.mp3", big);
    int pulls = 0;
    auto stream = std::make_shared<BoundStream>([&](ChunkWriter& w) {
        w.appendBlock([](ChunkWriter::ChunkData& d) { d.data.append("--b\r\n"); });
        w.appendFile(empty, 1048576);
        // A block whose factory returns a default BlockWriter, so it writes nothing.
        w.append(ChunkWriter::Block([] { return ChunkWriter::BlockWriter(); })); // a piece that writes nothing
        w.appendFile(audio, 1048576);
        w.appendBlock([](ChunkWriter::ChunkData& d) { d.data.append("\r\n--b--\r\n"); });
    });
    stream->didWrite = [&] { ++pulls; };
    auto outcome = sendAndWait(client, ClientRequest::stream(post("/v0/transfer?x=1"), stream));
    ASSERT_TRUE(outcome.isSuccess()) << failure(outcome).debugDescription();
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, "/v0/transfer");
    EXPECT_EQ(received[0].header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(received[0].body, "--b\r\n" + big + "\r\n--b--\r\n");
    EXPECT_EQ(pulls, 7); // head block, 4 file chunks, tail block, the end
    EXPECT_FALSE(stream->isOpen);
}

// The head is pulled, then the missing file fails the second pull, so there are 2 pulls. The
// failure becomes a connection error with a FileReadError cause, and the stream is closed.
TEST_F(BodyTest, StreamSourceThatFailsEndsTheRequest) {
    auto stream = std::make_shared<BoundStream>([this](ChunkWriter& w) {
        w.appendBlock([](ChunkWriter::ChunkData& d) { d.data.append("head"); });
        w.appendFile(Foundation::URL::fileURL((files / "gone.mp3").string()), 1024);
    });
    int pulls = 0;
    stream->didWrite = [&] { ++pulls; };
    auto outcome = sendAndWait(client, ClientRequest::stream(post("/v0/transfer"), stream));
    ASSERT_EQ(failure(outcome).kind(), RequestError::Kind::connectionError);
    EXPECT_TRUE(failure(outcome).cause()->is<FileReadError>());
    EXPECT_EQ(pulls, 2);
    EXPECT_FALSE(stream->isOpen);
}

// An upload sends a Content-Length header with the file's size, 5242883 here, and drops the query.
// An empty file sends Content-Length 0 and an empty body.
TEST_F(BodyTest, FileUploadSendsLengthAndBytes) {
    const std::string content(5 * 1024 * 1024 + 3, 'q');
    auto outcome =
        sendAndWait(client, ClientRequest::uploadFile(post("/v0/transfer?dropped=1"), file("a.flac", content)));
    ASSERT_TRUE(outcome.isSuccess()) << failure(outcome).debugDescription();
    auto zero = sendAndWait(client, ClientRequest::uploadFile(post("/v0/transfer"), file("zero.flac", "")));
    ASSERT_TRUE(zero.isSuccess());
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].target, "/v0/transfer");
    EXPECT_EQ(received[0].header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(received[0].body, content);
    EXPECT_EQ(received[1].header("Content-Length"), "0");
    EXPECT_EQ(received[1].body, "");
}

TEST_F(BodyTest, UnreadableUploadFileFailsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    auto request = post("/v0/transfer");
    // The 600-second time-out is set so that a failure held back until the idle guard fired would
    // exceed the 60-second bound below.
    request.timeoutInterval = 600; // would be the wait if the failure waited for the idle guard
    auto outcome =
        sendAndWait(client, ClientRequest::uploadFile(request, Foundation::URL::fileURL((files / "none").string())));
    ASSERT_EQ(failure(outcome).kind(), RequestError::Kind::connectionError);
    EXPECT_TRUE(failure(outcome).cause()->is<FileReadError>());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// A FIFO would stall a network thread in open; a URL of another scheme names no local file.
// Both fail the upload at once, and nothing of the body is sent.
TEST_F(BodyTest, UploadOfAFIFOOrAnotherSchemeFailsAtOnce) {
    // A FIFO, an http URL and a path with an encoded NUL each fail the upload with a
    // FileReadError, and the route never records a request.
    const auto fifo = files / "fifo.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto real = file("real.mp3", "abc");
    const std::string urls[] = {Foundation::URL::fileURL(fifo.string()).absoluteString(),
                                "http://phone.local" + real.percentEncodedPath(), real.absoluteString() + "%00.txt"};
    for (const auto& text : urls) {
        auto request = post("/v0/transfer");
        request.timeoutInterval = 600;
        auto outcome = sendAndWait(client, ClientRequest::uploadFile(request, *Foundation::URL::fromString(text)));
        ASSERT_EQ(failure(outcome).kind(), RequestError::Kind::connectionError) << text;
        EXPECT_TRUE(failure(outcome).cause()->is<FileReadError>()) << text;
    }
    std::lock_guard lock(mutex);
    EXPECT_TRUE(received.empty());
}

// ---- The transport's preparation step ----

namespace {

// A Unix transport whose step says "HELLO" and waits for "OK" before the Noise handshake, as
// a multiplexer's connect exchange does; or fails without touching the socket.
class PreambleTransport final : public UnixSocketTransport {
public:
    // With fail set, prepare fails before touching the socket.
    PreambleTransport(std::string path, bool fail) : UnixSocketTransport(std::move(path)), fail_(fail) {}
    // Counts each call, writes "HELLO\n" and reads one byte at a time up to the newline, so
    // nothing past the reply is taken from the stream. Any reply other than "OK\n" fails the step,
    // and success returns empty data.
    asio::awaitable<std::expected<Foundation::Data, Foundation::Error>> prepare(IdleGuardedStream& stream) override {
        ++steps;
        if (fail_) co_return std::unexpected(Foundation::Error(Foundation::NSError("Test.Preamble", 7, "refused")));
        boost::system::error_code ec;
        co_await asio::async_write(stream, asio::buffer(std::string_view("HELLO\n")),
                                   asio::redirect_error(asio::use_awaitable, ec));
        std::string reply;
        char c = 0;
        while (!ec && c != '\n') {
            co_await stream.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) reply += c;
        }
        if (ec || reply != "OK\n") co_return std::unexpected(Foundation::Error(SystemError(ec)));
        co_return Foundation::Data();
    }
    std::atomic<int> steps{0};

private:
    bool fail_;
};

} // namespace

// The raw handler plays the peer's side of the preamble, then runs a Noise responder with the
// server key and answers "prep". steps being 1 shows prepare ran once for the request. A failing
// step's error domain then reaches the outcome.
TEST_F(NetworkTest, PreparationStepRunsBeforeTheHandshake) {
    serve({});
    // The clone lives in a shared_ptr that the handler lambda copies, so the key outlives each
    // connection that uses it.
    const auto key = std::make_shared<const Noise::KeyPair>(serverKey.clone());
    server->setRawHandler([key](FakeDesktopPlayer::ServerSocket& socket) -> asio::awaitable<void> {
        boost::system::error_code ec;
        std::string hello;
        char c = 0;
        while (!ec && c != '\n') {
            co_await socket.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) hello += c;
        }
        if (hello != "HELLO\n") co_return;
        co_await asio::async_write(socket, asio::buffer(std::string_view("OK\n")),
                                   asio::redirect_error(asio::use_awaitable, ec));
        NoiseChannel::NoiseStream<FakeDesktopPlayer::ServerSocket&> stream(socket,
                                                                           NoiseChannel::HandshakeRole::responder, key);
        co_await stream.async_handshake(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
        co_await asio::async_write(stream,
                                   asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nprep")),
                                   asio::redirect_error(asio::use_awaitable, ec));
    });
    auto transport = std::make_shared<PreambleTransport>(socketPath, false);
    client = std::make_shared<ConnectClient>(transport, clientKey);
    auto outcome = sendAndWait(client, get("/v0/info"));
    ASSERT_TRUE(outcome.isSuccess()) << failure(outcome).debugDescription();
    EXPECT_EQ(outcome.response()->body->toString(), "prep");
    EXPECT_EQ(transport->steps.load(), 1);

    auto failing = std::make_shared<PreambleTransport>(socketPath, true);
    client = std::make_shared<ConnectClient>(failing, clientKey);
    auto refused = sendAndWait(client, get("/v0/info"));
    ASSERT_EQ(failure(refused).kind(), RequestError::Kind::connectionError);
    EXPECT_EQ(failure(refused).cause()->nsError().domain, "Test.Preamble");
}

namespace {

// Holds each connect until the test lets it go.
class HeldTransport final : public UnixSocketTransport {
public:
    using UnixSocketTransport::UnixSocketTransport;
    // Sets connecting, polls proceed every 2 ms and only then runs the real connect. Finish's
    // destructor sets finished however the coroutine frame ends.
    asio::awaitable<std::expected<TransportSocket, Foundation::Error>>
    connect(asio::any_io_executor executor) override {
        connecting = true;
        // Set however the connect ends: a cancelled coroutine ends at its next wait.
        struct Finish {
            std::atomic<bool>& flag;
            ~Finish() { flag = true; }
        } finish{finished};
        while (!proceed.load()) co_await sleepFor(std::chrono::milliseconds(2));
        co_return co_await UnixSocketTransport::connect(executor);
    }
    std::atomic<bool> connecting{false};
    std::atomic<bool> proceed{false};
    std::atomic<bool> finished{false};
};

} // namespace

TEST_F(NetworkTest, CancelWhileConnectingSendsNothing) {
    serveRoute([](const SimpleRequest&) { return SimpleResponse{200, {}, "{}"}; });
    auto transport = std::make_shared<HeldTransport>(socketPath);
    client = std::make_shared<ConnectClient>(transport, clientKey);
    Waiter<RequestOutcome> w;
    auto task = client->send(get("/v0/info"), w.callback());
    while (!transport->connecting.load()) std::this_thread::yield();
    // The cancel comes while the connect is held. Releasing the connect afterwards must still give
    // a cancelled outcome, and the server records no handshake.
    task->cancel();
    transport->proceed = true;
    auto outcome = w.wait();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(failure(*outcome).isConnectionError(RequestError::Kind::cancelled))
        << failure(*outcome).debugDescription();
    EXPECT_TRUE(server->peerKeys().empty());
}

// A connect that does not finish is bounded by the request's time-out, and a cancel ends it
// at once; either way the request has exactly one outcome, and the held connect is dropped.
TEST_F(NetworkTest, ConnectIsUnderTheTimeOutAndCancelEndsItAtOnce) {
    // The time-out case uses 1 s. The cancel case uses 600 s, so only the cancel can end it in
    // time.
    serveRoute([](const SimpleRequest&) { return SimpleResponse{200, {}, "{}"}; });
    struct Case {
        const char* name;
        double timeout;
        bool cancel;
        RequestError::Kind expected;
    };
    const Case cases[] = {
        {"time-out", 1, false, RequestError::Kind::timeout},
        {"cancel", 600, true, RequestError::Kind::cancelled},
    };
    // The server outlives the cases, so this counts the successful follow-up requests that have
    // shaken hands so far.
    std::size_t handshakes = 0;
    for (const auto& c : cases) {
        auto transport = std::make_shared<HeldTransport>(socketPath);
        client = std::make_shared<ConnectClient>(transport, clientKey);
        std::atomic<int> calls{0};
        Waiter<RequestOutcome> w;
        // calls counts completions, which must stay at exactly 1 even after the held connect
        // finishes later.
        auto task = client->send(get("/v0/info", c.timeout), [&calls, cb = w.callback()](RequestOutcome o) {
            ++calls;
            cb(std::move(o));
        });
        while (!transport->connecting.load()) std::this_thread::yield();
        if (c.cancel) task->cancel();
        // The transport never lets go: only the time-out or the cancel can end the request.
        auto outcome = w.wait();
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_TRUE(failure(*outcome).isConnectionError(c.expected))
            << c.name << ": " << failure(*outcome).debugDescription();
        EXPECT_EQ(client->requestsInFlight(), 0u) << c.name;

        // The abandoned connect ending later changes nothing.
        transport->proceed = true;
        while (!transport->finished.load()) std::this_thread::yield();
        // A fresh request on the same client then succeeds. Its handshake is the only one added in
        // each case.
        Waiter<RequestOutcome> next;
        client->send(get("/v0/info"), next.callback());
        auto after = next.wait();
        ASSERT_TRUE(after && after->isSuccess()) << c.name;
        EXPECT_EQ(calls.load(), 1) << c.name;
        handshakes += 1;
        EXPECT_EQ(server->peerKeys().size(), handshakes) << c.name; // the dropped connect never shook hands
    }
}

// However a streamed upload ends, its stream is closed when the request reports.
TEST_F(NetworkTest, StreamIsClosedWhenTheRequestEnds) {
    struct Case {
        const char* name;
        bool answerEarly; // else: the peer closes without answering
    };
    const Case cases[] = {{"early answer", true}, {"closed by the peer", false}};
    // Read by the handler on each connection, so each case decides whether the peer answers or
    // closes.
    std::atomic<bool> answer{true};
    serve([&](ServerStream& stream) -> asio::awaitable<void> {
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        boost::system::error_code ec;
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (!answer.load()) co_return;
        co_await writeRaw(stream, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig");
        // Reads on until the client lets go: closing with its body unread would reset the
        // connection, and the answer could be lost with it on a loaded machine.
        std::array<char, 65536> scratch;
        while (!ec)
            co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    });
    const std::string piece(1048576, 'u');
    for (const auto& c : cases) {
        answer = c.answerEarly;
        // 64 blocks of 1 MiB, far more than the peer ever reads before it answers or closes.
        auto stream = std::make_shared<BoundStream>([&](ChunkWriter& w) {
            for (int i = 0; i < 64; ++i) w.appendBlock([&](ChunkWriter::ChunkData& d) { d.data.append(piece); });
        });
        URLRequest upload(*Foundation::URL::fromString("/v0/transfer"), 30);
        upload.httpMethod = "POST";
        auto outcome = sendAndWait(client, ClientRequest::stream(upload, stream));
        EXPECT_EQ(outcome.isSuccess(), c.answerEarly) << c.name;
        EXPECT_FALSE(stream->isOpen) << c.name;
    }
}

TEST_F(NetworkTest, EarlyAnswerEndsTheUpload) {
    serve([](ServerStream& stream) -> asio::awaitable<void> {
        // Reads the head only and refuses the body at once.
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        boost::system::error_code ec;
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        co_await writeRaw(stream, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig");
        // As a sound server does, it reads on until the client lets go, so that closing does
        // not reset the connection (which can take the unread answer with it).
        std::array<char, 65536> scratch;
        while (!ec)
            co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    });
    const std::string piece(1048576, 'u');
    auto stream = std::make_shared<BoundStream>([&](ChunkWriter& w) {
        for (int i = 0; i < 64; ++i) w.appendBlock([&](ChunkWriter::ChunkData& d) { d.data.append(piece); });
    });
    URLRequest upload(*Foundation::URL::fromString("/v0/transfer"), 30);
    upload.httpMethod = "POST";
    auto outcome = sendAndWait(client, ClientRequest::stream(upload, stream));
    ASSERT_TRUE(outcome.isSuccess()) << failure(outcome).debugDescription();
    EXPECT_EQ(outcome.response()->head->status, 413u);
    EXPECT_EQ(outcome.response()->body->toString(), "big");
    // After the 413 comes back as a success with body "big", the client pulls no more, so blocks
    // remain in the writer.
    EXPECT_FALSE(stream->writer.isEmpty()); // the rest of the body was never pulled
}
