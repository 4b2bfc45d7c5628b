#pragma once
// The computer's long-term Curve25519 key pair, its static key in every Noise handshake.
//
// The 32 raw private bytes live in the user's Secret Service (service
// "co.quillstream.sonavel-connect", account "pk"); the public key is never stored and is derived
// each time the pair is loaded. Where no Secret Service answers when the key is first made, the
// key goes into a file of its own instead (0600, in a 0700 folder), and one log line says so.
//
// The first launch records where the key lives in a small settings file that holds no secret;
// later launches read only from there. Only an explicit "not found" makes a new key: a store
// that is locked, stopped or failing, or a stored value that is not a 32-byte key, is an error
// the caller sees, never a silent new identity. The key never reaches a log line.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Data.hpp"
#include <span>

#include "Noise/KeyPair.hpp"

namespace Sonavel_Transfer {

struct KeyPairError {
    enum class Code {
        secretServiceUnavailable, // no Secret Service answered
        secretServiceFailed,      // one answered, but the read or write failed (locked, refused)
        keyFileFailed,            // the key file or its folder could not be read or made
        invalidStoredKey,         // a stored value that is not 32 bytes
        settingsFailed,           // the record of where the key lives could not be read or written
        noHomeFolder,             // no folder of this user to keep things in
        keyGenerationFailed,
    };
    Code code = Code::secretServiceFailed;
    std::string message; // for people; never holds key bytes

    bool operator==(const KeyPairError&) const = default;
};

// One place a private key may be kept.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The stored bytes, nullopt when the store answers that it has none.
    virtual std::expected<std::optional<Foundation::Data>, KeyPairError> read() = 0;
    // Stores the bytes, replacing what the store held (a file store never replaces).
    virtual std::expected<void, KeyPairError> write(std::span<const std::uint8_t> secretKey) = 0;
};

// The Secret Service item "pk" of "co.quillstream.sonavel-connect", through libsecret. A read
// never unlocks anything: a locked item is an error, not a missing one.
class SecretServiceKeyStore final : public KeyStore {
public:
    static constexpr const char* service = "co.quillstream.sonavel-connect";
    static constexpr const char* account = "pk";

    std::expected<std::optional<Foundation::Data>, KeyPairError> read() override;
    std::expected<void, KeyPairError> write(std::span<const std::uint8_t> secretKey) override;
};

// A key file: the 32 raw bytes, created 0600 with O_EXCL|O_NOFOLLOW in a 0700 folder that
// belongs to this user. It is never replaced once it exists; a file that others may read, a
// link, or a folder others can reach is an error.
class KeyFileStore final : public KeyStore {
public:
    explicit KeyFileStore(std::filesystem::path file) : file_(std::move(file)) {}
    // applicationSupportDirectory()/Sonavel/keys/pk; empty without a home folder.
    static std::filesystem::path defaultPath();

    const std::filesystem::path& path() const { return file_; }
    std::expected<std::optional<Foundation::Data>, KeyPairError> read() override;
    std::expected<void, KeyPairError> write(std::span<const std::uint8_t> secretKey) override;

private:
    std::filesystem::path file_;
};

// Where the first launch put the key. Kept as {"keyPairStore":"secret-service"} or
// {"keyPairStore":"file"} in a settings file (written atomically, 0600, in a 0700 folder).
enum class KeyLocation { secretService, file };

class KeyLocationRecord {
public:
    explicit KeyLocationRecord(std::filesystem::path file) : file_(std::move(file)) {}
    // settingsDirectory()/key-location.json; empty without a home folder.
    static std::filesystem::path defaultPath();

    // nullopt when no location was recorded yet (no file); an error when the file exists but
    // cannot be read or holds something else.
    std::expected<std::optional<KeyLocation>, KeyPairError> read() const;
    std::expected<void, KeyPairError> write(KeyLocation location) const;

private:
    std::filesystem::path file_;
};

// Loads the key pair from where the record says, or, on the first launch, from the Secret
// Service (falling back to the file only when no Secret Service answers), making and storing a
// new key only when the store answers "not found". Touches the stores every time it is called.
std::expected<Noise::KeyPair, KeyPairError> loadKeyPair(KeyStore& secretService, KeyStore& file,
                                                        const KeyLocationRecord& record);

class KeyPair {
public:
    // The computer's key pair, loaded once per process with the default stores and then kept.
    // A failed load is reported and not kept: a later call tries again.
    static std::expected<Noise::KeyPair, KeyPairError> current();
};

} // namespace Sonavel_Transfer
