// The Asio stream layer over beast::test::stream: handshake, transport read and write sizes
// from 1 byte up, clean close, empty operations.

#include <gtest/gtest.h>

#include "NoiseFixtures.hpp"
#include "TestSupport/NoiseStream.hpp"

using namespace NoiseStreamTest;

// After handshakeBoth, each side reports the other side's public key as the remote static key.
TEST(NoiseStream, HandshakeGivesPeerKeys) {
    TestPair pair;
    pair.handshakeBoth();
    EXPECT_EQ(pair.client.remoteStaticKey(), pair.serverKey.publicKey);
    EXPECT_EQ(pair.server.remoteStaticKey(), pair.clientKey.publicKey);
    EXPECT_TRUE(pair.client.handshakeComplete());
}

// Transport read/write sizes (how the byte stream is cut) times application read/write sizes.
TEST(NoiseStream, ReadAndWriteSizesFromOneByteTo64KiB) {
    // transportRead and transportWrite cap how many bytes each read or write on the underlying
    // test stream moves. appWrite and appRead are the chunk sizes passed to writeAll and readAll.
    struct Case {
        std::size_t transportRead, transportWrite, appWrite, appRead, total;
    };
    // The cases pair single-byte transports with large application chunks and the reverse, mix in
    // odd sizes, and use totals that do not divide evenly into the chunks.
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
        // The two directions differ in length and fill pattern, so data delivered to the wrong
        // side or in the wrong order would not compare equal.
        const Data up = Noise::NoiseFixtures::bytes(c.total, 3), down = Noise::NoiseFixtures::bytes(c.total / 2 + 1, 5);
        bool done = false;
        // Four coroutines share one flag. Each calls finish, and done turns true only when the
        // fourth one ends.
        int remaining = 4;
        error_code e1, e2, e3, e4;
        Data gotUp, gotDown;
        auto finish = [&] {
            if (--remaining == 0) done = true;
        };
        // Both streams write and read at the same time, so each stream's reads and writes
        // interleave on the one io_context.
        asio::co_spawn(
            pair.io,
            [&]() -> asio::awaitable<void> {
                e1 = co_await writeAll(pair.client, up, c.appWrite);
                finish();
            },
            asio::detached);
        asio::co_spawn(
            pair.io,
            [&]() -> asio::awaitable<void> {
                e2 = co_await writeAll(pair.server, down, c.appWrite);
                finish();
            },
            asio::detached);
        asio::co_spawn(
            pair.io,
            [&]() -> asio::awaitable<void> {
                std::tie(e3, gotUp) = co_await readAll(pair.server, up.size(), c.appRead);
                finish();
            },
            asio::detached);
        asio::co_spawn(
            pair.io,
            [&]() -> asio::awaitable<void> {
                std::tie(e4, gotDown) = co_await readAll(pair.client, down.size(), c.appRead);
                finish();
            },
            asio::detached);
        runUntil(pair.io, done);
        EXPECT_FALSE(e1 || e2 || e3 || e4) << e1.message() << e2.message() << e3.message() << e4.message();
        EXPECT_TRUE(gotUp == up);
        EXPECT_TRUE(gotDown == down);
    }
}

// The server writes two frames and then closes its transport. The client, reading 2 bytes at a
// time, must still get all of "abcdef" before the eof.
TEST(NoiseStream, CleanCloseEndsReadsAfterBufferedFrames) {
    TestPair pair;
    pair.handshakeBoth();
    bool done = false;
    error_code readError;
    Data got;
    asio::co_spawn(
        pair.io,
        [&]() -> asio::awaitable<void> {
            co_await writeAll(pair.server, Data::fromString("abc"), 3);
            co_await writeAll(pair.server, Data::fromString("def"), 3);
            pair.server.next_layer().close();
            std::tie(readError, got) = co_await readAll(pair.client, 100, 2);
            done = true;
        },
        asio::detached);
    runUntil(pair.io, done);
    EXPECT_EQ(got, Data::fromString("abcdef"));
    EXPECT_EQ(readError, asio::error::eof);
}

TEST(NoiseStream, EmptyOperationsAndUseBeforeHandshake) {
    TestPair pair;
    bool done = false;
    error_code readEc, writeEc, emptyEc;
    // Starting at 99 shows that the empty write really set the count to 0.
    std::size_t emptyWritten = 99;
    asio::co_spawn(
        pair.io,
        [&]() -> asio::awaitable<void> {
            char b[4];
            // Before the handshake, reads and non-empty writes fail with notHandshaken. An empty
            // write succeeds with 0 bytes, as checked below.
            std::tie(readEc, std::ignore) = co_await pair.client.async_read_some(asio::buffer(b), kToken);
            std::tie(writeEc, std::ignore) = co_await pair.client.async_write_some(asio::buffer(b), kToken);
            std::tie(emptyEc, emptyWritten) = co_await pair.client.async_write_some(asio::const_buffer(), kToken);
            done = true;
        },
        asio::detached);
    runUntil(pair.io, done);
    EXPECT_EQ(readEc, NoiseStreamErrc::notHandshaken);
    EXPECT_EQ(writeEc, NoiseStreamErrc::notHandshaken);
    EXPECT_FALSE(emptyEc);
    EXPECT_EQ(emptyWritten, 0u);
    // str() is what has arrived at the server's test stream and not yet been read, so 0 means the
    // client sent nothing.
    EXPECT_EQ(pair.server.next_layer().str().size(), 0u); // nothing went on the wire

    // After the handshake an empty write still sends nothing.
    pair.handshakeBoth();
    done = false;
    asio::co_spawn(
        pair.io,
        [&]() -> asio::awaitable<void> {
            std::tie(emptyEc, emptyWritten) = co_await pair.client.async_write_some(asio::const_buffer(), kToken);
            done = true;
        },
        asio::detached);
    runUntil(pair.io, done);
    EXPECT_FALSE(emptyEc);
    EXPECT_EQ(pair.server.next_layer().str().size(), 0u);
}
