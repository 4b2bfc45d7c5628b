// The Asio stream layer: over beast::test::stream (with transport read and write sizes from
// 1 byte up), against a hand-driven peer for faults, and over real loopback TCP.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

#include "NoiseChannel/NoiseStream.hpp"
#include "TestSupport.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Foundation::Data;
using NoiseChannel::HandshakeRole;
using NoiseChannel::NoiseStream;
using NoiseChannel::NoiseStreamErrc;
using TestStream = beast::test::stream;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

Noise::KeyPair newKeyPair() { return *Noise::DHFunctions::C25519().generateKeyPair(); }

NoiseChannel::NoiseStreamOptions quiet() {
    NoiseChannel::NoiseStreamOptions options;
    options.printSink = [](std::string_view) {};
    return options;
}

// Runs the context until `done` or a generous time-out; a hang fails instead of blocking.
void runUntil(asio::io_context& io, const bool& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (io.run_one_for(std::chrono::milliseconds(200)) == 0 && io.stopped()) io.restart();
    }
    ASSERT_TRUE(done) << "timed out";
}

template <class Stream>
asio::awaitable<error_code> handshake(Stream& s) {
    auto [ec] = co_await s.async_handshake(kToken);
    co_return ec;
}

// Writes `data` with async_write (write_some calls of any size the stream takes).
template <class Stream>
asio::awaitable<error_code> writeAll(Stream& s, const Data& data, std::size_t piece) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::size_t n = std::min(piece, data.size() - offset);
        auto [ec, written] = co_await asio::async_write(s, asio::buffer(data.data() + offset, n), kToken);
        if (ec) co_return ec;
        offset += written;
    }
    co_return error_code{};
}

// Reads until `total` bytes or an error, with read_some calls of at most `piece` bytes.
template <class Stream>
asio::awaitable<std::pair<error_code, Data>> readAll(Stream& s, std::size_t total, std::size_t piece) {
    Data out;
    Data buffer(piece);
    while (out.size() < total) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kToken);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
        if (ec) co_return std::pair(ec, out);
    }
    co_return std::pair(error_code{}, out);
}

// Two connected test streams, each end in a NoiseStream.
struct TestPair {
    asio::io_context io;
    Noise::KeyPair clientKey = newKeyPair(), serverKey = newKeyPair();
    NoiseStream<TestStream> client{TestStream(io), HandshakeRole::initiator, clientKey, quiet()};
    NoiseStream<TestStream> server{TestStream(io), HandshakeRole::responder, serverKey, quiet()};

    TestPair() { client.next_layer().connect(server.next_layer()); }

    void handshakeBoth() {
        bool done = false;
        error_code clientEc, serverEc;
        int remaining = 2;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { clientEc = co_await handshake(client); if (--remaining == 0) done = true; }, asio::detached);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { serverEc = co_await handshake(server); if (--remaining == 0) done = true; }, asio::detached);
        runUntil(io, done);
        ASSERT_FALSE(clientEc) << clientEc.message();
        ASSERT_FALSE(serverEc) << serverEc.message();
    }
};

// A peer driven by hand: a sans-I/O engine whose bytes the test may inspect and alter.
struct FakePeer {
    TestStream& wire; // the peer's end of the connection
    NoiseChannel::NoiseStreamEngine engine;

    FakePeer(TestStream& end, HandshakeRole role, Noise::KeyPair key)
        : wire(end), engine(role, std::move(key), quiet()) {}

    // Takes what the other side has written so far.
    void takeInput() {
        const std::string input(wire.str());
        wire.clear();
        engine.receive(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    }
    void sendRaw(const Data& bytes) { asio::write(wire, asio::buffer(bytes)); }
    Data takeOutput() {
        Data out(engine.pendingOutput().begin(), engine.pendingOutput().end());
        engine.consumeOutput(out.size());
        return out;
    }
    void flushOutput() { sendRaw(takeOutput()); }
};

} // namespace

TEST(NoiseStream, HandshakeGivesPeerKeys) {
    TestPair pair;
    pair.handshakeBoth();
    EXPECT_EQ(pair.client.remoteStaticKey(), pair.serverKey.publicKey);
    EXPECT_EQ(pair.server.remoteStaticKey(), pair.clientKey.publicKey);
    EXPECT_TRUE(pair.client.handshakeComplete());
}

// Transport read/write sizes (how the byte stream is cut) times application read/write sizes.
TEST(NoiseStream, ReadAndWriteSizesFromOneByteTo64KiB) {
    struct Case {
        std::size_t transportRead, transportWrite, appWrite, appRead, total;
    };
    const Case cases[] = {
        {1, 1, 1, 1, 300},
        {1, 65536, 65536, 65536, 70000},
        {3, 7, 32751, 1, 40000},
        {65536, 1, 100, 32752, 70000},
        {1000, 1000, 32752, 7, 100000},
        {65536, 65536, 65536, 65536, 1 << 20},
        {4096, 65536, 1, 4096, 5000},
        {65536, 3, 65535, 65536, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "transport " << c.transportRead << "/" << c.transportWrite << " app "
                                        << c.appWrite << "/" << c.appRead << " total " << c.total);
        TestPair pair;
        pair.handshakeBoth();
        for (auto* s : {&pair.client, &pair.server}) {
            s->next_layer().read_size(c.transportRead);
            s->next_layer().write_size(c.transportWrite);
        }
        const Data up = NoiseTest::bytes(c.total, 3), down = NoiseTest::bytes(c.total / 2 + 1, 5);
        bool done = false;
        int remaining = 4;
        error_code e1, e2, e3, e4;
        Data gotUp, gotDown;
        auto finish = [&] {
            if (--remaining == 0) done = true;
        };
        asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> { e1 = co_await writeAll(pair.client, up, c.appWrite); finish(); }, asio::detached);
        asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> { e2 = co_await writeAll(pair.server, down, c.appWrite); finish(); }, asio::detached);
        asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> { std::tie(e3, gotUp) = co_await readAll(pair.server, up.size(), c.appRead); finish(); }, asio::detached);
        asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> { std::tie(e4, gotDown) = co_await readAll(pair.client, down.size(), c.appRead); finish(); }, asio::detached);
        runUntil(pair.io, done);
        EXPECT_FALSE(e1 || e2 || e3 || e4) << e1.message() << e2.message() << e3.message() << e4.message();
        EXPECT_TRUE(gotUp == up);
        EXPECT_TRUE(gotDown == down);
    }
}

TEST(NoiseStream, CleanCloseEndsReadsAfterBufferedFrames) {
    TestPair pair;
    pair.handshakeBoth();
    bool done = false;
    error_code readError;
    Data got;
    asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
        co_await writeAll(pair.server, Data::fromString("abc"), 3);
        co_await writeAll(pair.server, Data::fromString("def"), 3);
        pair.server.next_layer().close();
        std::tie(readError, got) = co_await readAll(pair.client, 100, 2);
        done = true;
    }, asio::detached);
    runUntil(pair.io, done);
    EXPECT_EQ(got, Data::fromString("abcdef"));
    EXPECT_EQ(readError, asio::error::eof);
}

TEST(NoiseStream, EmptyOperationsAndUseBeforeHandshake) {
    TestPair pair;
    bool done = false;
    error_code readEc, writeEc, emptyEc;
    std::size_t emptyWritten = 99;
    asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
        char b[4];
        std::tie(readEc, std::ignore) = co_await pair.client.async_read_some(asio::buffer(b), kToken);
        std::tie(writeEc, std::ignore) = co_await pair.client.async_write_some(asio::buffer(b), kToken);
        std::tie(emptyEc, emptyWritten) = co_await pair.client.async_write_some(asio::const_buffer(), kToken);
        done = true;
    }, asio::detached);
    runUntil(pair.io, done);
    EXPECT_EQ(readEc, NoiseStreamErrc::notHandshaken);
    EXPECT_EQ(writeEc, NoiseStreamErrc::notHandshaken);
    EXPECT_FALSE(emptyEc);
    EXPECT_EQ(emptyWritten, 0u);
    EXPECT_EQ(pair.server.next_layer().str().size(), 0u); // nothing went on the wire

    // After the handshake an empty write still sends nothing.
    pair.handshakeBoth();
    done = false;
    asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
        std::tie(emptyEc, emptyWritten) = co_await pair.client.async_write_some(asio::const_buffer(), kToken);
        done = true;
    }, asio::detached);
    runUntil(pair.io, done);
    EXPECT_FALSE(emptyEc);
    EXPECT_EQ(pair.server.next_layer().str().size(), 0u);
}

struct FakePeerTest : ::testing::Test {
    asio::io_context io;
    Noise::KeyPair clientKey = newKeyPair(), peerKey = newKeyPair();
    NoiseStream<TestStream> client{TestStream(io), HandshakeRole::initiator, clientKey, quiet()};
    TestStream peerEnd{io};
    FakePeer peer{peerEnd, HandshakeRole::responder, peerKey};
    bool handshakeDone = false;
    error_code handshakeEc;

    FakePeerTest() { client.next_layer().connect(peerEnd); }

    void startClientHandshake() {
        asio::co_spawn(io, [this]() -> asio::awaitable<void> { handshakeEc = co_await handshake(client); handshakeDone = true; }, asio::detached);
        io.poll();
        io.restart();
        peer.engine.start();
        peer.takeInput();
    }
    void completeHandshake() {
        startClientHandshake();
        peer.flushOutput();
        runUntil(io, handshakeDone);
        ASSERT_FALSE(handshakeEc) << handshakeEc.message();
    }
    std::pair<error_code, Data> readSome() {
        bool done = false;
        std::pair<error_code, Data> result;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await readAll(client, 1 << 20, 1 << 16); done = true; }, asio::detached);
        runUntil(io, done);
        return result;
    }
    Data transportFrame(const Data& plaintext) {
        EXPECT_EQ(peer.engine.write(plaintext), plaintext.size());
        return peer.takeOutput();
    }
};

TEST_F(FakePeerTest, FailedDecryptionIsItsOwnError) {
    completeHandshake();
    Data good = transportFrame(Data::fromString("good"));
    Data bad = transportFrame(Data::fromString("bad!"));
    bad[5] ^= 0x40;
    peer.sendRaw(good);
    peer.sendRaw(bad);
    auto [ec, got] = readSome();
    EXPECT_EQ(got, Data::fromString("good"));
    EXPECT_EQ(ec, NoiseStreamErrc::decryptionFailed);
    EXPECT_EQ(ec.category().name(), std::string("NoiseChannel"));
    // The stream stays failed, and the connection was closed.
    auto [again, nothing] = readSome();
    EXPECT_EQ(again, NoiseStreamErrc::decryptionFailed);
    EXPECT_TRUE(nothing.empty());
}

TEST_F(FakePeerTest, ReplayedFrameFails) {
    completeHandshake();
    Data frame = transportFrame(Data::fromString("once"));
    Data twice = frame;
    twice.append(frame);
    peer.sendRaw(twice);
    auto [ec, got] = readSome();
    EXPECT_EQ(got, Data::fromString("once"));
    EXPECT_EQ(ec, NoiseStreamErrc::decryptionFailed);
}

TEST_F(FakePeerTest, EmptyTransportFramesAreSkipped) {
    completeHandshake();
    Data bytes = NoiseTest::hex("020000");
    bytes.append(transportFrame(Data::fromString("x")));
    bytes.append(NoiseTest::hex("020000"));
    peer.sendRaw(bytes);
    peerEnd.close();
    auto [ec, got] = readSome();
    EXPECT_EQ(got, Data::fromString("x"));
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(FakePeerTest, CloseInsideAFrameEndsAfterTheWholeFrames) {
    completeHandshake();
    Data bytes = transportFrame(Data::fromString("whole"));
    Data cut = transportFrame(Data::fromString("cut short"));
    bytes.insert(bytes.end(), cut.begin(), cut.begin() + 10);
    peer.sendRaw(bytes);
    peerEnd.close();
    auto [ec, got] = readSome();
    EXPECT_EQ(got, Data::fromString("whole"));
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(FakePeerTest, GarbageIsAFramingError) {
    completeHandshake();
    peer.sendRaw(NoiseTest::hex("07 00 00"));
    auto [ec, got] = readSome();
    EXPECT_EQ(ec, NoiseStreamErrc::framingError);
}

TEST_F(FakePeerTest, BufferSequencesOfSeveralBuffers) {
    completeHandshake();
    // Out: three buffers, as Beast's serializer hands over a head and body pieces.
    const Data a = NoiseTest::bytes(5, 1), b = NoiseTest::bytes(40000, 2), c = NoiseTest::bytes(3, 3);
    std::array<asio::const_buffer, 3> out{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
    bool done = false;
    error_code writeEc;
    std::size_t written = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::tie(writeEc, written) = co_await asio::async_write(client, out, kToken);
        done = true;
    }, asio::detached);
    runUntil(io, done);
    ASSERT_FALSE(writeEc);
    EXPECT_EQ(written, 40008u);
    peer.takeInput();
    Data received(40008);
    std::size_t n = 0;
    while (n < received.size()) {
        const std::size_t k = peer.engine.read(std::span(received).subspan(n));
        ASSERT_GT(k, 0u);
        n += k;
    }
    Data expected = a;
    expected.append(b);
    expected.append(c);
    EXPECT_EQ(received, expected);

    // In: a one-byte buffer followed by a large one.
    peer.sendRaw(transportFrame(expected));
    Data first(1), second(50000);
    std::array<asio::mutable_buffer, 2> in{asio::buffer(first), asio::buffer(second)};
    done = false;
    error_code readEc;
    std::size_t read = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::tie(readEc, read) = co_await client.async_read_some(in, kToken);
        done = true;
    }, asio::detached);
    runUntil(io, done);
    ASSERT_FALSE(readEc);
    ASSERT_GT(read, 1u);
    Data got = first;
    got.insert(got.end(), second.begin(), second.begin() + static_cast<long>(read - 1));
    EXPECT_EQ(got, Data(expected.begin(), expected.begin() + static_cast<long>(read)));
}

TEST_F(FakePeerTest, CloseDuringHandshake) {
    startClientHandshake();
    peerEnd.close();
    runUntil(io, handshakeDone);
    EXPECT_EQ(handshakeEc, NoiseStreamErrc::closedDuringHandshake);
}

TEST_F(FakePeerTest, TamperedHandshakeFails) {
    startClientHandshake();
    Data reply = peer.takeOutput();
    reply[3 + 40] ^= 0x01; // inside the encrypted static key
    peer.sendRaw(reply);
    runUntil(io, handshakeDone);
    EXPECT_EQ(handshakeEc, NoiseStreamErrc::handshakeFailed);
}

TEST_F(FakePeerTest, PeerKeyPolicyRefuses) {
    std::vector<Data> seen;
    client.setPeerKeyPolicy([&](const Data& key) {
        seen.push_back(key);
        return false;
    });
    startClientHandshake();
    peer.flushOutput();
    runUntil(io, handshakeDone);
    EXPECT_EQ(handshakeEc, NoiseStreamErrc::peerKeyRefused);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], peerKey.publicKey);
    EXPECT_FALSE(client.handshakeComplete());
}

// A responder stream against a hand-driven initiator: version check and handed-over bytes.
TEST(NoiseStreamResponder, VersionRefusedAndInitialBytes) {
    struct Case {
        const char* name;
        Data version;
        std::size_t initial; // bytes of the initiator's opening handed over before the stream starts
        std::optional<NoiseStreamErrc> error;
    };
    const Case cases[] = {
        {"0.1.0, nothing handed over", NoiseTest::hex("ff0003000100"), 0, std::nullopt},
        {"0.1.0, part handed over", NoiseTest::hex("ff0003000100"), 10, std::nullopt},
        {"0.1.0, all handed over", NoiseTest::hex("ff0003000100"), 73, std::nullopt},
        {"0.0.7 accepted", NoiseTest::hex("ff0003000007"), 0, std::nullopt},
        {"0.2.0 refused", NoiseTest::hex("ff0003000200"), 0, NoiseStreamErrc::versionRefused},
        {"1.0.0 refused", NoiseTest::hex("ff0003010000"), 6, NoiseStreamErrc::versionRefused},
        {"no version first", {}, 0, NoiseStreamErrc::protocolViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        const Noise::KeyPair serverKey = newKeyPair(), initiatorKey = newKeyPair();
        NoiseStream<TestStream> server(TestStream(io), HandshakeRole::responder, serverKey, quiet());
        TestStream peerEnd(io);
        server.next_layer().connect(peerEnd);
        FakePeer peer(peerEnd, HandshakeRole::initiator, initiatorKey);
        peer.engine.start();
        Data opening = peer.takeOutput();
        ASSERT_EQ(opening.size(), 73u);
        std::copy(c.version.begin(), c.version.end(), opening.begin());
        if (c.version.empty()) opening.erase(opening.begin(), opening.begin() + 6);
        const std::size_t initial = std::min(c.initial, opening.size());
        server.setInitialBytes(std::span(opening.data(), initial));
        peer.sendRaw(Data(opening.begin() + static_cast<long>(initial), opening.end()));
        bool done = false;
        error_code ec;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { ec = co_await handshake(server); done = true; }, asio::detached);
        runUntil(io, done);
        if (c.error) {
            EXPECT_EQ(ec, *c.error) << ec.message();
        } else {
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_EQ(server.remoteStaticKey(), initiatorKey.publicKey);
            peer.takeInput();
            EXPECT_TRUE(peer.engine.handshakeComplete());
            EXPECT_EQ(peer.engine.remoteStaticKey(), serverKey.publicKey);
        }
    }
}

TEST(NoiseStreamResponder, TooManyInitialBytes) {
    asio::io_context io;
    auto options = quiet();
    options.maxInitialBytes = 16;
    NoiseStream<TestStream> server(TestStream(io), HandshakeRole::responder, newKeyPair(), options);
    server.setInitialBytes(Data(17, 0xFF));
    bool done = false;
    error_code ec;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { ec = co_await handshake(server); done = true; }, asio::detached);
    runUntil(io, done);
    EXPECT_EQ(ec, NoiseStreamErrc::bufferLimitExceeded);
}

// Loopback TCP: 10 MiB each way at the same time, then HTTP through Beast.
TEST(NoiseStreamTcp, TenMebibytesBothWaysAndHttp) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto endpoint = acceptor.local_endpoint();
    const Noise::KeyPair clientKey = newKeyPair(), serverKey = newKeyPair();
    const Data up = NoiseTest::bytes(10 << 20, 11), down = NoiseTest::bytes(10 << 20, 13);
    bool serverDone = false, clientDone = false;
    std::vector<std::string> failures;
    auto check = [&](const char* what, error_code ec) {
        if (ec) failures.push_back(std::string(what) + ": " + ec.message());
        return !ec;
    };

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto [aec, socket] = co_await acceptor.async_accept(kToken);
        if (!check("accept", aec)) co_return;
        NoiseStream<tcp::socket> stream(std::move(socket), HandshakeRole::responder, serverKey, quiet());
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
        http::response<http::string_body> response(http::status::ok, 11);
        response.body() = "echo:" + request.body();
        response.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, response, kToken);
        check("http write", wec);
        serverDone = true;
    }, asio::detached);

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        auto [cec] = co_await socket.async_connect(endpoint, kToken);
        if (!check("connect", cec)) co_return;
        NoiseStream<tcp::socket> stream(std::move(socket), HandshakeRole::initiator, clientKey, quiet());
        if (!check("client handshake", co_await handshake(stream))) co_return;
        if (stream.remoteStaticKey() != serverKey.publicKey) failures.push_back("client saw another server key");
        auto [read, writeError] = co_await (readAll(stream, down.size(), 40000) && writeAll(stream, up, 3 << 20));
        check("client read", read.first);
        check("client write", writeError);
        if (read.second != down) failures.push_back("client received other bytes");
        http::request<http::string_body> request(http::verb::post, "/v0/echo", 11);
        request.set(http::field::host, "peer");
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
    }, asio::detached);

    bool both = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!both && failures.empty() && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(std::chrono::milliseconds(200));
        both = serverDone && clientDone;
    }
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(both);
}

// The next layers the system stacks under the stream: beast::tcp_stream (with its time-outs)
// and Unix sockets.
TEST(NoiseStreamNextLayers, TcpStreamAndUnixSockets) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    const Noise::KeyPair a = newKeyPair(), b = newKeyPair();
    const Data message = NoiseTest::bytes(100000, 9);
    std::vector<std::string> results;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        beast::tcp_stream clientSocket(io);
        auto [connectEc] = co_await clientSocket.async_connect(acceptor.local_endpoint(), kToken);
        auto [acceptEc, serverSocket] = co_await acceptor.async_accept(kToken);
        if (connectEc || acceptEc) {
            results.push_back("connect failed");
            co_return;
        }
        NoiseStream<beast::tcp_stream> client(std::move(clientSocket), HandshakeRole::initiator, a, quiet());
        NoiseStream<tcp::socket> server(std::move(serverSocket), HandshakeRole::responder, b, quiet());
        client.next_layer().expires_after(std::chrono::seconds(60));
        auto [ce, se] = co_await (handshake(client) && handshake(server));
        auto [we, got] = co_await (writeAll(client, message, 70000) && readAll(server, message.size(), 65536));
        results.push_back(!ce && !se && !we && !got.first && got.second == message ? "tcp_stream ok" : "tcp_stream failed");

        asio::local::stream_protocol::socket u1(io), u2(io);
        asio::local::connect_pair(u1, u2);
        NoiseStream<asio::local::stream_protocol::socket> left(std::move(u1), HandshakeRole::initiator, a, quiet());
        NoiseStream<asio::local::stream_protocol::socket> right(std::move(u2), HandshakeRole::responder, b, quiet());
        auto [le, re] = co_await (handshake(left) && handshake(right));
        auto [we2, got2] = co_await (writeAll(right, message, 100000) && readAll(left, message.size(), 1000));
        results.push_back(!le && !re && !we2 && !got2.first && got2.second == message && left.remoteStaticKey() == b.publicKey
                              ? "unix ok"
                              : "unix failed");
        done = true;
    }, asio::detached);
    runUntil(io, done);
    EXPECT_EQ(results, (std::vector<std::string>{"tcp_stream ok", "unix ok"}));
}
