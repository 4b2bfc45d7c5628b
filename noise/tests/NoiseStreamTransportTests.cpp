// The Asio stream layer over real transports: loopback TCP with HTTP through Beast on top,
// beast::tcp_stream and Unix sockets.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

#include "NoiseFixtures.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TestSupport/NoiseStream.hpp"

using namespace NoiseStreamTest;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Loopback TCP: 10 MiB each way at the same time, then HTTP through Beast.
TEST(NoiseStreamTcp, TenMebibytesBothWaysAndHttp) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    // Port 0 lets the system choose a free loopback port, which is read back so the client knows
    // where to connect.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto endpoint = acceptor.local_endpoint();
    const Noise::KeyPair clientKey = newKeyPair(), serverKey = newKeyPair();
    // 10 << 20 is 10 MiB per direction. The different fill seeds make the two directions
    // distinguishable.
    const Data up = Noise::NoiseFixtures::bytes(10 << 20, 11), down = Noise::NoiseFixtures::bytes(10 << 20, 13);
    bool serverDone = false, clientDone = false;
    std::vector<std::string> failures;
    // Records a failure with its message and returns whether ec was clear, so a coroutine can
    // co_return at its first failure. Any recorded failure also stops the driving loop.
    auto check = [&](const char* what, error_code ec) {
        if (ec) failures.push_back(std::string(what) + ": " + ec.message());
        return !ec;
    };

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [aec, socket] = co_await acceptor.async_accept(kToken);
            if (!check("accept", aec)) co_return;
            NoiseStream<tcp::socket> stream(std::move(socket), HandshakeRole::responder, serverKey.clone(), quiet());
            // The server accepts only the client's known key, so a wrong key would end the server
            // handshake with an error.
            stream.setPeerKeyPolicy([&](const Data& key) { return key == clientKey.publicKey; });
            if (!check("server handshake", co_await handshake(stream))) co_return;
            // Full duplex: both directions at once.
            auto [read, writeError] = co_await (readAll(stream, up.size(), 65536) && writeAll(stream, down, 1 << 20));
            check("server read", read.first);
            check("server write", writeError);
            if (read.second != up) failures.push_back("server received other bytes");
            // Then one HTTP exchange.
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            auto [rec, rn] = co_await http::async_read(stream, buffer, request, kToken);
            if (!check("http read", rec)) co_return;
            // 11 is Beast's encoding of HTTP/1.1.
            http::response<http::string_body> response(http::status::ok, 11);
            response.body() = "echo:" + request.body();
            // prepare_payload sets the length header from the body, so the client's
            // http::async_read knows where the response ends.
            response.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, response, kToken);
            check("http write", wec);
            serverDone = true;
        },
        asio::detached);

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket socket(io);
            auto [cec] = co_await socket.async_connect(endpoint, kToken);
            if (!check("connect", cec)) co_return;
            NoiseStream<tcp::socket> stream(std::move(socket), HandshakeRole::initiator, clientKey.clone(), quiet());
            if (!check("client handshake", co_await handshake(stream))) co_return;
            if (stream.remoteStaticKey() != serverKey.publicKey) failures.push_back("client saw another server key");
            // The client uses different chunk sizes from the server (40000-byte reads, 3 MiB
            // writes), so the two sides cut the stream at different places.
            auto [read, writeError] = co_await (readAll(stream, down.size(), 40000) && writeAll(stream, up, 3 << 20));
            check("client read", read.first);
            check("client write", writeError);
            if (read.second != down) failures.push_back("client received other bytes");
            http::request<http::string_body> request(http::verb::post, "/v0/echo", 11);
            request.set(http::field::host, "peer");
            // The echo reply is compared with "echo:" plus this same body, so any byte lost or
            // reordered in either direction shows as a difference.
            request.body() = std::string(100000, 'q');
            request.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, request, kToken);
            if (!check("http request", wec)) co_return;
            beast::flat_buffer buffer;
            http::response<http::string_body> response;
            auto [rec, rn] = co_await http::async_read(stream, buffer, response, kToken);
            if (!check("http response", rec)) co_return;
            if (response.body() != "echo:" + std::string(100000, 'q')) failures.push_back("http body differs");
            clientDone = true;
        },
        asio::detached);

    // Runs for at most 200 ms per turn so the deadline and the failure list are checked regularly.
    // The loop stops at the first failure, when both sides are done, or after 300 seconds.
    bool both = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!both && failures.empty() && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(std::chrono::milliseconds(200));
        both = serverDone && clientDone;
    }
    // Google Test evaluates the streamed message only when the check fails, so front() is called
    // only on a non-empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(both);
}

// The next layers the system stacks under the stream: beast::tcp_stream (with its time-outs)
// and Unix sockets.
TEST(NoiseStreamNextLayers, TcpStreamAndUnixSockets) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    const Noise::KeyPair a = newKeyPair(), b = newKeyPair();
    const Data message = Noise::NoiseFixtures::bytes(100000, 9);
    std::vector<std::string> results;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The acceptor lives inside the coroutine. The connect can complete before
            // async_accept starts because the listening socket queues the connection.
            tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            beast::tcp_stream clientSocket(io);
            auto [connectEc] = co_await clientSocket.async_connect(acceptor.local_endpoint(), kToken);
            auto [acceptEc, serverSocket] = co_await acceptor.async_accept(kToken);
            if (connectEc || acceptEc) {
                results.push_back("connect failed");
                co_return;
            }
            NoiseStream<beast::tcp_stream> client(std::move(clientSocket), HandshakeRole::initiator, a.clone(),
                                                  quiet());
            NoiseStream<tcp::socket> server(std::move(serverSocket), HandshakeRole::responder, b.clone(), quiet());
            // Sets a 60-second time-out on the client's tcp_stream operations, covering both the
            // handshake and the transfer below.
            client.next_layer().expires_after(std::chrono::seconds(60));
            auto [ce, se] = co_await (handshake(client) && handshake(server));
            // The 70000-byte writes and 65536-byte reads do not line up, so frame boundaries fall
            // inside the reader's chunks.
            auto [we, got] = co_await (writeAll(client, message, 70000) && readAll(server, message.size(), 65536));
            // Each transport's outcome becomes a single string, so the final comparison shows
            // which transport failed.
            results.push_back(!ce && !se && !we && !got.first && got.second == message ? "tcp_stream ok"
                                                                                       : "tcp_stream failed");

            asio::local::stream_protocol::socket u1(io), u2(io);
            // connect_pair gives two already-connected Unix sockets without needing a path in the
            // filesystem.
            asio::local::connect_pair(u1, u2);
            NoiseStream<asio::local::stream_protocol::socket> left(std::move(u1), HandshakeRole::initiator, a.clone(),
                                                                   quiet());
            NoiseStream<asio::local::stream_protocol::socket> right(std::move(u2), HandshakeRole::responder, b.clone(),
                                                                    quiet());
            auto [le, re] = co_await (handshake(left) && handshake(right));
            // Here the direction is reversed: the responder writes in one 100000-byte chunk while
            // the initiator reads 1000 bytes at a time.
            auto [we2, got2] = co_await (writeAll(right, message, 100000) && readAll(left, message.size(), 1000));
            results.push_back(!le && !re && !we2 && !got2.first && got2.second == message &&
                                      left.remoteStaticKey() == b.publicKey
                                  ? "unix ok"
                                  : "unix failed");
            done = true;
        },
        asio::detached);
    runUntil(io, done);
    EXPECT_EQ(results, (std::vector<std::string>{"tcp_stream ok", "unix ok"}));
}

// A transport that fails under the stream is reported like any other caught error: one
// "error: " line with the transport's own text, and the stream fails. Our own close of the
// transport (a cancel, the idle guard) is not an error and prints nothing.
TEST(NoiseStreamTransportFailure, ReadAndWriteFailuresPrintTheErrorLine) {
    using namespace asio::experimental::awaitable_operators;
    // The first two faults come from the peer, and the client must log them. The third is the
    // client closing its own transport, which must log nothing.
    enum class Fault { peerResetsRead, peerGoneWrite, ownCloseDuringRead };
    struct Case {
        const char* name;
        Fault fault;
        std::vector<std::string> lines;
    };
    // The expected lines are built from the system's own error messages, so they match whatever
    // text the platform produces.
    const std::string reset = "error: " + make_error_code(boost::system::errc::connection_reset).message();
    const std::string pipe = "error: " + make_error_code(boost::system::errc::broken_pipe).message();
    const std::vector<Case> cases{
        {"read reset by the peer", Fault::peerResetsRead, {reset}},
        {"write to a peer that is gone", Fault::peerGoneWrite, {pipe}},
        {"own close while reading", Fault::ownCloseDuringRead, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        SystemLog::MemoryRecorder log; // the lines of both ends: only the client's failures print
        asio::local::stream_protocol::socket u1(io), u2(io);
        asio::local::connect_pair(u1, u2);
        NoiseStream<asio::local::stream_protocol::socket> client(std::move(u1), HandshakeRole::initiator, newKeyPair(),
                                                                 quiet());
        NoiseStream<asio::local::stream_protocol::socket> server(std::move(u2), HandshakeRole::responder, newKeyPair(),
                                                                 quiet());
        error_code failure;
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // Both handshakes must succeed first, so the fault hits an established stream and
                // not the handshake.
                auto [ce, se] = co_await (handshake(client) && handshake(server));
                EXPECT_FALSE(ce || se);
                switch (c.fault) {
                case Fault::peerResetsRead: {
                    // Bytes the peer never reads make its close a reset.
                    EXPECT_FALSE(co_await writeAll(client, Data::fromString("unread"), 100));
                    server.next_layer().close();
                    // With the server's end closed, the client's 1-byte read fails, and that error
                    // is the failure this case checks.
                    failure = (co_await readAll(client, 1, 100)).first;
                    break;
                }
                case Fault::peerGoneWrite:
                    // The server's socket is gone before the client writes, so the write fails.
                    server.next_layer().close();
                    failure = co_await writeAll(client, Data::fromString("too late"), 100);
                    break;
                case Fault::ownCloseDuringRead: {
                    // The 1 ms timer lets readAll start waiting before the close arrives. The &&
                    // operator waits for both the read and the closer to finish.
                    asio::steady_timer timer(io, std::chrono::milliseconds(1));
                    auto closer = [&]() -> asio::awaitable<void> {
                        co_await timer.async_wait(kToken);
                        client.next_layer().close();
                    };
                    auto read = co_await (readAll(client, 1, 100) && closer());
                    failure = read.first;
                    break;
                }
                }
                done = true;
            },
            asio::detached);
        runUntil(io, done);
        EXPECT_TRUE(failure);
        // Each case expects its exact list of lines: one line per peer fault, and none for the
        // client's own close.
        EXPECT_EQ(log.messages("co.quillstream.NoiseChannel"), c.lines);
        // Every later operation fails as well.
        bool again = false;
        error_code later;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // A later one-byte write fails in every case, including after the client's own
                // close, showing that the failure stays with the stream.
                later = co_await writeAll(client, Data::fromString("x"), 1);
                again = true;
            },
            asio::detached);
        runUntil(io, again);
        EXPECT_TRUE(later);
    }
}
