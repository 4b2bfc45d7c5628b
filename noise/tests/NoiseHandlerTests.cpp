// The Noise channel handler as a state machine, with a recording context in place of a
// channel: version check, handshake, event order, outbound chunks and inbound faults.

#include <gtest/gtest.h>

#include <limits>

#include "NoiseChannel/NoiseHandler.hpp"
#include "NoiseChannel/NoiseStreamEngine.hpp"
#include "SystemLog/SystemLog.hpp"
#include "NoiseFixtures.hpp"

using Foundation::Data;
using namespace NoiseChannel;
using Noise::NoiseFixtures::hex;

namespace {

// Records what the handler asks of its channel.
struct Recorder : NoiseHandlerContext {
    // Every frame the handler passes to writeFrame, in send order; take() empties it so a test
    // sees only the frames sent after that point.
    std::vector<NoiseSocketFrame> frames;
    // One tag per context call, in call order, so tests can check both how often a call came and
    // in what sequence, such as "key" directly before "active".
    std::vector<std::string> events;
    std::vector<Data> reads;
    std::vector<NoiseAuthenticateKeyEvent> keyEvents;
    // Tests expect exactly one close after each refusal or fault, and none when a frame is merely
    // skipped.
    int closes = 0;

    void writeFrame(const NoiseSocketFrame& frame) override {
        frames.push_back(frame);
        events.push_back("write");
    }
    void flush() override { events.push_back("flush"); }
    void close() override {
        ++closes;
        events.push_back("close");
    }
    void read() override { events.push_back("read"); }
    void fireAuthenticateKeyEvent(const NoiseAuthenticateKeyEvent& event) override {
        keyEvents.push_back(event);
        events.push_back("key");
    }
    void fireChannelActive() override { events.push_back("active"); }
    void fireChannelRead(Data plaintext) override {
        reads.push_back(std::move(plaintext));
        events.push_back("plaintext");
    }

    // Re-encodes the recorded frames into one buffer so sizes and header bytes can be checked as
    // they would leave the channel; each encode result is discarded.
    Data wire() const {
        Data out;
        for (const auto& f : frames) (void)NoiseSocketFraming::encode(f, out);
        return out;
    }
    // Hands back the recorded frames and leaves the list empty; deliver uses this to move a side's
    // output to the other side exactly once.
    std::vector<NoiseSocketFrame> take() { return std::exchange(frames, {}); }
    int count(const std::string& e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }
};

// Each call yields a fresh key pair from the C25519 DH functions, so every side and every table
// case gets its own keys.
Noise::KeyPair newKeyPair() { return *Noise::DHFunctions::C25519().generateKeyPair(); }

struct Side {
    Recorder context;
    std::unique_ptr<NoiseHandler> handler;
};

// The lines the handlers print, from the system log.
struct Printed {
    SystemLog::MemoryRecorder recorder;
    // Only messages logged under the handlers' subsystem are returned, so log lines from other
    // code do not disturb the counts.
    std::vector<std::string> lines() const { return recorder.messages("co.quillstream.NoiseChannel"); }
};

// An initiator and a responder, both with their own static keys.
struct Pair {
    Printed printed; // first, so it hears everything the handlers print
    Noise::KeyPair clientKey = newKeyPair();
    Noise::KeyPair serverKey = newKeyPair();
    Side client, server;
    // Every key the client's completion callback was handed, in call order; a finished handshake
    // is expected to add exactly one.
    std::vector<std::optional<Data>> completions;
    // The value the callback returns to the handler; a test sets it to false to see how the
    // handler treats a refused completion.
    bool completionResult = true;

    Pair() {
        // The client gets a callback that records the key it is handed and answers with
        // completionResult; the server gets only its protocol and static key.
        client.handler = std::make_unique<NoiseClientHandler>(Noise::NoiseProtocol::standard(), clientKey.clone(),
                                                              std::nullopt, [this](const std::optional<Data>& key) {
                                                                  completions.push_back(key);
                                                                  return completionResult;
                                                              });
        server.handler = std::make_unique<NoiseServerHandler>(Noise::NoiseProtocol::standard(), serverKey.clone());
    }

    // Feeds every frame the sender has written so far, in order, into the receiver's channelRead,
    // leaving the sender's list empty.
    void deliver(Side& from, Side& to) {
        for (auto& frame : from.context.take()) to.handler->channelRead(to.context, frame);
    }

    // Only the client sends on activation; one delivery each way carries the version, the first
    // and the second message, after which both sides must be active.
    void handshake() {
        client.handler->channelActive(client.context);
        server.handler->channelActive(server.context);
        deliver(client, server);
        deliver(server, client);
        ASSERT_EQ(client.handler->state(), NoiseHandler::State::active);
        ASSERT_EQ(server.handler->state(), NoiseHandler::State::active);
    }
};

} // namespace

TEST(NoiseHandler, InitiatorSendsVersionAndFirstMessageOnActive) {
    Pair pair;
    // With false, handlerAdded sends nothing; the version and first message wait for
    // channelActive.
    pair.client.handler->handlerAdded(pair.client.context, false);
    EXPECT_TRUE(pair.client.context.frames.empty());
    pair.client.handler->channelActive(pair.client.context);
    const Data wire = pair.client.context.wire();
    // The wire holds a 6-byte frame, then a 3-byte header and a 64-byte handshake message: 73
    // bytes in all.
    ASSERT_EQ(wire.size(), 6u + 3u + 64u);
    // The first 9 bytes cover the whole first frame and the header of the second.
    EXPECT_EQ(Data(wire.begin(), wire.begin() + 9).hexString(), "ff000300010001"
                                                                "0040");
    EXPECT_EQ(pair.client.handler->state(), NoiseHandler::State::handshaking);
    // No active event yet: it only fires once the handshake has finished.
    EXPECT_EQ(pair.client.context.count("active"), 0);

    Pair added;
    // With true, handlerAdded starts at once and sends the same 73 bytes without waiting for
    // channelActive.
    added.client.handler->handlerAdded(added.client.context, true);
    EXPECT_EQ(added.client.context.wire().size(), 73u);
    // A second activation does not start again.
    added.client.handler->channelActive(added.client.context);
    // Still only the two frames from handlerAdded: the later activation adds none.
    EXPECT_EQ(added.client.context.frames.size(), 2u);
}

TEST(NoiseHandler, HandshakeEventsAndCompletion) {
    Pair pair;
    pair.client.handler->channelActive(pair.client.context);
    pair.server.handler->channelActive(pair.server.context);
    EXPECT_TRUE(pair.server.context.frames.empty()); // the responder never speaks first
    pair.deliver(pair.client, pair.server);
    ASSERT_EQ(pair.server.context.frames.size(), 1u);
    EXPECT_EQ(pair.server.context.wire().size(), 99u); // 01 00 60 + 96 bytes
    // The third header byte holds the payload length, 0x60 being the 96 bytes of the second
    // message.
    EXPECT_EQ(pair.server.context.wire()[2], 0x60);
    pair.deliver(pair.server, pair.client);

    // On each side the key event fires exactly once and is followed immediately by the active
    // event.
    for (Side* side : {&pair.client, &pair.server}) {
        auto& events = side->context.events;
        auto key = std::find(events.begin(), events.end(), "key");
        ASSERT_NE(key, events.end());
        ASSERT_NE(key + 1, events.end());
        EXPECT_EQ(*(key + 1), "active");
        EXPECT_EQ(side->context.count("key"), 1);
        EXPECT_EQ(side->context.count("active"), 1);
    }
    // A clean handshake prints nothing to the log.
    EXPECT_TRUE(pair.printed.lines().empty());
    EXPECT_EQ(pair.client.context.keyEvents[0].key, pair.serverKey.publicKey);
    EXPECT_EQ(pair.server.context.keyEvents[0].key, pair.clientKey.publicKey);
    // Once active, otherParticipentKey reports the peer's static public key.
    EXPECT_EQ(pair.client.handler->otherParticipentKey(), pair.serverKey.publicKey);
    // The callback ran once, with the server's public key; having returned true, it is no longer
    // held by the handler.
    ASSERT_EQ(pair.completions.size(), 1u);
    EXPECT_EQ(pair.completions[0], pair.serverKey.publicKey);
    EXPECT_FALSE(pair.client.handler->hasHandshakeCompletion());
}

TEST(NoiseHandler, FailedCompletionKeepsCallbackUntilRemoved) {
    Pair pair;
    // With the callback answering false, both sides still reach active, the handler keeps the
    // callback and does not close.
    pair.completionResult = false;
    pair.handshake();
    EXPECT_TRUE(pair.client.handler->hasHandshakeCompletion());
    EXPECT_EQ(pair.client.context.closes, 0);
    // handlerRemoved drops the callback that a refused completion left in place.
    pair.client.handler->handlerRemoved(pair.client.context);
    EXPECT_FALSE(pair.client.handler->hasHandshakeCompletion());
}

TEST(NoiseHandler, VersionTable) {
    struct Case {
        std::uint8_t major, minor, patch;
        bool accepted;
    };
    // Accepted peers have major 0, minor 0 or 1 and any patch; minor 2 or any non-zero major is
    // refused.
    const Case cases[] = {{0, 1, 0, true},  {0, 0, 7, true},  {0, 1, 9, true},
                          {0, 2, 0, false}, {1, 0, 0, false}, {255, 1, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << "." << int(c.patch));
        // A fresh recorder per case, so each refusal is checked to be silent in the log.
        Printed printed;
        Side server;
        server.handler = std::make_unique<NoiseServerHandler>(Noise::NoiseProtocol::standard(), newKeyPair());
        // The responder needs no channelActive: a version frame alone moves it from idle to
        // handshaking.
        server.handler->channelRead(server.context, NoiseSocketFrame::frameVersion(c.major, c.minor, c.patch));
        EXPECT_TRUE(printed.lines().empty());
        EXPECT_TRUE(server.context.frames.empty()); // no version frame in answer
        if (c.accepted) {
            EXPECT_EQ(server.handler->state(), NoiseHandler::State::handshaking);
            EXPECT_EQ(server.context.closes, 0);
        } else {
            // A refused version leaves the handler idle, closes once and sets refusedVersion, all
            // without printing.
            EXPECT_EQ(server.handler->state(), NoiseHandler::State::idle);
            EXPECT_EQ(server.context.closes, 1);
            EXPECT_TRUE(server.handler->refusedVersion());
        }
    }
    EXPECT_TRUE(NoiseHandler::acceptsVersion({}, 0, 0));
    // The rule as written, for another own version: any minor of a non-zero major, but a
    // 0.x peer only up to the own minor.
    EXPECT_TRUE(NoiseHandler::acceptsVersion({1, 0, 0}, 1, 5));
    // With own version 1.0.0, a 0.2 peer fails because 2 is above the own minor 0, while a 1.5
    // peer passes despite its higher minor.
    EXPECT_FALSE(NoiseHandler::acceptsVersion({1, 0, 0}, 0, 2));
}

TEST(NoiseHandler, APrintedLineGoesToTheSystemLogAsAnError) {
    // Created before Pair so it is already recording when the handler logs.
    SystemLog::MemoryRecorder recorder;
    Pair pair;
    // A transport frame reaching an idle responder is refused with invalidState.
    pair.server.handler->channelRead(pair.server.context, NoiseSocketFrame::transport(Data(20, 1)));
    const auto entries = recorder.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "invalidState");
    EXPECT_EQ(entries[0].subsystem, "co.quillstream.NoiseChannel");
    EXPECT_EQ(entries[0].category, "NoiseHandler");
    // The printed line is logged at error level under the NoiseHandler category.
    EXPECT_EQ(entries[0].level, SystemLog::Level::error);
    EXPECT_EQ(pair.server.context.closes, 1);
}

TEST(NoiseHandler, FramesInTheWrongStateTable) {
    struct Case {
        const char* name;
        int phase; // 0 idle, 1 handshaking (responder after version), 2 active
        NoiseSocketFrame frame;
    };
    const Case cases[] = {
        {"handshake before version", 0, NoiseSocketFrame::handshake(Data(64, 1))},
        {"transport before version", 0, NoiseSocketFrame::transport(Data(20, 1))},
        {"second version", 1, NoiseSocketFrame::frameVersion(0, 1, 0)},
        {"transport during handshake", 1, NoiseSocketFrame::transport(Data(20, 1))},
        {"handshake after handshake", 2, NoiseSocketFrame::handshake(Data(64, 1))},
        {"version after handshake", 2, NoiseSocketFrame::frameVersion(0, 1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        if (c.phase == 1)
            pair.server.handler->channelRead(pair.server.context, NoiseSocketFrame::frameVersion(0, 1, 0));
        if (c.phase == 2) pair.handshake();
        // The state before the misplaced frame, to show that a refusal changes nothing except
        // closing.
        const auto before = pair.server.handler->state();
        // Drops the frames sent while reaching the phase, so the empty-frames check below covers
        // only the answer to the bad frame.
        pair.server.context.take();
        pair.server.handler->channelRead(pair.server.context, c.frame);
        // Each misplaced frame prints exactly one invalidState line, whatever its kind or the
        // phase.
        ASSERT_EQ(pair.printed.lines().size(), 1u);
        EXPECT_EQ(pair.printed.lines()[0], "invalidState");
        EXPECT_EQ(pair.server.context.closes, 1);
        EXPECT_EQ(pair.server.handler->state(), before);
        EXPECT_TRUE(pair.server.context.frames.empty());
        EXPECT_TRUE(pair.server.context.reads.empty());
    }
}

TEST(NoiseHandler, OutboundChunks) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> payloads;
    };
    // Each payload is its chunk plus 16 bytes: 1 byte gives 17, 32751 gives 32767, one byte more
    // splits into 32767 and 17, and 3 * 32751 + 5 = 98258 gives three full frames and 5 + 16 = 21.
    // So one chunk holds at most 32751 plaintext bytes.
    const Case cases[] = {
        {0, {}}, // an empty write sends nothing
        {1, {17}}, {32751, {32767}}, {32752, {32767, 17}}, {3 * 32751 + 5, {32767, 32767, 32767, 21}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Pair pair;
        pair.handshake();
        const Data data = Noise::NoiseFixtures::bytes(c.size);
        ASSERT_TRUE(pair.client.handler->write(pair.client.context, data).has_value());
        std::vector<std::size_t> payloads;
        for (const auto& f : pair.client.context.frames) {
            EXPECT_EQ(f.kind, NoiseSocketFrame::Kind::transport);
            payloads.push_back(f.payload.size());
        }
        EXPECT_EQ(payloads, c.payloads);
        EXPECT_EQ(pair.client.context.count("flush"), 2); // only the handshake's; writes leave flushing to the caller
        // Each chunk arrives as its own plaintext read, and the reads joined in order equal the
        // written data.
        pair.deliver(pair.client, pair.server);
        Data received;
        for (const auto& r : pair.server.context.reads) received.append(r);
        EXPECT_EQ(received, data);
        EXPECT_EQ(pair.server.context.reads.size(), c.payloads.size());
    }
}

TEST(NoiseHandler, WriteBeforeHandshakeClosesAndSendsNothing) {
    // Phase 0 writes while idle, phase 1 after the client sent its first message but before any
    // answer.
    for (int phase : {0, 1}) {
        Pair pair;
        if (phase == 1) pair.client.handler->channelActive(pair.client.context);
        // Clears the handshake frames so the checks below see only what the write produced.
        pair.client.context.take();
        auto r = pair.client.handler->write(pair.client.context, Data(10, 1));
        ASSERT_FALSE(r.has_value());
        // An early write fails with invalidState and closes the channel without writing a frame.
        EXPECT_TRUE(r.error().is(InternalError::invalidState));
        EXPECT_EQ(pair.client.context.closes, 1);
        EXPECT_TRUE(pair.client.context.frames.empty());
        // An empty write is not refused: it sends nothing in any state.
        EXPECT_TRUE(pair.client.handler->write(pair.client.context, {}).has_value());
        EXPECT_TRUE(pair.client.context.frames.empty());
    }
}

TEST(NoiseHandler, EmptyInboundTransportFrameIsSkippedInEveryState) {
    // An empty transport frame is ignored in idle, in handshaking and in active state alike.
    Pair pair;
    pair.server.handler->channelRead(pair.server.context, NoiseSocketFrame::transport({}));
    EXPECT_EQ(pair.server.handler->state(), NoiseHandler::State::idle);
    pair.client.handler->channelActive(pair.client.context);
    pair.client.handler->channelRead(pair.client.context, NoiseSocketFrame::transport({}));
    EXPECT_EQ(pair.client.handler->state(), NoiseHandler::State::handshaking);
    pair.server.handler->channelActive(pair.server.context);
    pair.deliver(pair.client, pair.server);
    pair.deliver(pair.server, pair.client);
    pair.server.handler->channelRead(pair.server.context, NoiseSocketFrame::transport({}));
    // The empty frame in active state leaves the server's c1()->n at zero.
    EXPECT_EQ(pair.server.handler->c1()->n, 0u);
    for (Side* side : {&pair.client, &pair.server}) {
        EXPECT_EQ(side->context.closes, 0);
        EXPECT_TRUE(side->context.reads.empty());
    }
    // Skipped frames neither print nor close on either side.
    EXPECT_TRUE(pair.printed.lines().empty());
}

// Faults on transport frames: each fails with its error, closes, and leaves the receiving
// cipher state as it was, so the frame that was really due still decrypts.
TEST(NoiseHandler, TransportFaultTable) {
    struct Case {
        const char* name;
        std::function<NoiseSocketFrame(const std::vector<NoiseSocketFrame>&)> fault;
        std::string printed;
    };
    // Builds a fault that copies the first frame and flips the lowest bit of one payload byte.
    auto flip = [](std::size_t index) {
        return [index](const std::vector<NoiseSocketFrame>& f) {
            auto frame = f[0];
            frame.payload[index] ^= 0x01;
            return frame;
        };
    };
    // The real first frame holds "hello": 5 ciphertext bytes then a 16-byte tag, 21 bytes, so
    // index 0 is ciphertext and index 20 the last tag byte. "reordered" sends frame 1, sealed one
    // count later than the receiver expects; "other key" sends 21 bytes, the real frame's length,
    // not sealed under this session.
    const Case cases[] = {
        {"bit flip in ciphertext", flip(0), "authenticationFailure"},
        {"bit flip in tag", flip(20), "authenticationFailure"},
        {"truncated by one byte",
         [](const auto& f) {
             auto frame = f[0];
             frame.payload.pop_back();
             return frame;
         },
         "authenticationFailure"},
        {"truncated below the tag",
         [](const auto& f) {
             auto frame = f[0];
             // 15 bytes is shorter than the 16-byte tag, reported as incorrectParameterSize rather
             // than authenticationFailure.
             frame.payload.resize(15);
             return frame;
         },
         "incorrectParameterSize"},
        {"oversize",
         [](const auto& f) {
             auto frame = f[0];
             frame.payload.push_back(0);
             return frame;
         },
         "authenticationFailure"},
        {"reordered", [](const auto& f) { return f[1]; }, "authenticationFailure"},
        {"other key", [](const auto&) { return NoiseSocketFrame::transport(Data(21, 7)); }, "authenticationFailure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.handshake();
        ASSERT_TRUE(pair.client.handler->write(pair.client.context, Data::fromString("hello")).has_value());
        ASSERT_TRUE(pair.client.handler->write(pair.client.context, Data::fromString("world")).has_value());
        const auto frames = pair.client.context.take();
        // The server's c1, named receiving here, watched across the fault.
        Noise::CipherState& receiving = *pair.server.handler->c1();
        // A copy of the key taken before the fault, to show the fault leaves it unchanged.
        const auto key = receiving.k->clone();
        // The faulted frame arrives before any good one.
        pair.server.handler->channelRead(pair.server.context, c.fault(frames));
        ASSERT_EQ(pair.printed.lines().size(), 1u);
        EXPECT_EQ(pair.printed.lines()[0], c.printed);
        EXPECT_EQ(pair.server.context.closes, 1);
        EXPECT_TRUE(pair.server.context.reads.empty());
        // A fault closes but keeps the handler active; the counter stays at 0 and the key as it
        // was.
        EXPECT_EQ(pair.server.handler->state(), NoiseHandler::State::active);
        EXPECT_EQ(receiving.n, 0u);
        EXPECT_EQ(receiving.k, key);
        // The untouched first frame still decrypts afterwards, proving the fault advanced nothing.
        pair.server.handler->channelRead(pair.server.context, frames[0]);
        ASSERT_EQ(pair.server.context.reads.size(), 1u);
        EXPECT_EQ(pair.server.context.reads[0], Data::fromString("hello"));
    }
}

TEST(NoiseHandler, ReplayIsRefused) {
    Pair pair;
    pair.handshake();
    ASSERT_TRUE(pair.client.handler->write(pair.client.context, Data::fromString("once")).has_value());
    const auto frames = pair.client.context.take();
    pair.server.handler->channelRead(pair.server.context, frames[0]);
    // The same frame again: the counter now stands at 1, so the copy sealed under 0 fails
    // authentication and produces no read.
    pair.server.handler->channelRead(pair.server.context, frames[0]);
    EXPECT_EQ(pair.server.context.reads.size(), 1u);
    EXPECT_EQ(pair.printed.lines(), std::vector<std::string>{"authenticationFailure"});
    EXPECT_EQ(pair.server.handler->c1()->n, 1u);
}

TEST(NoiseHandler, NonceLimit) {
    Pair pair;
    pair.handshake();
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Both counters sit one below the maximum, so a single frame reaches the limit.
    pair.client.handler->c1()->n = max - 1;
    pair.server.handler->c1()->n = max - 1;
    ASSERT_TRUE(pair.client.handler->write(pair.client.context, Data::fromString("last")).has_value());
    pair.deliver(pair.client, pair.server);
    ASSERT_EQ(pair.server.context.reads.size(), 1u);
    // After the last usable value the server's counter reads max.
    EXPECT_EQ(pair.server.handler->c1()->n, max);

    // Sending: the counter is exhausted; the channel closes and nothing is written.
    auto r = pair.client.handler->write(pair.client.context, Data::fromString("one more"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(Noise::NonceError::nonceOverflow));
    EXPECT_TRUE(pair.client.context.frames.empty());
    EXPECT_EQ(pair.client.context.closes, 1);
    EXPECT_EQ(pair.client.handler->c1()->n, max);

    // Receiving: a frame sealed with the reserved nonce is refused, the counter stays.
    auto sealed = Noise::Ciphers::ChaChaPoly().encrypt(*pair.server.handler->c1()->k, max, {}, Data::fromString("x"));
    pair.server.handler->channelRead(pair.server.context, NoiseSocketFrame::transport(*sealed));
    // Printed as nonceOverflow; no read is added and the counter does not move.
    EXPECT_EQ(pair.printed.lines(), std::vector<std::string>{"nonceOverflow"});
    EXPECT_EQ(pair.server.handler->c1()->n, max);
    EXPECT_EQ(pair.server.context.reads.size(), 1u);
}

TEST(NoiseHandler, ErrorsThatPrintWithPrefix) {
    Pair pair;
    // errorCaught prints the error's text with an "error: " prefix and closes.
    pair.server.handler->errorCaught(pair.server.context, NoiseSocketFramingError::unknownFrameId);
    EXPECT_EQ(pair.printed.lines(), std::vector<std::string>{"error: unknownFrameId"});
    EXPECT_EQ(pair.server.context.closes, 1);

    // Starting the handshake fails: "error: " and the text, then close.
    Printed printed;
    Side client;
    // A client with no static key: IX sends the initiator's static key in the first message, so
    // starting the handshake fails.
    client.handler = std::make_unique<NoiseClientHandler>(Noise::NoiseProtocol::standard(), std::nullopt);
    client.handler->channelActive(client.context);
    EXPECT_EQ(printed.lines(), std::vector<std::string>{"error: missingStaticKey"});
    EXPECT_EQ(client.context.closes, 1);
    EXPECT_EQ(client.context.frames.size(), 1u); // the version frame went out first
}

TEST(NoiseHandler, BadHandshakeMessageFailsWithoutPrefix) {
    Pair pair;
    pair.client.handler->channelActive(pair.client.context);
    auto frames = pair.client.context.take();
    // frames[0] is the version frame; the handshake message cut to 31 bytes is shorter than the
    // 32-byte ephemeral key it starts with.
    frames[1].payload.resize(31);
    pair.server.handler->channelRead(pair.server.context, frames[0]);
    pair.server.handler->channelRead(pair.server.context, frames[1]);
    // A bad handshake message prints its bare error name, without the "error: " prefix, and no key
    // or active event follows.
    EXPECT_EQ(pair.printed.lines(), std::vector<std::string>{"messageTooShort"});
    EXPECT_EQ(pair.server.context.closes, 1);
    EXPECT_EQ(pair.server.context.count("key"), 0);
    EXPECT_EQ(pair.server.context.count("active"), 0);
}

TEST(NoiseHandler, InjectedEphemeralKeysAreUsed) {
    Pair pair;
    const Noise::KeyPair e = newKeyPair();
    // The source replaces generated ephemeral keys; it must be set before channelActive, because
    // the first message is written there.
    pair.client.handler->setEphemeralKeySource([&e] { return Noise::Result<Noise::KeyPair>(e.clone()); });
    pair.client.handler->channelActive(pair.client.context);
    // Frame 1 is the handshake message after the version frame; its first 32 bytes are the
    // ephemeral public key.
    const Data msg0 = pair.client.context.frames.at(1).payload;
    EXPECT_EQ(Data(msg0.begin(), msg0.begin() + 32), e.publicKey);
}

// One static key pair serves every connection of its owner: handlers and stream engines made
// with the shared pair hold that very pair, and a pair handed over by value is moved, not copied.
TEST(NoiseHandler, StaticKeyIsSharedNotCopied) {
    const Noise::SharedKeyPair key = std::make_shared<const Noise::KeyPair>(newKeyPair());
    NoiseServerHandler first(Noise::NoiseProtocol::standard(), key);
    NoiseClientHandler second(Noise::NoiseProtocol::standard(), key);
    NoiseStreamEngine engine(HandshakeRole::responder, key);
    EXPECT_EQ(first.staticKeyPair().get(), key.get());
    EXPECT_EQ(second.staticKeyPair().get(), key.get());
    EXPECT_EQ(engine.handler().staticKeyPair().get(), key.get());
    // Four owners: key itself, the two handlers and the engine's handler.
    EXPECT_EQ(key.use_count(), 4);

    Noise::KeyPair owned = newKeyPair();
    const Data publicKey = owned.publicKey;
    // A KeyPair passed as an rvalue is moved into the handler: the source's secret key ends up
    // empty while the handler holds the 32-byte secret.
    NoiseServerHandler third(Noise::NoiseProtocol::standard(), std::move(owned));
    EXPECT_TRUE(owned.secretKey.empty()); // NOLINT(bugprone-use-after-move): the source gave its key up
    ASSERT_TRUE(third.staticKeyPair());
    EXPECT_EQ(third.staticKeyPair()->publicKey, publicKey);
    EXPECT_EQ(third.staticKeyPair()->secretKey.size(), 32u);

    // Both sides finish a handshake with keys held that way.
    Side client, server;
    client.handler = std::make_unique<NoiseClientHandler>(Noise::NoiseProtocol::standard(), key);
    server.handler = std::make_unique<NoiseServerHandler>(Noise::NoiseProtocol::standard(), key);
    client.handler->channelActive(client.context);
    // The server never gets channelActive; the client's version frame starts it. Each round passes
    // all pending frames from client to server, then back.
    for (int round = 0; round < 2; ++round) {
        for (auto& frame : client.context.take()) server.handler->channelRead(server.context, frame);
        for (auto& frame : server.context.take()) client.handler->channelRead(client.context, frame);
    }
    EXPECT_EQ(client.handler->state(), NoiseHandler::State::active);
    EXPECT_EQ(server.handler->state(), NoiseHandler::State::active);
    EXPECT_EQ(client.handler->otherParticipentKey(), key->publicKey);
}
