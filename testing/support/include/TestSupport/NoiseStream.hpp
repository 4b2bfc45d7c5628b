#pragma once
// Helpers for tests that drive NoiseStream directly: running a context until a flag is set,
// handshakes, whole reads and writes, a connected pair of test streams and a hand-driven peer.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <utility>

#include "NoiseChannel/NoiseStream.hpp"
#include "TestSupport/KeyPairs.hpp"

namespace NoiseStreamTest {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Foundation::Data;
using NoiseChannel::HandshakeRole;
using NoiseChannel::NoiseStream;
using NoiseChannel::NoiseStreamErrc;
using TestStream = beast::test::stream;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

using TestSupport::newKeyPair;

// The default options. The handler's lines go to the system log, which keeps nothing in a test
// unless the test records them.
inline NoiseChannel::NoiseStreamOptions quiet() { return {}; }

// Runs the context until `done` or a generous time-out; a hang fails instead of blocking.
inline void runUntil(asio::io_context& io, const bool& done) {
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
    NoiseStream<TestStream> client{TestStream(io), HandshakeRole::initiator, clientKey.clone(), quiet()};
    NoiseStream<TestStream> server{TestStream(io), HandshakeRole::responder, serverKey.clone(), quiet()};

    TestPair() { client.next_layer().connect(server.next_layer()); }

    void handshakeBoth() {
        bool done = false;
        error_code clientEc, serverEc;
        int remaining = 2;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                clientEc = co_await handshake(client);
                if (--remaining == 0) done = true;
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                serverEc = co_await handshake(server);
                if (--remaining == 0) done = true;
            },
            asio::detached);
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

} // namespace NoiseStreamTest
