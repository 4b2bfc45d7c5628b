// What a silent connection costs: the server allocates no large buffer (Noise or HTTP) for a
// peer that has not sent its first byte; and what a body costs once read: its decoder hands it
// over instead of copying it. Its own binary, since it counts every allocation of the process
// through a replaced operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "HTTPServer/BodyDecoders.hpp"
#include "HTTPServer/HTTPServer.hpp"
#include "HTTPServer/MultipartDecoder.hpp"
#include "TestSupport/CountedOperatorNew.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/Loopback.hpp"

namespace {
constexpr std::size_t largeAllocation = 60 * 1024;
std::atomic<std::size_t> largeAllocations{0};

void count(std::size_t n) {
    if (n >= largeAllocation) largeAllocations.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] const bool counting = (TestSupport::observeAllocations(&count), true);
} // namespace

using namespace TestSupport;

TEST(SilentConnections, GetNoLargeBuffer) {
    const auto key = newKeyPair();
    for (const bool noise : {false, true}) {
        SCOPED_TRACE(noise ? "Noise" : "plain");
        constexpr std::size_t held = 24;
        HTTPServer::ServerOptions options;
        options.maxConnectionsPerPeer = held;
        options.networkThreads = 1; // in order: what the held connections need is done before the probe
        std::optional<HTTPServer::ServerKeyPair> keyPair;
        if (noise) keyPair = key.clone();
        HTTPServer::HTTPServer server(std::move(keyPair), std::chrono::seconds(60), options);
        ASSERT_TRUE(server.start({{"127.0.0.1", 0}}));
        const auto port = server.localEndpoints().at(0).port;

        const auto before = largeAllocations.load();
        std::vector<int> fds;
        for (std::size_t i = 0; i < held; ++i) fds.push_back(connectLoopback(port));
        // Refused at once: every connection before it has been taken in.
        EXPECT_EQ(roundTrip(port, "GET / HTTP/1.1\r\n\r\n").value_or("<open>"), "");
        // A peer of another address is heard out: the server's one network loop has done all it
        // had to do for the held connections before it got to this one. Its bytes are a whole
        // request for plain HTTP and an unfinished handshake for Noise, ended by the half-close.
        const int probe = connectLoopbackFrom("127.0.0.2", port);
        ASSERT_GE(probe, 0);
        sendAll(probe, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
        ::shutdown(probe, SHUT_WR);
        EXPECT_TRUE(readToEnd(probe).has_value()) << "the server never finished with the probe";
        ::close(probe);
        EXPECT_LT(largeAllocations.load() - before, held / 2);
        for (int fd : fds) ::close(fd);
        server.stop();
    }
}

// A body of several megabytes, read whole or as multipart parts, is not copied when its decoder
// finishes: the decoder lives as long as its request, so a copy would hold the body twice.
TEST(BodyDecoders, HandOverWhatTheyCollectedWithoutCopying) {
    constexpr std::size_t size = 8 * 1024 * 1024;
    const std::string payload(size, 'x');
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());

    HTTPServer::DataBodyDecoder whole;
    ASSERT_TRUE(whole.decode(bytes));
    auto before = largeAllocations.load();
    const auto data = whole.finish();
    EXPECT_EQ(largeAllocations.load() - before, 0u);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), size);

    const std::string head = "--b\r\nContent-Disposition: form-data; name=\"song\"\r\n\r\n", tail = "\r\n--b--";
    HTTPServer::MultipartDecoder multipart("b");
    for (const auto& piece : {head, payload, tail}) {
        ASSERT_TRUE(multipart.decode({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}));
    }
    before = largeAllocations.load();
    const auto parts = multipart.finish();
    EXPECT_EQ(largeAllocations.load() - before, 0u);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->parts.size(), 1u);
    EXPECT_EQ(parts->data("song")->size(), size);
}
