// The Asio stream layer over beast::test::stream: handshake, transport read and write sizes
// from 1 byte up, clean close, empty operations.

#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "TestSupport/NoiseStream.hpp"

using namespace NoiseStreamTest;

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
    std::size_t emptyWritten = 99;
    asio::co_spawn(
        pair.io,
        [&]() -> asio::awaitable<void> {
            char b[4];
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

// However a write is cut into groups and sealed ahead while the transport is busy, the bytes
// on the wire are those of an engine sealing one frame after the other: with the same keys
// both give the same transcript.
TEST(NoiseStream, LargeWritesPutTheSameBytesOnTheWireAsFrameByFrame) {
    struct Case {
        const char* name;
        std::size_t transportWrite;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Case> cases{
        {"one buffer, taken at once", 1 << 22, {700000}}, {"one buffer, taken a little at a time", 1000, {300000}},
        {"three buffers", 7000, {5, 400000, 70001}},      {"three frames and a bit", 1 << 22, {3 * 32751 + 34}},
        {"one byte over a frame", 1 << 22, {32752}},
    };
    const Noise::KeyPair clientStatic = newKeyPair(), serverStatic = newKeyPair();
    const Noise::KeyPair clientEphemeral = newKeyPair(), serverEphemeral = newKeyPair();
    auto options = [](const Noise::KeyPair& ephemeral) {
        auto o = quiet();
        o.ephemeralKeySource = [&ephemeral] { return Noise::Result<Noise::KeyPair>(ephemeral.clone()); };
        return o;
    };
    auto drain = [](NoiseChannel::NoiseStreamEngine& from) {
        Data out(from.pendingOutput().begin(), from.pendingOutput().end());
        from.consumeOutput(out.size());
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Data> pieces;
        Data all;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            pieces.push_back(NoiseTest::bytes(c.pieces[i], static_cast<std::uint8_t>(i + 1)));
            all.append(pieces.back());
        }

        // The stream, against an engine peer with the same keys.
        asio::io_context io;
        NoiseStream<TestStream> client{TestStream(io), HandshakeRole::initiator, clientStatic.clone(),
                                       options(clientEphemeral)};
        TestStream peerEnd{io};
        client.next_layer().connect(peerEnd);
        client.next_layer().write_size(c.transportWrite);
        NoiseChannel::NoiseStreamEngine peer(HandshakeRole::responder, serverStatic.clone(), options(serverEphemeral));
        auto takeWire = [&peerEnd] {
            const std::string wire(peerEnd.str());
            peerEnd.clear();
            return Data(wire.begin(), wire.end());
        };
        bool done = false;
        error_code ec;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                ec = co_await handshake(client);
                done = true;
            },
            asio::detached);
        io.poll();
        peer.start();
        peer.receive(takeWire());
        asio::write(peerEnd, asio::buffer(drain(peer)));
        runUntil(io, done);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(peer.handshakeComplete());

        // Each write call takes as much as it may; its frames are cut from where it starts.
        std::vector<std::size_t> calls;
        done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                std::size_t written = 0;
                while (written < all.size()) {
                    std::vector<asio::const_buffer> rest;
                    std::size_t skip = written;
                    for (const auto& p : pieces) {
                        if (skip >= p.size()) {
                            skip -= p.size();
                            continue;
                        }
                        rest.push_back(asio::buffer(p.data() + skip, p.size() - skip));
                        skip = 0;
                    }
                    auto [e, n] = co_await client.async_write_some(rest, kToken);
                    ec = e;
                    if (ec || n == 0) break;
                    EXPECT_EQ(n, std::min(all.size() - written, client.engine().maxWriteChunk()));
                    calls.push_back(n);
                    written += n;
                }
                done = true;
            },
            asio::detached);
        runUntil(io, done);
        ASSERT_FALSE(ec) << ec.message();
        const Data wire = takeWire();

        // The reference: two engines, one frame per write.
        NoiseChannel::NoiseStreamEngine refClient(HandshakeRole::initiator, clientStatic.clone(),
                                                  options(clientEphemeral));
        NoiseChannel::NoiseStreamEngine refServer(HandshakeRole::responder, serverStatic.clone(),
                                                  options(serverEphemeral));
        refClient.start();
        refServer.start();
        while (!refClient.pendingOutput().empty() || !refServer.pendingOutput().empty()) {
            refServer.receive(drain(refClient));
            refClient.receive(drain(refServer));
        }
        ASSERT_TRUE(refClient.handshakeComplete() && refServer.handshakeComplete());
        std::size_t offset = 0;
        for (const std::size_t call : calls) {
            for (std::size_t end = offset + call; offset < end;) {
                const std::size_t n = std::min(NoiseChannel::NoiseHandler::maxChunk, end - offset);
                ASSERT_EQ(refClient.write(std::span(all).subspan(offset, n)), n);
                offset += n;
            }
        }
        const Data expected = drain(refClient);
        EXPECT_EQ(wire.size(), expected.size());
        EXPECT_TRUE(wire == expected);

        peer.receive(wire);
        Data got(all.size() + 1);
        EXPECT_EQ(peer.read(got), all.size());
        got.resize(all.size());
        EXPECT_TRUE(got == all);
    }
}
