#pragma once
// The three function families a Noise protocol is parameterised with (DH, cipher, hash),
// selected by the names used in protocol names, on OpenSSL 3.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Foundation/Data.hpp"
#include "Noise/KeyPair.hpp"
#include "Noise/NoiseError.hpp"
#include "Noise/SecretBytes.hpp"

namespace Noise {

using Bytes = std::span<const std::uint8_t>;

class DHFunction {
public:
    virtual ~DHFunction() = default;
    virtual std::string_view name() const = 0;
    virtual Result<Foundation::Data> generatePublicKey(Bytes privateKey) const = 0;
    virtual Result<KeyPair> generateKeyPair() const = 0;
    // The shared secret of keyPair.secretKey and the peer's public key; keyPair.publicKey is unused.
    virtual Result<SecretBytes> dh(const KeyPair& keyPair, Bytes publicKey) const = 0;
    virtual std::size_t dhlen() const = 0;
};

class Cipher {
public:
    virtual ~Cipher() = default;
    virtual std::string_view name() const = 0;
    // Ciphertext followed by the 16-byte tag.
    virtual Result<Foundation::Data> encrypt(Bytes k, std::uint64_t n, Bytes ad, Bytes plaintext) const = 0;
    // `ciphertext` ends with the tag; shorter than 16 bytes is CryptoError::incorrectParameterSize,
    // a tag that does not verify CryptoError::authenticationFailure.
    virtual Result<Foundation::Data> decrypt(Bytes k, std::uint64_t n, Bytes ad, Bytes ciphertext) const = 0;
    // The first 32 bytes of encrypt(k, 2^64-1, empty, 32 zero bytes).
    Result<SecretBytes> rekey(Bytes k) const;

    // Writes ciphertext and tag to `out` (plaintext.size() + 16 bytes); no allocation. The
    // transport path uses it to encrypt straight into a frame buffer.
    virtual Result<void> encryptInto(Bytes k, std::uint64_t n, Bytes ad, Bytes plaintext, std::uint8_t* out) const = 0;
    // Writes the plaintext (ciphertext.size() - 16 bytes) to `out`.
    virtual Result<void> decryptInto(Bytes k, std::uint64_t n, Bytes ad, Bytes ciphertext, std::uint8_t* out) const = 0;

    static constexpr std::size_t tagLength = 16;
};

class Hash {
public:
    virtual ~Hash() = default;
    virtual std::string_view name() const = 0;
    virtual Foundation::Data hash(Bytes data) const = 0;
    virtual Foundation::Data hmac(Bytes key, Bytes data) const = 0;
    // The Noise HKDF: 2 or 3 outputs of hashlen bytes; other counts fail with HashError
    // before anything is computed. The outputs are key material: move them into SecretBytes
    // (which wipes what it takes over); the intermediate values are wiped here.
    Result<std::vector<Foundation::Data>> hkdf(Bytes chainingKey, Bytes inputKeyMaterial,
                                               std::uint8_t numOutputs) const;
    virtual std::size_t hashlen() const = 0;
    virtual std::size_t blocklen() const = 0;
};

namespace DHFunctions {
class C25519 final : public DHFunction {
public:
    static constexpr std::string_view staticName = "25519";
    std::string_view name() const override { return staticName; }
    Result<Foundation::Data> generatePublicKey(Bytes privateKey) const override;
    Result<KeyPair> generateKeyPair() const override;
    Result<SecretBytes> dh(const KeyPair& keyPair, Bytes publicKey) const override;
    std::size_t dhlen() const override { return 32; }
};
// "25519" gives C25519; any other text nothing. Case-sensitive.
std::shared_ptr<const DHFunction> named(std::string_view name);
const std::vector<std::string_view>& supportedNames(); // ["25519"]
} // namespace DHFunctions

namespace Ciphers {
// Nonce: 4 zero bytes, then the counter big-endian.
class AESGCM final : public Cipher {
public:
    static constexpr std::string_view staticName = "AESGCM";
    std::string_view name() const override { return staticName; }
    Result<Foundation::Data> encrypt(Bytes k, std::uint64_t n, Bytes ad, Bytes plaintext) const override;
    Result<Foundation::Data> decrypt(Bytes k, std::uint64_t n, Bytes ad, Bytes ciphertext) const override;
    Result<void> encryptInto(Bytes k, std::uint64_t n, Bytes ad, Bytes plaintext, std::uint8_t* out) const override;
    Result<void> decryptInto(Bytes k, std::uint64_t n, Bytes ad, Bytes ciphertext, std::uint8_t* out) const override;
};
// Nonce: 4 zero bytes, then the counter little-endian.
class ChaChaPoly final : public Cipher {
public:
    static constexpr std::string_view staticName = "ChaChaPoly";
    std::string_view name() const override { return staticName; }
    Result<Foundation::Data> encrypt(Bytes k, std::uint64_t n, Bytes ad, Bytes plaintext) const override;
    Result<Foundation::Data> decrypt(Bytes k, std::uint64_t n, Bytes ad, Bytes ciphertext) const override;
    Result<void> encryptInto(Bytes k, std::uint64_t n, Bytes ad, Bytes plaintext, std::uint8_t* out) const override;
    Result<void> decryptInto(Bytes k, std::uint64_t n, Bytes ad, Bytes ciphertext, std::uint8_t* out) const override;
};
std::shared_ptr<const Cipher> named(std::string_view name);
const std::vector<std::string_view>& supportedNames(); // ["AESGCM", "ChaChaPoly"]
// The 12-byte nonces, exposed for tests.
std::array<std::uint8_t, 12> aesgcmNonce(std::uint64_t n);
std::array<std::uint8_t, 12> chachaPolyNonce(std::uint64_t n);
} // namespace Ciphers

namespace Hashes {
class SHA256 final : public Hash {
public:
    static constexpr std::string_view staticName = "SHA256";
    std::string_view name() const override { return staticName; }
    Foundation::Data hash(Bytes data) const override;
    Foundation::Data hmac(Bytes key, Bytes data) const override;
    std::size_t hashlen() const override { return 32; }
    std::size_t blocklen() const override { return 64; }
};
class SHA512 final : public Hash {
public:
    static constexpr std::string_view staticName = "SHA512";
    std::string_view name() const override { return staticName; }
    Foundation::Data hash(Bytes data) const override;
    Foundation::Data hmac(Bytes key, Bytes data) const override;
    std::size_t hashlen() const override { return 64; }
    std::size_t blocklen() const override { return 128; }
};
std::shared_ptr<const Hash> named(std::string_view name);
const std::vector<std::string_view>& supportedNames(); // ["SHA256", "SHA512"]
} // namespace Hashes

// `count` bytes from the system's secure random source.
Foundation::Data randomBytes(std::size_t count);

// False at once when the lengths differ; otherwise visits every byte pair.
bool constantTimeEquals(Bytes a, Bytes b);

} // namespace Noise
