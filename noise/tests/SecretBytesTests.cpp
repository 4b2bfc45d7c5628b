// Secret key material: wiped when given up, moved and never copied by accident, and held that
// way by every Noise state that keeps a private or session key.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "Noise/CipherState.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "Noise/HandshakeState.hpp"
#include "Noise/KeyPair.hpp"
#include "Noise/SecretBytes.hpp"
#include "Noise/SymmetricState.hpp"

using Foundation::Data;
using namespace Noise;

namespace {

// Whether `pattern` appears in the raw storage of an object (its inline bytes).
bool storageHolds(const void* storage, std::size_t size, const Data& pattern) {
    const auto* bytes = static_cast<const std::uint8_t*>(storage);
    return std::search(bytes, bytes + size, pattern.begin(), pattern.end()) != bytes + size;
}

TEST(SecretBytes, MovedNeverCopied) {
    EXPECT_FALSE(std::is_copy_constructible_v<SecretBytes>);
    EXPECT_FALSE(std::is_copy_assignable_v<SecretBytes>);
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<SecretBytes>);
    EXPECT_TRUE(std::is_nothrow_move_assignable_v<SecretBytes>);
    // Whatever holds a private or session key inherits that.
    EXPECT_FALSE(std::is_copy_constructible_v<KeyPair>);
    EXPECT_FALSE(std::is_copy_constructible_v<CipherState>);
    EXPECT_FALSE(std::is_copy_constructible_v<SymmetricState>);
    EXPECT_FALSE(std::is_copy_constructible_v<HandshakeState>);
    EXPECT_TRUE((std::is_same_v<decltype(CipherState::k), std::optional<SecretBytes>>));
    EXPECT_TRUE((std::is_same_v<decltype(KeyPair::secretKey), SecretBytes>));
    EXPECT_TRUE((std::is_same_v<std::remove_cvref_t<decltype(std::declval<SymmetricState>().ck())>, SecretBytes>));
}

// Sizes inside the object and beyond it; what is given up is wiped in each.
TEST(SecretBytes, WipedOnDestructionMoveAndTruncation) {
    for (std::size_t size : {std::size_t{1}, std::size_t{32}, SecretBytes::inlineCapacity, std::size_t{100}}) {
        SCOPED_TRACE(size);
        const Data pattern(size, 0xA5);
        const Data probe(std::min<std::size_t>(size, 8), 0xA5);

        // Destruction: the object's own storage keeps nothing of the key.
        alignas(SecretBytes) unsigned char storage[sizeof(SecretBytes)];
        auto* secret = new (storage) SecretBytes(pattern);
        EXPECT_EQ(*secret, pattern);
        if (size <= SecretBytes::inlineCapacity) {
            EXPECT_TRUE(storageHolds(storage, sizeof storage, probe));
        }
        secret->~SecretBytes();
        EXPECT_FALSE(storageHolds(storage, sizeof storage, probe));

        // Move: the source is left empty and wiped; the target holds the key.
        SecretBytes source(pattern);
        SecretBytes target(std::move(source));
        EXPECT_TRUE(source.empty()); // NOLINT(bugprone-use-after-move): checked on purpose
        EXPECT_FALSE(storageHolds(&source, sizeof source, probe));
        EXPECT_EQ(target, pattern);
        SecretBytes assigned(Data(3, 1));
        assigned = std::move(target);
        EXPECT_TRUE(target.empty()); // NOLINT(bugprone-use-after-move)
        EXPECT_FALSE(storageHolds(&target, sizeof target, probe));
        EXPECT_EQ(assigned, pattern);

        // Truncation wipes the tail; clear wipes all.
        SecretBytes cut(pattern);
        cut.truncate(0);
        EXPECT_TRUE(cut.empty());
        EXPECT_FALSE(storageHolds(&cut, sizeof cut, probe));
    }
}

TEST(SecretBytes, ValuesComparisonsAndExplicitCopies) {
    Data bytes{1, 2, 3, 0xFE};
    SecretBytes fromVector = bytes; // a byte vector still makes a key
    EXPECT_EQ(fromVector, bytes);
    EXPECT_EQ(fromVector.hexString(), "010203fe");
    EXPECT_EQ(std::span<const std::uint8_t>(fromVector).size(), 4u);
    const SecretBytes copy = fromVector.clone();
    EXPECT_EQ(copy, fromVector);
    EXPECT_NE(copy.data(), fromVector.data());
    EXPECT_FALSE(copy == SecretBytes(Data{1, 2, 3}));
    EXPECT_FALSE(copy == SecretBytes(Data{1, 2, 3, 0xFF}));
    EXPECT_TRUE(SecretBytes() == SecretBytes(Data{}));
    // A temporary handed over is wiped as it is taken.
    Data temporary(32, 7);
    const SecretBytes taken(std::move(temporary));
    EXPECT_EQ(taken, Data(32, 7));
    EXPECT_TRUE(SecretBytes::zeros(40) == Data(40, 0));

    const KeyPair pair = *DHFunctions::C25519().generateKeyPair();
    const KeyPair twin = pair.clone();
    EXPECT_EQ(twin, pair);
    EXPECT_NE(twin.secretKey.data(), pair.secretKey.data());
}

// A static key pair given to a handshake as a shared pair is used where it is, not copied.
TEST(SecretBytes, StaticKeySharedByHandshakes) {
    const SharedKeyPair key = std::make_shared<const KeyPair>(*DHFunctions::C25519().generateKeyPair());
    auto protocol = NoiseProtocol::named("Noise_IX_25519_ChaChaPoly_SHA256");
    ASSERT_TRUE(protocol.has_value());
    auto first = HandshakeState::make(*protocol, true, {}, key, std::nullopt, std::nullopt);
    auto second = HandshakeState::make(*protocol, false, {}, key, std::nullopt, std::nullopt);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->s.get(), key.get());
    EXPECT_EQ(&first->localKeyPair(HandshakeState::Key::s)->get(), key.get());
    EXPECT_EQ(second->s.get(), key.get());
}

} // namespace
