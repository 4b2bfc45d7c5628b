/*
 * Connects to a loopback port, runs a Noise IX handshake as initiator with the caller's key pair,
 * writes the request, then reads until the server ends the stream. The result is the response
 * bytes plus the server's static key, or a message naming the step that failed ("connect:",
 * "handshake:", "write:", "read:" or "timed out"). All of it runs as one coroutine on a private
 * io_context that is given at most 30 seconds.
 */
#pragma once
// A minimal Noise IX initiator for tests: handshake, send raw request bytes, read to the end.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <expected>
#include <future>
#include <string>

#include "NoiseChannel/NoiseStream.hpp"
#include "TestSupport/KeyPairs.hpp"

namespace TestSupport {

struct NoiseExchange {
    std::string response;
    // Taken from the stream after the handshake, since IX carries both static keys.
    Foundation::Data serverStaticKey;
};

inline std::expected<NoiseExchange, std::string> noiseRoundTrip(std::uint16_t port, const Noise::KeyPair& clientKey,
                                                                std::string request) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context io;
    auto task = [&]() -> asio::awaitable<std::expected<NoiseExchange, std::string>> {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        tcp::socket socket(io);
        auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple);
        if (cec) co_return std::unexpected("connect: " + cec.message());
        // The key is held by const reference, so the stream is given clientKey.clone() to own.
        NoiseChannel::NoiseStream<tcp::socket> stream(std::move(socket), NoiseChannel::HandshakeRole::initiator,
                                                      clientKey.clone());
        auto [hec] = co_await stream.async_handshake(tuple);
        if (hec) co_return std::unexpected("handshake: " + hec.message());
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request), tuple);
        if (wec) co_return std::unexpected("write: " + wec.message());
        NoiseExchange out;
        out.serverStaticKey = stream.remoteStaticKey();
        std::array<char, 16384> buf;
        for (;;) {
            auto [rec, rn] = co_await stream.async_read_some(asio::buffer(buf), tuple);
            // Bytes that arrive together with an error, end of stream included, are appended
            // before the error is checked, so a last chunk is not lost.
            out.response.append(buf.data(), rn);
            if (rec == asio::error::eof) break;
            if (rec) co_return std::unexpected("read: " + rec.message());
        }
        co_return out;
    };
    auto future = asio::co_spawn(io, task(), asio::use_future);
    // The coroutine has only these 30 seconds. If it has not finished by then, its future is not
    // ready and the call reports a time-out instead of blocking.
    io.run_for(std::chrono::seconds(30));
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::unexpected("timed out");
    // get() rethrows any exception thrown inside the coroutine.
    return future.get();
}

} // namespace TestSupport
