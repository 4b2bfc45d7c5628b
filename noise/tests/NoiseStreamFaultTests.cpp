// The Asio stream layer against a hand-driven peer: faults in transport and handshake, buffer
// sequences, and the responder's version check and handed-over bytes.

#include <gtest/gtest.h>

#include "NoiseFixtures.hpp"
#include "TestSupport/NoiseStream.hpp"

using namespace NoiseStreamTest;

namespace {

// Fixture that joins a real NoiseStream initiator to a FakePeer responder whose engine each test
// drives step by step. Members are built in declaration order, so io exists before either
// TestStream, and both key pairs exist before client and peer take clones of them.
struct FakePeerTest : ::testing::Test {
    asio::io_context io;
    // The originals are kept so tests can compare peerKey.publicKey with the key the client
    // reports, while client and peer each own a clone.
    Noise::KeyPair clientKey = newKeyPair(), peerKey = newKeyPair();
    NoiseStream<TestStream> client{TestStream(io), HandshakeRole::initiator, clientKey.clone(), quiet()};
    TestStream peerEnd{io};
    FakePeer peer{peerEnd, HandshakeRole::responder, peerKey.clone()};
    bool handshakeDone = false;
    error_code handshakeEc;

    // The wire is joined in the constructor body, after every member is built, so client's next
    // layer and peerEnd are both valid here.
    FakePeerTest() { client.next_layer().connect(peerEnd); }

    // Brings the handshake to the point where the peer has read the client's opening and prepared
    // its reply without sending it. Each test then chooses to flush the reply, alter it, or close
    // the connection.
    void startClientHandshake() {
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                handshakeEc = co_await handshake(client);
                handshakeDone = true;
            },
            asio::detached);
        // poll runs the coroutine only until it blocks waiting for the peer's reply, by which time
        // its opening is on the wire. restart lets later run calls work if poll left the context
        // stopped.
        io.poll();
        io.restart();
        // The engine starts only after the client has written, so takeInput finds the client's
        // opening waiting.
        peer.engine.start();
        peer.takeInput();
    }
    // An ASSERT inside a void helper returns only from the helper, so a failed handshake is
    // reported but the calling test keeps running.
    void completeHandshake() {
        startClientHandshake();
        peer.flushOutput();
        runUntil(io, handshakeDone);
        ASSERT_FALSE(handshakeEc) << handshakeEc.message();
    }
    // Runs one readAll to completion and returns the error that ended it, together with every byte
    // delivered before that error. This lets tests check what got through ahead of a failure.
    std::pair<error_code, Data> readSome() {
        bool done = false;
        std::pair<error_code, Data> result;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                result = co_await readAll(client, 1 << 20, 1 << 16);
                done = true;
            },
            asio::detached);
        runUntil(io, done);
        return result;
    }
    // Encrypts with the peer's engine but keeps the wire bytes instead of sending them. Tests can
    // then cut, corrupt, concatenate or repeat frames before calling sendRaw.
    Data transportFrame(const Data& plaintext) {
        EXPECT_EQ(peer.engine.write(plaintext), plaintext.size());
        return peer.takeOutput();
    }
};

} // namespace

// The good frame's plaintext is still delivered ahead of the error, and the failure is permanent
// for the stream.
TEST_F(FakePeerTest, FailedDecryptionIsItsOwnError) {
    completeHandshake();
    Data good = transportFrame(Data::fromString("good"));
    Data bad = transportFrame(Data::fromString("bad!"));
    // Flips one bit at byte offset 5 of the second frame, so that frame no longer decrypts.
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

// The same frame bytes are sent twice in one write. The first copy decrypts, and the second,
// identical copy is refused with decryptionFailed.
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

// The same fixed hex frame is placed before and after a real one. Getting exactly "x" and then eof
// shows those frames add no bytes and raise no error.
TEST_F(FakePeerTest, EmptyTransportFramesAreSkipped) {
    completeHandshake();
    Data bytes = Noise::NoiseFixtures::hex("020000");
    bytes.append(transportFrame(Data::fromString("x")));
    bytes.append(Noise::NoiseFixtures::hex("020000"));
    peer.sendRaw(bytes);
    peerEnd.close();
    auto [ec, got] = readSome();
    EXPECT_EQ(got, Data::fromString("x"));
    EXPECT_EQ(ec, asio::error::eof);
}

// Only the first 10 bytes of the second frame arrive before the close. The read yields the whole
// first frame and ends with eof, not a framing error.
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

// Three bytes the stream cannot parse as a frame give framingError rather than decryptionFailed.
TEST_F(FakePeerTest, GarbageIsAFramingError) {
    completeHandshake();
    peer.sendRaw(Noise::NoiseFixtures::hex("07 00 00"));
    auto [ec, got] = readSome();
    EXPECT_EQ(ec, NoiseStreamErrc::framingError);
}

TEST_F(FakePeerTest, BufferSequencesOfSeveralBuffers) {
    completeHandshake();
    // Out: three buffers, as Beast's serializer hands over a head and body pieces.
    const Data a = Noise::NoiseFixtures::bytes(5, 1), b = Noise::NoiseFixtures::bytes(40000, 2),
               c = Noise::NoiseFixtures::bytes(3, 3);
    // The sizes sum to 5 + 40000 + 3 = 40008, which is the total async_write must report.
    std::array<asio::const_buffer, 3> out{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
    bool done = false;
    error_code writeEc;
    std::size_t written = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::tie(writeEc, written) = co_await asio::async_write(client, out, kToken);
            done = true;
        },
        asio::detached);
    runUntil(io, done);
    ASSERT_FALSE(writeEc);
    EXPECT_EQ(written, 40008u);
    // The peer's engine may return fewer bytes than asked, so the loop keeps reading until 40008
    // bytes are in. ASSERT_GT ends the loop if a read yields nothing.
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
    // A single async_read_some has to fill the 1-byte buffer first and continue into the second
    // one.
    Data first(1), second(50000);
    std::array<asio::mutable_buffer, 2> in{asio::buffer(first), asio::buffer(second)};
    done = false;
    error_code readEc;
    std::size_t read = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::tie(readEc, read) = co_await client.async_read_some(in, kToken);
            done = true;
        },
        asio::detached);
    runUntil(io, done);
    ASSERT_FALSE(readEc);
    ASSERT_GT(read, 1u);
    Data got = first;
    // first holds one byte, so the remaining read - 1 bytes are in second. For example, if read is
    // 40008, then expected[0] is in first and the next 40007 bytes are in second.
    got.insert(got.end(), second.begin(), second.begin() + static_cast<long>(read - 1));
    EXPECT_EQ(got, Data(expected.begin(), expected.begin() + static_cast<long>(read)));
}

// The peer closes after reading the opening but before replying, so the client sees
// closedDuringHandshake.
TEST_F(FakePeerTest, CloseDuringHandshake) {
    startClientHandshake();
    peerEnd.close();
    runUntil(io, handshakeDone);
    EXPECT_EQ(handshakeEc, NoiseStreamErrc::closedDuringHandshake);
}

// takeOutput takes the reply off the peer instead of flushing it, so one bit can be changed before
// it is sent.
TEST_F(FakePeerTest, TamperedHandshakeFails) {
    startClientHandshake();
    Data reply = peer.takeOutput();
    reply[3 + 40] ^= 0x01; // inside the encrypted static key
    peer.sendRaw(reply);
    runUntil(io, handshakeDone);
    EXPECT_EQ(handshakeEc, NoiseStreamErrc::handshakeFailed);
}

// The policy is called once, with the peer's static key. A false result ends the handshake with
// peerKeyRefused and leaves the stream not handshaken.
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
    // version is copied over the start of the initiator's opening. An empty version instead
    // removes the first 6 bytes.
    struct Case {
        const char* name;
        Data version;
        std::size_t initial; // bytes of the initiator's opening handed over before the stream starts
        std::optional<NoiseStreamErrc> error;
    };
    const Case cases[] = {
        {"0.1.0, nothing handed over", Noise::NoiseFixtures::hex("ff0003000100"), 0, std::nullopt},
        {"0.1.0, part handed over", Noise::NoiseFixtures::hex("ff0003000100"), 10, std::nullopt},
        {"0.1.0, all handed over", Noise::NoiseFixtures::hex("ff0003000100"), 73, std::nullopt},
        {"0.0.7 accepted", Noise::NoiseFixtures::hex("ff0003000007"), 0, std::nullopt},
        {"0.2.0 refused", Noise::NoiseFixtures::hex("ff0003000200"), 0, NoiseStreamErrc::versionRefused},
        {"1.0.0 refused", Noise::NoiseFixtures::hex("ff0003010000"), 6, NoiseStreamErrc::versionRefused},
        {"no version first", {}, 0, NoiseStreamErrc::protocolViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        const Noise::KeyPair serverKey = newKeyPair(), initiatorKey = newKeyPair();
        NoiseStream<TestStream> server(TestStream(io), HandshakeRole::responder, serverKey.clone(), quiet());
        TestStream peerEnd(io);
        server.next_layer().connect(peerEnd);
        FakePeer peer(peerEnd, HandshakeRole::initiator, initiatorKey.clone());
        peer.engine.start();
        Data opening = peer.takeOutput();
        // Fixing the size keeps the 6-byte copy and erase in range, and lets the case with initial
        // 73 hand over the whole opening.
        ASSERT_EQ(opening.size(), 73u);
        std::copy(c.version.begin(), c.version.end(), opening.begin());
        if (c.version.empty()) opening.erase(opening.begin(), opening.begin() + 6);
        // min keeps the split inside the opening. In the no-version case the opening is 67 bytes
        // after the erase, and initial is 0.
        const std::size_t initial = std::min(c.initial, opening.size());
        // The first initial bytes are handed over directly and the rest travel over the wire, so
        // the server must read them as one continuous opening.
        server.setInitialBytes(std::span(opening.data(), initial));
        peer.sendRaw(Data(opening.begin() + static_cast<long>(initial), opening.end()));
        bool done = false;
        error_code ec;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                ec = co_await handshake(server);
                done = true;
            },
            asio::detached);
        runUntil(io, done);
        if (c.error) {
            EXPECT_EQ(ec, *c.error) << ec.message();
        } else {
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_EQ(server.remoteStaticKey(), initiatorKey.publicKey);
            // On success the peer reads the server's reply, finishes its own handshake, and must
            // see the server's key.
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
    // 17 bytes is one more than the maxInitialBytes of 16 set above.
    server.setInitialBytes(Data(17, 0xFF));
    bool done = false;
    error_code ec;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            ec = co_await handshake(server);
            done = true;
        },
        asio::detached);
    runUntil(io, done);
    EXPECT_EQ(ec, NoiseStreamErrc::bufferLimitExceeded);
}
