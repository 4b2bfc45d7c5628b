// The crypto functions against RFC 7748 (X25519), RFC 5869 (HKDF) and the Noise rules for
// nonces, tags, rekey and name lookup.

#include <gtest/gtest.h>

#include <limits>

#include "Noise/CryptoFunctions.hpp"
#include "NoiseFixtures.hpp"

using Foundation::Data;
using Noise::NoiseFixtures::hex;
using namespace Noise;

// Each case multiplies an RFC 7748 scalar by a u-coordinate and compares the hex result.
TEST(X25519, Rfc7748ScalarMultiplication) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    DHFunctions::C25519 dh;
    for (const auto& c : cases) {
        // The public half of the key pair is left empty: dh reads only the secret scalar and the
        // peer's u-coordinate.
        auto out = dh.dh(KeyPair{{}, hex(c.scalar)}, hex(c.u));
        ASSERT_TRUE(out.has_value()) << c.scalar;
        EXPECT_EQ(out->hexString(), c.out);
    }
}

// Derives both public keys from the RFC 7748 private keys, then checks that both sides reach the
// same shared secret.
TEST(X25519, Rfc7748DiffieHellman) {
    DHFunctions::C25519 dh;
    const Data alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Data bobPrivate = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    auto alicePublic = dh.generatePublicKey(alicePrivate);
    auto bobPublic = dh.generatePublicKey(bobPrivate);
    ASSERT_TRUE(alicePublic && bobPublic);
    EXPECT_EQ(alicePublic->hexString(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(bobPublic->hexString(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // keyPair.publicKey plays no part in the agreement.
    auto a = dh.dh(KeyPair{hex("00"), alicePrivate}, *bobPublic);
    // Bob's side passes his real public key, and Alice's side a one-byte one; the two results must
    // still match.
    auto b = dh.dh(KeyPair{*bobPublic, bobPrivate}, *alicePublic);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->hexString(), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(*a, *b);
    // Nor does a public half of full size: its own, or one that belongs to another key.
    for (const auto& half : {*alicePublic, *bobPublic, Data(32, 0)}) {
        auto c = dh.dh(KeyPair{half, alicePrivate}, *bobPublic);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(*c, *a);
    }
}

TEST(X25519, KeySizesAndGeneration) {
    DHFunctions::C25519 dh;
    // Secrets and peer keys must be exactly 32 bytes long: 31 or 33 bytes is refused.
    EXPECT_EQ(dh.generatePublicKey(Data(31)).error(), NoiseError(CryptoError::incorrectParameterSize));
    EXPECT_FALSE(dh.dh(KeyPair{{}, Data(33)}, Data(32, 9)).has_value());
    EXPECT_FALSE(dh.dh(KeyPair{{}, Data(32, 1)}, Data(31, 9)).has_value());
    auto pair = dh.generateKeyPair();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->secretKey.size(), 32u);
    EXPECT_EQ(pair->publicKey, *dh.generatePublicKey(pair->secretKey));
    // Two fresh key pairs must differ; equal ones would mean the random source repeated itself.
    EXPECT_NE(pair->secretKey, dh.generateKeyPair()->secretKey);
    // randomBytes returns exactly the count asked for, zero included.
    EXPECT_TRUE(randomBytes(0).empty());
    EXPECT_EQ(randomBytes(17).size(), 17u);
}

TEST(Hkdf, Rfc5869TestCase3) {
    // Noise's HKDF is RFC 5869 with the chaining key as salt and empty info.
    Hashes::SHA256 sha;
    // Empty salt and 22 bytes of 0x0b, as in RFC 5869 test case 3. That case's output is 42 bytes
    // long, so two 32-byte SHA-256 outputs are joined and the 64 bytes are cut to 42.
    auto outputs = sha.hkdf({}, Data(22, 0x0b), 2);
    ASSERT_TRUE(outputs.has_value());
    ASSERT_EQ(outputs->size(), 2u);
    Data okm = (*outputs)[0];
    okm.append((*outputs)[1]);
    okm.resize(42);
    EXPECT_EQ(okm.hexString(), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// Runs each check against both SHA-256 and SHA-512 through the Hash interface.
TEST(Hkdf, OutputCountsAndLengths) {
    Hashes::SHA256 sha256;
    Hashes::SHA512 sha512;
    for (const Hash* h : {static_cast<const Hash*>(&sha256), static_cast<const Hash*>(&sha512)}) {
        auto two = h->hkdf(Data(5, 1), Data(7, 2), 2);
        auto three = h->hkdf(Data(5, 1), Data(7, 2), 3);
        ASSERT_TRUE(two && three);
        ASSERT_EQ(two->size(), 2u);
        ASSERT_EQ(three->size(), 3u);
        // Every output is hashlen bytes long: 32 for SHA-256 and 64 for SHA-512.
        for (const auto& o : *three) EXPECT_EQ(o.size(), h->hashlen());
        // Asking for a third output leaves the first two unchanged.
        EXPECT_EQ((*two)[0], (*three)[0]);
        EXPECT_EQ((*two)[1], (*three)[1]);
        // Only two or three outputs are allowed: 0 and 1 are too few, and 4 is too many.
        EXPECT_EQ(h->hkdf({}, {}, 0).error(), NoiseError(HashError::tooLittleOutputs));
        EXPECT_EQ(h->hkdf({}, {}, 1).error(), NoiseError(HashError::tooLittleOutputs));
        EXPECT_EQ(h->hkdf({}, {}, 4).error(), NoiseError(HashError::tooManyOutputs));
        EXPECT_TRUE(h->hkdf({}, {}, 2).has_value());
        // An empty key is accepted and still gives a MAC of full hashlen size.
        EXPECT_EQ(h->hmac({}, {}).size(), h->hashlen());
    }
    // RFC 4231 test case 2 (HMAC-SHA-256, key "Jefe").
    EXPECT_EQ(sha256.hmac(Data::fromString("Jefe"), Data::fromString("what do ya want for nothing?")).hexString(),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(sha256.hash({}).hexString(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Ciphers, NonceLayouts) {
    EXPECT_EQ(Ciphers::chachaPolyNonce(0), (std::array<std::uint8_t, 12>{}));
    EXPECT_EQ(Ciphers::aesgcmNonce(0), (std::array<std::uint8_t, 12>{}));
    // The nonce is four zero bytes followed by the 64-bit counter, little-endian for ChaChaPoly
    // and big-endian for AESGCM, as the 0x0102030405060708 pair below shows.
    EXPECT_EQ(Ciphers::chachaPolyNonce(1), (std::array<std::uint8_t, 12>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Ciphers::aesgcmNonce(1), (std::array<std::uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(Ciphers::chachaPolyNonce(0x0102030405060708),
              (std::array<std::uint8_t, 12>{0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Ciphers::aesgcmNonce(0x0102030405060708),
              (std::array<std::uint8_t, 12>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

class CipherTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CipherTest, SealOpenAndFailures) {
    // Runs once for each cipher name given to INSTANTIATE_TEST_SUITE_P.
    auto cipher = Ciphers::named(GetParam());
    ASSERT_TRUE(cipher);
    const Data key = Noise::NoiseFixtures::bytes(32, 3);
    const Data ad = Data::fromString("ad");
    const Data plaintext = Noise::NoiseFixtures::bytes(100, 9);

    auto tagOnly = cipher->encrypt(key, 0, ad, {});
    ASSERT_TRUE(tagOnly.has_value());
    // An empty plaintext seals to the 16-byte tag alone.
    EXPECT_EQ(tagOnly->size(), 16u);
    auto empty = cipher->decrypt(key, 0, ad, *tagOnly);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    auto sealed = cipher->encrypt(key, 5, ad, plaintext);
    ASSERT_TRUE(sealed.has_value());
    // 100 plaintext bytes plus a 16-byte tag make 116 bytes.
    EXPECT_EQ(sealed->size(), 116u);
    EXPECT_EQ(*cipher->decrypt(key, 5, ad, *sealed), plaintext);

    // 15 bytes cannot hold a tag, so the size check fails first. 16 zero bytes pass that check and
    // then fail authentication.
    EXPECT_EQ(cipher->decrypt(key, 0, ad, Data(15)).error(), NoiseError(CryptoError::incorrectParameterSize));
    EXPECT_EQ(cipher->decrypt(key, 0, ad, Data(16)).error(), NoiseError(CryptoError::authenticationFailure));
    // A different nonce, or associated data that differs only in letter case, must fail
    // authentication.
    EXPECT_EQ(cipher->decrypt(key, 6, ad, *sealed).error(), NoiseError(CryptoError::authenticationFailure));
    EXPECT_EQ(cipher->decrypt(key, 5, Data::fromString("aD"), *sealed).error(),
              NoiseError(CryptoError::authenticationFailure));
    // The bit indices hit the first byte twice, then byte 100 where the tag begins, then the top
    // bit of byte 115, the last byte.
    for (std::size_t bit : {0u, 7u, 800u, 8u * 100u, 8u * 115u + 7u}) {
        Data flipped = *sealed;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(cipher->decrypt(key, 5, ad, flipped).error(), NoiseError(CryptoError::authenticationFailure)) << bit;
    }
    // A 31-byte key is refused before anything is sealed.
    EXPECT_EQ(cipher->encrypt(Data(31), 0, ad, plaintext).error(), NoiseError(CryptoError::incorrectParameterSize));

    auto rekeyed = cipher->rekey(key);
    ASSERT_TRUE(rekeyed.has_value());
    EXPECT_EQ(rekeyed->size(), 32u);
    // Rekey must equal the first 32 bytes of sealing 32 zero bytes under nonce 2^64−1 with empty
    // associated data; the resize drops the 16-byte tag.
    auto expected = cipher->encrypt(key, std::numeric_limits<std::uint64_t>::max(), {}, Data(32, 0));
    expected->resize(32);
    EXPECT_EQ(*rekeyed, *expected);
}

INSTANTIATE_TEST_SUITE_P(Both, CipherTest, ::testing::Values("ChaChaPoly", "AESGCM"));

TEST(Ciphers, AesGcmNistVector) {
    // NIST GCM test case 14 (AES-256, zero key, zero 96-bit IV, one zero block): the Noise
    // nonce for n = 0 is the zero IV.
    Ciphers::AESGCM cipher;
    // 16 plaintext bytes give 16 bytes of ciphertext plus a 16-byte tag, which is 64 hex digits in
    // all.
    auto sealed = cipher.encrypt(Data(32, 0), 0, {}, Data(16, 0));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->hexString(), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(Lookup, NamesAreExactAndCaseSensitive) {
    // Lookups match the whole name exactly, case included: no prefixes, suffixes or lower-case
    // forms are accepted.
    EXPECT_TRUE(DHFunctions::named("25519"));
    EXPECT_FALSE(DHFunctions::named("448"));
    EXPECT_FALSE(DHFunctions::named("255190"));
    EXPECT_TRUE(Ciphers::named("AESGCM"));
    EXPECT_TRUE(Ciphers::named("ChaChaPoly"));
    EXPECT_FALSE(Ciphers::named("chachapoly"));
    EXPECT_FALSE(Ciphers::named("AESGCMX"));
    EXPECT_EQ(Hashes::named("SHA256")->hashlen(), 32u);
    EXPECT_EQ(Hashes::named("SHA256")->blocklen(), 64u);
    EXPECT_EQ(Hashes::named("SHA512")->hashlen(), 64u);
    EXPECT_EQ(Hashes::named("SHA512")->blocklen(), 128u);
    EXPECT_FALSE(Hashes::named("BLAKE2s"));
    EXPECT_FALSE(Hashes::named("sha256"));
    // supportedNames lists each table's names in this fixed order.
    EXPECT_EQ(Ciphers::supportedNames(), (std::vector<std::string_view>{"AESGCM", "ChaChaPoly"}));
    EXPECT_EQ(DHFunctions::supportedNames(), (std::vector<std::string_view>{"25519"}));
    EXPECT_EQ(Hashes::supportedNames(), (std::vector<std::string_view>{"SHA256", "SHA512"}));
}

TEST(ConstantTimeEquals, Table) {
    // Two empty inputs are equal; inputs of different lengths never are.
    EXPECT_TRUE(constantTimeEquals({}, {}));
    EXPECT_FALSE(constantTimeEquals(hex("0102"), hex("010203")));
    EXPECT_FALSE(constantTimeEquals(hex("010203"), hex("010204")));
    EXPECT_TRUE(constantTimeEquals(hex("010203"), hex("010203")));
}

TEST(Errors, NSErrorView) {
    // toNSError gives a domain that names the error enum, the case's integer code, and the case
    // name as the description.
    const auto e = toNSError(NoiseError(HandshakeStateError::messageTooShort));
    EXPECT_EQ(e.domain, "Noise.HandshakeStateError");
    EXPECT_EQ(e.code, 12);
    EXPECT_EQ(e.localizedDescription(), "messageTooShort");
    EXPECT_EQ(toNSError(NoiseError(HashError::tooManyOutputs)).code, 1);
}
