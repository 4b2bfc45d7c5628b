// Cipher, symmetric and handshake state; patterns and protocol names.

#include <gtest/gtest.h>

#include <limits>

#include "Noise/CipherState.hpp"
#include "Noise/HandshakePattern.hpp"
#include "Noise/HandshakeState.hpp"
#include "Noise/SymmetricState.hpp"
#include "NoiseFixtures.hpp"

using Foundation::Data;
using namespace Noise;

namespace {
// The largest counter value; tests set counters just below it to reach the last usable nonce and
// the refusal after it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Parses a protocol name, recording a test failure with the name if parsing fails.
NoiseProtocol protocol(std::string_view name) {
    auto p = NoiseProtocol::named(name);
    EXPECT_TRUE(p.has_value()) << name;
    return *p;
}

KeyPair newKeyPair() { return *DHFunctions::C25519().generateKeyPair(); }
} // namespace

TEST(CipherState, KeySizes) {
    auto cipher = Ciphers::named("ChaChaPoly");
    // A missing key is allowed; a given key must be exactly 32 bytes, so 0, 31 and 33 fail with
    // invalidKeySize.
    EXPECT_TRUE(CipherState::make(std::nullopt, cipher).has_value());
    EXPECT_TRUE(CipherState::make(Data(32, 1), cipher).has_value());
    for (std::size_t size : {0u, 31u, 33u})
        EXPECT_EQ(CipherState::make(Data(size, 1), cipher).error(), NoiseError(CipherStateError::invalidKeySize))
            << size;
}

TEST(CipherState, KeylessPassesThrough) {
    // Without a key, encrypt and decrypt return the input unchanged whatever the associated data,
    // and the counter does not move.
    auto cs = *CipherState::make(std::nullopt, Ciphers::named("AESGCM"));
    const Data text = Noise::NoiseFixtures::bytes(40);
    EXPECT_EQ(*cs.encryptWithAd(text, Data(3, 1)), text);
    EXPECT_EQ(*cs.decryptWithAd(text, Data(5, 2)), text);
    EXPECT_EQ(cs.n, 0u);
}

TEST(CipherState, CounterAndFailedAuthentication) {
    auto cipher = Ciphers::named("ChaChaPoly");
    auto sender = *CipherState::make(Data(32, 7), cipher);
    auto receiver = *CipherState::make(Data(32, 7), cipher);
    auto sealed = sender.encryptWithAd(Data::fromString("hello"), Data::fromString("ad"));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sender.n, 1u);
    // Wrong associated data fails authentication and leaves the receiver's counter at 0, so the
    // retry with "ad" still uses nonce 0, succeeds, and only then counts to 1.
    EXPECT_EQ(receiver.decryptWithAd(*sealed, Data::fromString("xx")).error(),
              NoiseError(CryptoError::authenticationFailure));
    EXPECT_EQ(receiver.n, 0u);
    EXPECT_EQ(*receiver.decryptWithAd(*sealed, Data::fromString("ad")), Data::fromString("hello"));
    EXPECT_EQ(receiver.n, 1u);
}

TEST(CipherState, NonceLimit) {
    auto cs = *CipherState::make(Data(32, 7), Ciphers::named("AESGCM"));
    // Nonce max - 1 is the last used for encryption; after it the counter reads max, and the next
    // call fails with nonceOverflow without changing it.
    cs.n = kMax - 1;
    EXPECT_TRUE(cs.encryptWithAd(Data(4, 1), {}).has_value());
    EXPECT_EQ(cs.n, kMax);
    EXPECT_EQ(cs.encryptWithAd(Data(4, 1), {}).error(), NoiseError(NonceError::nonceOverflow));
    EXPECT_EQ(cs.n, kMax);
    // Decrypting with the counter at max is reported as authenticationFailure.
    EXPECT_EQ(cs.decryptWithAd(Data(20, 1), {}).error(), NoiseError(CryptoError::authenticationFailure));
}

TEST(SymmetricState, InitialHashFromName) {
    struct Case {
        std::string name;
        std::size_t hashlen;
        bool hashed;
    };
    // Names no longer than the hash length become the initial hash as they are, padded with zeros;
    // longer ones are hashed. The first name is 6 + 3 + 6 + 11 + 6 = 32 bytes, the AESGCM one 28,
    // so 4 zeros are added; the SHA512 name is padded to 64; the 48-byte fourth name exceeds 32
    // and is hashed.
    const Case cases[] = {
        {"Noise_IX_25519_ChaChaPoly_SHA256", 32, false}, // exactly 32 bytes: the name itself
        {"Noise_IX_25519_AESGCM_SHA256", 32, false},     // 28 bytes + 4 zero bytes
        {"Noise_IX_25519_ChaChaPoly_SHA512", 64, false}, // padded to 64
        {"NoiseWithAVeryLongPre_IX_25519_ChaChaPoly_SHA256", 32, true},
    };
    for (const auto& c : cases) {
        auto ss = SymmetricState::make(c.name);
        ASSERT_TRUE(ss.has_value()) << c.name;
        Data expected = Data::fromString(c.name);
        if (c.hashed) {
            expected = Hashes::SHA256().hash(expected);
        } else {
            expected.resize(c.hashlen, 0);
        }
        EXPECT_EQ(ss->h(), expected) << c.name;
        // The chaining key starts equal to the hash, and no cipher key is set yet.
        EXPECT_EQ(ss->ck(), ss->h());
        EXPECT_FALSE(ss->cipherState().hasKey());
    }
    // A name with only four parts is invalid.
    EXPECT_EQ(SymmetricState::make("Noise_IX_25519_ChaChaPoly").error(), NoiseError(ProtocolError::invalid));
}

TEST(SymmetricState, Sha512KeysAreCut) {
    auto ss = *SymmetricState::make("Noise_NN_25519_AESGCM_SHA512");
    // With SHA512 the chaining key keeps 64 bytes after mixKey, but the cipher key is cut to 32.
    ASSERT_TRUE(ss.mixKey(Data(32, 4)).has_value());
    EXPECT_EQ(ss.ck().size(), 64u);
    EXPECT_EQ(ss.cipherState().k->size(), 32u);
    // split can be called twice with the same keys, each time returning counters at 0, so
    // splitting does not consume the state.
    auto first = *ss.split();
    auto second = *ss.split();
    EXPECT_EQ(first.first.k, second.first.k);
    EXPECT_EQ(first.second.k, second.second.k);
    EXPECT_EQ(first.first.k->size(), 32u);
    EXPECT_EQ(second.first.n, 0u);
}

TEST(SymmetricState, FailedDecryptLeavesHash) {
    auto ss = *SymmetricState::make("Noise_NN_25519_ChaChaPoly_SHA256");
    ASSERT_TRUE(ss.mixKey(Data(32, 4)).has_value());
    const Data before = ss.h();
    // 20 bytes under the mixed key fail authentication, and the hash stays as it was, being mixed
    // only after a successful decrypt.
    EXPECT_FALSE(ss.decryptAndHash(Data(20, 9)).has_value());
    EXPECT_EQ(ss.h(), before);
}

TEST(ProtocolName, ParseTable) {
    struct Case {
        std::string name;
        std::optional<ProtocolError> error;
    };
    // The first part is not checked: "Other" and an empty prefix parse, and protocolName always
    // rebuilds with "Noise". Wrong part counts, a trailing underscore included, are invalid;
    // well-formed but unknown parts such as lowercase names, psk modifiers, 448, BLAKE2 hashes, an
    // unknown pattern or joined ciphers are unsupported.
    const Case cases[] = {
        {"Noise_IX_25519_ChaChaPoly_SHA256", std::nullopt},
        {"Other_IX_25519_ChaChaPoly_SHA256", std::nullopt},
        {"_IX_25519_ChaChaPoly_SHA256", std::nullopt},
        {"Noise_IX_25519_ChaChaPoly", ProtocolError::invalid},
        {"Noise_IX_25519_ChaChaPoly_SHA256_", ProtocolError::invalid},
        {"", ProtocolError::invalid},
        {"a_b_c_d_e_f", ProtocolError::invalid},
        {"Noise_ix_25519_ChaChaPoly_SHA256", ProtocolError::unsupported},
        {"Noise_IXpsk2_25519_ChaChaPoly_SHA256", ProtocolError::unsupported},
        {"Noise_IX_448_ChaChaPoly_SHA256", ProtocolError::unsupported},
        {"Noise_IX_25519_chachapoly_SHA256", ProtocolError::unsupported},
        {"Noise_IX_25519_ChaChaPoly_BLAKE2s", ProtocolError::unsupported},
        {"Noise_XY_25519_ChaChaPoly_BLAKE2b", ProtocolError::unsupported},
        {"Noise_IX_25519_AESGCM+ChaChaPoly_SHA256", ProtocolError::unsupported},
    };
    for (const auto& c : cases) {
        auto p = NoiseProtocol::named(c.name);
        if (c.error) {
            ASSERT_FALSE(p.has_value()) << c.name;
            EXPECT_EQ(p.error(), NoiseError(*c.error)) << c.name;
        } else {
            ASSERT_TRUE(p.has_value()) << c.name;
            EXPECT_EQ(p->protocolName(), "Noise_IX_25519_ChaChaPoly_SHA256");
            EXPECT_EQ(p->handshake, HandshakePattern::IX);
        }
    }
    // An empty pattern name maps to no pattern.
    EXPECT_FALSE(patternFromRawValue("").has_value());
}

TEST(ProtocolName, EveryPatternRoundTrips) {
    // Each pattern's raw name maps back to it, and with both suites the full name parses and
    // rebuilds unchanged.
    for (HandshakePattern pattern : allHandshakePatterns()) {
        EXPECT_EQ(patternFromRawValue(rawValue(pattern)), pattern);
        for (const char* suite : {"25519_AESGCM_SHA512", "25519_ChaChaPoly_SHA256"}) {
            const std::string name = "Noise_" + std::string(rawValue(pattern)) + "_" + suite;
            auto p = NoiseProtocol::named(name);
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(p->protocolName(), name);
        }
    }
}

TEST(Patterns, TableEntries) {
    using T = Token;
    // Fields are initiator pre-messages, responder pre-messages, then each message's tokens in
    // order; N has the responder's static key known in advance and one message of e then es.
    EXPECT_EQ(patternDetails(HandshakePattern::N), (PatternDetails{{}, {T::s}, {{T::e, T::es}}}));
    EXPECT_EQ(patternDetails(HandshakePattern::K), (PatternDetails{{T::s}, {T::s}, {{T::e, T::es, T::ss}}}));
    EXPECT_EQ(patternDetails(HandshakePattern::XX),
              (PatternDetails{{}, {}, {{T::e}, {T::e, T::ee, T::s, T::es}, {T::s, T::se}}}));
    EXPECT_EQ(patternDetails(HandshakePattern::IX),
              (PatternDetails{{}, {}, {{T::e, T::s}, {T::e, T::ee, T::se, T::s, T::es}}}));
}

// Every pattern completes in memory with the keys its pre-messages and messages need, and
// the resulting cipher states match pairwise.
TEST(HandshakeState, EveryPatternCompletes) {
    for (HandshakePattern pattern : allHandshakePatterns()) {
        for (const char* suite : {"25519_ChaChaPoly_SHA256", "25519_AESGCM_SHA512"}) {
            const std::string name = "Noise_" + std::string(rawValue(pattern)) + "_" + suite;
            SCOPED_TRACE(name);
            const NoiseProtocol p = protocol(name);
            const PatternDetails& d = patternDetails(pattern);
            const KeyPair is = newKeyPair(), rsPair = newKeyPair();
            // A side is given the remote static public key at construction only when the other
            // side's pre-message list is non-empty.
            auto needs = [&](const std::vector<Token>& pre) { return !pre.empty(); };
            auto init =
                HandshakeState::make(p, true, Data::fromString("prologue"), is.clone(), std::nullopt,
                                     needs(d.responderPremessages) ? std::optional(rsPair.publicKey) : std::nullopt);
            auto resp =
                HandshakeState::make(p, false, Data::fromString("prologue"), rsPair.clone(), std::nullopt,
                                     needs(d.initiatorPremessages) ? std::optional(is.publicKey) : std::nullopt);
            ASSERT_TRUE(init && resp);
            std::optional<std::pair<CipherState, CipherState>> ic, rc;
            // Messages alternate, even i from the initiator and odd i from the responder; the loop
            // ends once the initiator's pair is set, which happens in the same step as the
            // responder's.
            for (std::size_t i = 0; !ic; ++i) {
                auto& sender = i % 2 == 0 ? *init : *resp;
                auto& receiver = i % 2 == 0 ? *resp : *init;
                auto w = sender.writeMessage(Data::fromString("payload"));
                ASSERT_TRUE(w.has_value()) << i;
                // Both result variants carry bytes, reached through visit.
                const Data& msg = std::visit([](auto& r) -> const Data& { return r.bytes; }, *w);
                auto r = receiver.readMessage(msg);
                ASSERT_TRUE(r.has_value()) << i;
                EXPECT_EQ(std::visit([](auto& x) -> const Data& { return x.bytes; }, *r), Data::fromString("payload"));
                // When the writer reports completion the reader must too; each pair is stored
                // under the side that owns it.
                if (auto* done = std::get_if<HandshakeState::HandshakeComplete>(&*w)) {
                    auto* other = std::get_if<HandshakeState::HandshakeComplete>(&*r);
                    ASSERT_NE(other, nullptr);
                    auto& mine = i % 2 == 0 ? ic : rc;
                    auto& theirs = i % 2 == 0 ? rc : ic;
                    mine.emplace(std::move(done->c1), std::move(done->c2));
                    theirs.emplace(std::move(other->c1), std::move(other->c2));
                }
            }
            EXPECT_EQ(init->handshakeHash(), resp->handshakeHash());
            // The initiator's first state encrypts what the responder's first decrypts; the second
            // states carry the other direction.
            auto a = ic->first.encryptWithAd(Data::fromString("x"), {});
            EXPECT_EQ(*rc->first.decryptWithAd(*a, {}), Data::fromString("x"));
            auto b = rc->second.encryptWithAd(Data::fromString("y"), {});
            EXPECT_EQ(*ic->second.decryptWithAd(*b, {}), Data::fromString("y"));
            // After completion both write and read refuse with completedHandshake.
            EXPECT_EQ(init->writeMessage({}).error(), NoiseError(HandshakeStateError::completedHandshake));
            EXPECT_EQ(resp->readMessage({}).error(), NoiseError(HandshakeStateError::completedHandshake));
            // A split after completion repeats the keys already handed out.
            auto again = init->split();
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->first.k, ic->first.k);
        }
    }
}

TEST(HandshakeState, IxMessageSizesAndKeys) {
    const NoiseProtocol p = protocol("Noise_IX_25519_ChaChaPoly_SHA256");
    const KeyPair is = newKeyPair(), rsPair = newKeyPair();
    auto init = *HandshakeState::make(p, true, {}, is.clone(), std::nullopt, std::nullopt);
    auto resp = *HandshakeState::make(p, false, {}, rsPair.clone(), std::nullopt, std::nullopt);
    // Splitting before the handshake ends fails with incompleteHandshake.
    EXPECT_EQ(init.split().error(), NoiseError(HandshakeStateError::incompleteHandshake));
    auto m0 = *init.writeMessage({});
    ASSERT_TRUE(std::holds_alternative<HandshakeState::Data>(m0));
    const Data msg0 = std::get<HandshakeState::Data>(m0).bytes;
    // 64 bytes = 32-byte ephemeral key + 32-byte static key in clear; the empty payload adds
    // nothing since no key is mixed yet.
    EXPECT_EQ(msg0.size(), 64u);
    ASSERT_TRUE(std::holds_alternative<HandshakeState::Data>(*resp.readMessage(msg0)));
    auto m1 = *resp.writeMessage({});
    ASSERT_TRUE(std::holds_alternative<HandshakeState::HandshakeComplete>(m1));
    const Data msg1 = std::get<HandshakeState::HandshakeComplete>(m1).bytes;
    // 96 bytes = 32-byte ephemeral key + 48-byte encrypted static key (32 + 16 tag) + 16-byte tag
    // on the empty payload.
    EXPECT_EQ(msg1.size(), 96u);

    // A bit flipped in the encrypted static key fails authentication.
    {
        // clone gives an independent copy, so the failing reads below leave init able to read the
        // real message afterwards.
        auto copy = init.clone();
        Data bad = msg1;
        // Byte 40 lies within bytes 32 to 79, the encrypted static key.
        bad[40] ^= 0x01;
        EXPECT_EQ(copy.readMessage(bad).error(), NoiseError(CryptoError::authenticationFailure));
    }
    // 79 bytes: too short for the keyed static key.
    {
        auto copy = init.clone();
        // The encrypted static key ends at byte 80, so 79 bytes cannot hold it.
        EXPECT_EQ(copy.readMessage(Data(msg1.begin(), msg1.begin() + 79)).error(),
                  NoiseError(HandshakeStateError::messageTooShort));
    }
    ASSERT_TRUE(std::holds_alternative<HandshakeState::HandshakeComplete>(*init.readMessage(msg1)));
    EXPECT_EQ(init.remoteStaticKey(), rsPair.publicKey);
    EXPECT_EQ(resp.remoteStaticKey(), is.publicKey);
}

TEST(HandshakeState, FailuresTable) {
    const KeyPair k = newKeyPair();
    // IX with a known remote static key refuses the transmitted one.
    {
        const NoiseProtocol ix = protocol("Noise_IX_25519_ChaChaPoly_SHA256");
        auto init = *HandshakeState::make(ix, true, {}, k.clone(), std::nullopt, std::nullopt);
        // This responder is given a remote static key in advance, so the static key carried in the
        // IX first message is refused.
        auto resp = *HandshakeState::make(ix, false, {}, newKeyPair(), std::nullopt, Data(32, 5));
        auto m0 = std::get<HandshakeState::Data>(*init.writeMessage({})).bytes;
        EXPECT_EQ(resp.readMessage(m0).error(), NoiseError(HandshakeStateError::staticKeyAlreadyExist));
        auto resp2 = *HandshakeState::make(ix, false, {}, newKeyPair(), std::nullopt, std::nullopt);
        // 31 bytes cannot hold the 32-byte ephemeral key.
        EXPECT_EQ(resp2.readMessage(Data(31)).error(), NoiseError(HandshakeStateError::messageTooShort));
    }
    // NK initiator without the responder's key fails at construction.
    EXPECT_EQ(HandshakeState::make(protocol("Noise_NK_25519_ChaChaPoly_SHA256"), true, {}, std::nullopt, std::nullopt,
                                   std::nullopt)
                  .error(),
              NoiseError(HandshakeStateError::missingRemoteStaticKey));
    // XX initiator without a static key fails only at its third message.
    {
        const NoiseProtocol xx = protocol("Noise_XX_25519_ChaChaPoly_SHA256");
        // Construction accepts a missing static key; XX needs it only for the s token of the third
        // message.
        auto init = *HandshakeState::make(xx, true, {}, std::nullopt, std::nullopt, std::nullopt);
        auto resp = *HandshakeState::make(xx, false, {}, k.clone(), std::nullopt, std::nullopt);
        ASSERT_TRUE(resp.readMessage(std::get<HandshakeState::Data>(*init.writeMessage({})).bytes).has_value());
        ASSERT_TRUE(init.readMessage(std::get<HandshakeState::Data>(*resp.writeMessage({})).bytes).has_value());
        EXPECT_EQ(init.writeMessage({}).error(), NoiseError(HandshakeStateError::missingStaticKey));
    }
    // A given ephemeral key is the one sent.
    {
        const KeyPair e = newKeyPair();
        // An ephemeral key pair passed to make is used instead of a generated one.
        auto init = *HandshakeState::make(protocol("Noise_NN_25519_ChaChaPoly_SHA256"), true, {}, std::nullopt,
                                          e.clone(), std::nullopt);
        auto m0 = std::get<HandshakeState::Data>(*init.writeMessage({})).bytes;
        EXPECT_EQ(Data(m0.begin(), m0.begin() + 32), e.publicKey);
        EXPECT_EQ(init.localKeyPair(HandshakeState::Key::e)->get().publicKey, e.publicKey);
        // localKeyPair for s fails with missingStaticKey when none was given.
        EXPECT_EQ(init.localKeyPair(HandshakeState::Key::s).error(), NoiseError(HandshakeStateError::missingStaticKey));
    }
    // Different prologues fail at the first authenticated decryption.
    {
        const NoiseProtocol nn = protocol("Noise_NN_25519_ChaChaPoly_SHA256");
        // The prologues are mixed into the hash; NN's first message carries nothing authenticated,
        // so the mismatch first shows when the initiator decrypts the second message's payload
        // under the key from ee.
        auto init = *HandshakeState::make(nn, true, Data::fromString("a"), std::nullopt, std::nullopt, std::nullopt);
        auto resp = *HandshakeState::make(nn, false, Data::fromString("b"), std::nullopt, std::nullopt, std::nullopt);
        ASSERT_TRUE(resp.readMessage(std::get<HandshakeState::Data>(*init.writeMessage({})).bytes).has_value());
        auto m1 = std::get<HandshakeState::HandshakeComplete>(*resp.writeMessage({})).bytes;
        EXPECT_EQ(init.readMessage(m1).error(), NoiseError(CryptoError::authenticationFailure));
    }
}
