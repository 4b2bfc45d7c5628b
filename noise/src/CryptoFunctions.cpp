#include "Noise/CryptoFunctions.hpp"

#include <sys/random.h>

#include <cerrno>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <string>

#include "Foundation/ThreadExit.hpp"
#include "Foundation/ThreadOwned.hpp"
#include "NoiseLog.hpp"

namespace Noise {

namespace {

using Foundation::Data;

// OpenSSL keeps an error queue and a random generator per thread. Foundation's pool and loop
// threads release them as they end, and OpenSSL's exit clean-up is left to Foundation, which
// runs it only once none of those threads can still be using the library: OpenSSL's own exit
// handler would run wherever its registration happened to fall among the others, possibly
// while such a thread is still ending. Its options are what the first cipher or digest would
// ask for anyway.
//
// OpenSSL leaves its exit handler out only when told so on its first initialisation in the
// process. This initialiser has the highest priority a program may give, so it runs before
// every other initialiser linked with it, and none of our code can use OpenSSL before it. A
// shared library loaded with the program could still have used OpenSSL in its own initialiser,
// and OpenSSL's handler is then armed after all; it cannot be taken back. It was registered
// before Foundation's exit handler (which this initialiser registers), so it runs after it,
// once Foundation has ended its threads or given up waiting for them. In that second case
// nothing here can keep OpenSSL from freeing its state under a thread still running: a handler
// of our own inside OpenSSL's clean-up could only wait again, and Foundation's pools are
// stopped once, so such a wait returns at once, and whatever it found the clean-up goes on.
__attribute__((constructor(101))) void releaseThreadStateOnThreadExit() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    Foundation::addThreadExitHook([] { OPENSSL_thread_stop(); }, [] { OPENSSL_cleanup(); });
}

// The library failing to hash or to draw random bytes leaves nothing safe to go on with.
[[noreturn]] void fatal(const char* what) {
    Log::cryptoFunctions.fault(std::string("fatal: ") + what);
    std::abort();
}

// `count` bytes from the kernel's generator, written in place (secrets never pass a temporary).
void fillRandom(std::uint8_t* out, std::size_t count);

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// One cipher context per thread, re-initialised with the key for every message.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};
EVP_CIPHER_CTX* cipherContext() {
    SONAVEL_THREAD_OWNED(thread_local CipherCtx holder);
    return holder.ctx;
}

// Fetched once: an implicit fetch on every initialisation costs a provider lookup per message.
const EVP_CIPHER* fetchCipher(const char* name, const EVP_CIPHER* fallback) {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, name, nullptr);
    return fetched != nullptr ? fetched : fallback;
}
const EVP_CIPHER* chachaCipher() {
    static const EVP_CIPHER* c = fetchCipher("ChaCha20-Poly1305", EVP_chacha20_poly1305());
    return c;
}
const EVP_CIPHER* aesGcmCipher() {
    static const EVP_CIPHER* c = fetchCipher("AES-256-GCM", EVP_aes_256_gcm());
    return c;
}

std::unexpected<NoiseError> cryptoFailure(CryptoError error) { return std::unexpected(NoiseError(error)); }

// The library takes lengths as int; larger inputs are refused as a size error.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX) - 64; }

Result<void> aeadSeal(const EVP_CIPHER* cipher, Bytes k, const std::array<std::uint8_t, 12>& nonce, Bytes ad,
                      Bytes plaintext, std::uint8_t* out) {
    if (k.size() != 32 || !fitsInt(plaintext.size()) || !fitsInt(ad.size()))
        return cryptoFailure(CryptoError::incorrectParameterSize);
    EVP_CIPHER_CTX* ctx = cipherContext();
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx, cipher, k.data(), nonce.data(), nullptr) != 1)
        return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
            return cryptoFailure(CryptoError::underlyingCoreCryptoError);
        written = len;
    }
    if (EVP_EncryptFinal_ex(ctx, out + written, &len) != 1)
        return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + plaintext.size()) != 1)
        return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    return {};
}

Result<void> aeadOpen(const EVP_CIPHER* cipher, Bytes k, const std::array<std::uint8_t, 12>& nonce, Bytes ad,
                      Bytes ciphertext, std::uint8_t* out) {
    if (k.size() != 32 || ciphertext.size() < Cipher::tagLength || !fitsInt(ciphertext.size()) || !fitsInt(ad.size()))
        return cryptoFailure(CryptoError::incorrectParameterSize);
    const std::size_t bodyLength = ciphertext.size() - Cipher::tagLength;
    EVP_CIPHER_CTX* ctx = cipherContext();
    int len = 0;
    if (EVP_DecryptInit_ex2(ctx, cipher, k.data(), nonce.data(), nullptr) != 1)
        return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    int written = 0;
    if (bodyLength > 0) {
        if (EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(bodyLength)) != 1)
            return cryptoFailure(CryptoError::underlyingCoreCryptoError);
        written = len;
    }
    std::uint8_t tag[16];
    std::memcpy(tag, ciphertext.data() + bodyLength, 16);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1)
        return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    if (EVP_DecryptFinal_ex(ctx, out + written, &len) != 1) {
        // Never hand out plaintext that did not authenticate.
        OPENSSL_cleanse(out, bodyLength);
        return cryptoFailure(CryptoError::authenticationFailure);
    }
    return {};
}

Result<Data> sealToData(const EVP_CIPHER* cipher, Bytes k, const std::array<std::uint8_t, 12>& nonce, Bytes ad,
                        Bytes plaintext) {
    Data out(plaintext.size() + Cipher::tagLength);
    if (auto sealed = aeadSeal(cipher, k, nonce, ad, plaintext, out.data()); !sealed)
        return std::unexpected(sealed.error());
    return out;
}

Result<Data> openToData(const EVP_CIPHER* cipher, Bytes k, const std::array<std::uint8_t, 12>& nonce, Bytes ad,
                        Bytes ciphertext) {
    if (ciphertext.size() < Cipher::tagLength) return cryptoFailure(CryptoError::incorrectParameterSize);
    Data out(ciphertext.size() - Cipher::tagLength);
    // A zero-length plaintext still needs a valid pointer for the library.
    std::uint8_t dummy = 0;
    if (auto opened = aeadOpen(cipher, k, nonce, ad, ciphertext, out.empty() ? &dummy : out.data()); !opened)
        return std::unexpected(opened.error());
    return out;
}

Data digest(const EVP_MD* md, Bytes data) {
    Data out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) fatal("EVP_Digest failed");
    return out;
}

Data hmacOf(const EVP_MD* md, Bytes key, Bytes data) {
    Data out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    static const std::uint8_t empty = 0;
    // An empty key must still be a valid pointer: a null key means "reuse the previous key".
    const std::uint8_t* keyPtr = key.empty() ? &empty : key.data();
    const std::uint8_t* dataPtr = data.empty() ? &empty : data.data();
    if (HMAC(md, keyPtr, static_cast<int>(key.size()), dataPtr, data.size(), out.data(), &len) == nullptr)
        fatal("HMAC failed");
    return out;
}

} // namespace

// ---- Cipher / Hash shared parts

Result<SecretBytes> Cipher::rekey(Bytes k) const {
    const std::uint8_t zeros[32] = {};
    auto out = encrypt(k, UINT64_MAX, {}, Bytes(zeros, 32));
    if (!out) return std::unexpected(out.error());
    SecretBytes key(std::move(*out));
    key.truncate(32);
    return key;
}

Result<std::vector<Data>> Hash::hkdf(Bytes chainingKey, Bytes inputKeyMaterial, std::uint8_t numOutputs) const {
    if (numOutputs < 2) return std::unexpected(NoiseError(HashError::tooLittleOutputs));
    if (numOutputs > 3) return std::unexpected(NoiseError(HashError::tooManyOutputs));
    const SecretBytes tempKey(hmac(chainingKey, inputKeyMaterial));
    std::vector<Data> outputs;
    Data input;
    input.reserve(hashlen() + 1);
    for (std::uint8_t counter = 1; counter <= numOutputs; ++counter) {
        input.push_back(counter);
        outputs.push_back(hmac(tempKey, input));
        OPENSSL_cleanse(input.data(), input.size());
        input.assign(outputs.back().begin(), outputs.back().end());
    }
    OPENSSL_cleanse(input.data(), input.size());
    return outputs;
}

// ---- 25519

namespace DHFunctions {

Result<Data> C25519::generatePublicKey(Bytes privateKey) const {
    if (privateKey.size() != 32) return cryptoFailure(CryptoError::incorrectParameterSize);
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    if (!key) return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    Data out(32);
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != 32)
        return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    return out;
}

Result<KeyPair> C25519::generateKeyPair() const {
    SecretBytes secret = SecretBytes::zeros(dhlen());
    fillRandom(secret.data(), secret.size());
    auto pub = generatePublicKey(secret);
    if (!pub) return std::unexpected(pub.error());
    return KeyPair{std::move(*pub), std::move(secret)};
}

namespace {

// The private key for a key agreement. Given its public half, the library takes it as it is;
// given only the private half it derives the public one, a second scalar multiplication that
// the agreement never uses (it reads the private half only).
PkeyPtr x25519PrivateKey(const KeyPair& keyPair) {
    if (keyPair.publicKey.size() == 32) {
        // A context of the call's own: one kept per thread would be freed at that thread's
        // exit, when the library's per-thread state may be gone already.
        struct CtxHolder {
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
            ~CtxHolder() { EVP_PKEY_CTX_free(ctx); }
        } holder;
        if (holder.ctx != nullptr && EVP_PKEY_fromdata_init(holder.ctx) == 1) {
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                                  const_cast<std::uint8_t*>(keyPair.secretKey.data()), 32),
                OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                  const_cast<std::uint8_t*>(keyPair.publicKey.data()), 32),
                OSSL_PARAM_construct_end()};
            EVP_PKEY* key = nullptr;
            if (EVP_PKEY_fromdata(holder.ctx, &key, EVP_PKEY_KEYPAIR, params) == 1) return PkeyPtr(key);
        }
    }
    return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, keyPair.secretKey.data(), 32));
}

} // namespace

Result<SecretBytes> C25519::dh(const KeyPair& keyPair, Bytes publicKey) const {
    if (keyPair.secretKey.size() != 32) return cryptoFailure(CryptoError::incorrectParameterSize);
    PkeyPtr priv = x25519PrivateKey(keyPair);
    if (!priv) return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    if (publicKey.size() != 32) return cryptoFailure(CryptoError::incorrectParameterSize);
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), 32));
    if (!peer) return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    SecretBytes out = SecretBytes::zeros(32);
    std::size_t len = out.size();
    // Fails for a low-order peer key (all-zero shared secret).
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
        return cryptoFailure(CryptoError::underlyingCoreCryptoError);
    return out;
}

std::shared_ptr<const DHFunction> named(std::string_view name) {
    if (name == C25519::staticName) return std::make_shared<C25519>();
    return nullptr;
}

const std::vector<std::string_view>& supportedNames() {
    static const auto& names = *new std::vector<std::string_view>{C25519::staticName};
    return names;
}

} // namespace DHFunctions

// ---- ciphers

namespace Ciphers {

std::array<std::uint8_t, 12> aesgcmNonce(std::uint64_t n) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    return nonce;
}

std::array<std::uint8_t, 12> chachaPolyNonce(std::uint64_t n) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return nonce;
}

Result<Data> AESGCM::encrypt(Bytes k, std::uint64_t n, Bytes ad, Bytes plaintext) const {
    return sealToData(aesGcmCipher(), k, aesgcmNonce(n), ad, plaintext);
}
Result<Data> AESGCM::decrypt(Bytes k, std::uint64_t n, Bytes ad, Bytes ciphertext) const {
    return openToData(aesGcmCipher(), k, aesgcmNonce(n), ad, ciphertext);
}
Result<void> AESGCM::encryptInto(Bytes k, std::uint64_t n, Bytes ad, Bytes plaintext, std::uint8_t* out) const {
    return aeadSeal(aesGcmCipher(), k, aesgcmNonce(n), ad, plaintext, out);
}
Result<void> AESGCM::decryptInto(Bytes k, std::uint64_t n, Bytes ad, Bytes ciphertext, std::uint8_t* out) const {
    return aeadOpen(aesGcmCipher(), k, aesgcmNonce(n), ad, ciphertext, out);
}

Result<Data> ChaChaPoly::encrypt(Bytes k, std::uint64_t n, Bytes ad, Bytes plaintext) const {
    return sealToData(chachaCipher(), k, chachaPolyNonce(n), ad, plaintext);
}
Result<Data> ChaChaPoly::decrypt(Bytes k, std::uint64_t n, Bytes ad, Bytes ciphertext) const {
    return openToData(chachaCipher(), k, chachaPolyNonce(n), ad, ciphertext);
}
Result<void> ChaChaPoly::encryptInto(Bytes k, std::uint64_t n, Bytes ad, Bytes plaintext, std::uint8_t* out) const {
    return aeadSeal(chachaCipher(), k, chachaPolyNonce(n), ad, plaintext, out);
}
Result<void> ChaChaPoly::decryptInto(Bytes k, std::uint64_t n, Bytes ad, Bytes ciphertext, std::uint8_t* out) const {
    return aeadOpen(chachaCipher(), k, chachaPolyNonce(n), ad, ciphertext, out);
}

std::shared_ptr<const Cipher> named(std::string_view name) {
    if (name == AESGCM::staticName) return std::make_shared<AESGCM>();
    if (name == ChaChaPoly::staticName) return std::make_shared<ChaChaPoly>();
    return nullptr;
}

const std::vector<std::string_view>& supportedNames() {
    static const auto& names = *new std::vector<std::string_view>{AESGCM::staticName, ChaChaPoly::staticName};
    return names;
}

} // namespace Ciphers

// ---- hashes

namespace Hashes {

Data SHA256::hash(Bytes data) const { return digest(EVP_sha256(), data); }
Data SHA256::hmac(Bytes key, Bytes data) const { return hmacOf(EVP_sha256(), key, data); }
Data SHA512::hash(Bytes data) const { return digest(EVP_sha512(), data); }
Data SHA512::hmac(Bytes key, Bytes data) const { return hmacOf(EVP_sha512(), key, data); }

std::shared_ptr<const Hash> named(std::string_view name) {
    if (name == SHA256::staticName) return std::make_shared<SHA256>();
    if (name == SHA512::staticName) return std::make_shared<SHA512>();
    return nullptr;
}

const std::vector<std::string_view>& supportedNames() {
    static const auto& names = *new std::vector<std::string_view>{SHA256::staticName, SHA512::staticName};
    return names;
}

} // namespace Hashes

// The kernel's generator: keys are made on network threads, and OpenSSL's generator would keep
// per-thread state there that a thread ending after the process's clean-up never gives back.
namespace {
void fillRandom(std::uint8_t* out, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t n = getrandom(out + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fatal("the system's random source failed");
        }
        filled += static_cast<std::size_t>(n);
    }
}
} // namespace

Data randomBytes(std::size_t count) {
    Data out(count);
    fillRandom(out.data(), count);
    return out;
}

bool constantTimeEquals(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    volatile std::uint8_t acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return acc == 0;
}

} // namespace Noise
