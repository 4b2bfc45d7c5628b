#pragma once
// The computer's long-term Curve25519 key pair, its static key in every Noise handshake.
//
// The 32 raw private bytes live in the user's Secret Service (service
// "co.quillstream.sonavel-connect", account "pk"); the public key is never stored and is derived
// each time the pair is loaded. Where the first launch finds that no Secret Service exists (no
// session bus, or the service's bus name has no owner and none can be started), the key goes
// into a file of its own instead (0600, in a 0700 folder), and one log line says so. A Secret
// Service that is there but slow, hung or failing is an error, never a reason to use the file.
//
// The first launch records where the key lives in a small settings file that holds no secret;
// later launches read only from there. Only an explicit "not found" makes a new key: a store
// that is locked, stopped or failing, or a stored value that is not a 32-byte key, is an error
// the caller sees, never a silent new identity. The key never reaches a log line.
//
// The Secret Service is another process that may hang, so the key is read once per process on
// a worker thread, within a bounded time (KeyPairLoader); callers wait for that one read without
// blocking, and a failure is kept until the user asks to try again.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/Published.hpp"

#include "Noise/KeyPair.hpp"
#include "Noise/SecretBytes.hpp"

namespace Foundation {
class MainQueue;
class ThreadPool;
} // namespace Foundation

namespace Sonavel_Transfer {

struct KeyPairError {
    enum class Code {
        secretServiceUnavailable, // no Secret Service answered
        secretServiceFailed,      // one answered, but the read or write failed (locked, refused)
        secretServiceTimedOut,    // one is there but did not answer in time (hung, still starting)
        keyFileFailed,            // the key file or its folder could not be read or made
        invalidStoredKey,         // a stored value that is not 32 bytes
        settingsFailed,           // the record of where the key lives could not be read or written
        noHomeFolder,             // no folder of this user to keep things in
        keyGenerationFailed,
        notReadYet, // asked before the process's one read has ended
    };
    Code code = Code::secretServiceFailed;
    std::string message; // for people; never holds key bytes
    std::string where;   // where the key or its record lives, for people; empty when not known

    bool operator==(const KeyPairError&) const = default;
};

// "secretServiceTimedOut" and so on: the code's name, for tools and logs.
std::string_view name(KeyPairError::Code code);

// One place a private key may be kept.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The stored bytes, nullopt when the store answers that it has none.
    virtual std::expected<std::optional<Noise::SecretBytes>, KeyPairError> read() = 0;
    // Stores the bytes, replacing what the store held (a file store never replaces).
    virtual std::expected<void, KeyPairError> write(std::span<const std::uint8_t> secretKey) = 0;
    // Where it keeps the key, for people ("the key file /home/..."); empty when not known.
    virtual std::string location() const { return {}; }
};

// The Secret Service item "pk" of "co.quillstream.sonavel-connect", through libsecret. A read
// never unlocks anything: a locked item is an error, not a missing one.
//
// Every call ends by `deadline`: a service that has not answered by then is left (its calls
// cancelled) with secretServiceTimedOut. A failure is secretServiceUnavailable only when the
// bus says for certain that no Secret Service exists: no session bus, or the name
// "org.freedesktop.secrets" has no owner and is not one the bus can start.
class SecretServiceKeyStore final : public KeyStore {
public:
    static constexpr const char* service = "co.quillstream.sonavel-connect";
    static constexpr const char* account = "pk";
    // "the Secret Service (service ..., account ...)".
    static std::string description();

    explicit SecretServiceKeyStore(
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max())
        : deadline_(deadline) {}

    std::expected<std::optional<Noise::SecretBytes>, KeyPairError> read() override;
    std::expected<void, KeyPairError> write(std::span<const std::uint8_t> secretKey) override;
    std::string location() const override { return description(); }

private:
    std::chrono::steady_clock::time_point deadline_;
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
    std::expected<std::optional<Noise::SecretBytes>, KeyPairError> read() override;
    std::expected<void, KeyPairError> write(std::span<const std::uint8_t> secretKey) override;
    std::string location() const override;

private:
    std::filesystem::path file_;
};

// Where the first launch put the key. Kept as {"keyPairStore":"secret-service"} or
// {"keyPairStore":"file"} in a settings file (written atomically, 0600, in a 0700 folder). The
// record is no secret: a settings folder of ours that others may look into (but not write to)
// is closed to them, not refused.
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
    // "the settings file /home/...".
    std::string location() const;

private:
    std::filesystem::path file_;
};

// Loads the key pair from where the record says, or, on the first launch, from the Secret
// Service (falling back to the file only when no Secret Service answers), making and storing a
// new key only when the store answers "not found". Touches the stores every time it is called.
std::expected<Noise::KeyPair, KeyPairError> loadKeyPair(KeyStore& secretService, KeyStore& file,
                                                        const KeyLocationRecord& record);

// The one read of the key pair in a process: run on a worker pool, its outcome kept and handed
// to everyone who waits for it. A failed read is kept as well (nothing reads again by itself)
// until retry(). Thread-safe.
class KeyPairLoader : public std::enable_shared_from_this<KeyPairLoader> {
    class Passkey {
        explicit Passkey() = default;
        friend class KeyPairLoader;
    };

public:
    using Result = std::expected<Noise::KeyPair, KeyPairError>;
    // Reads the key, on a worker thread; it bounds its own time.
    using Reader = std::function<Result()>;
    enum class State { notStarted, reading, ready, failed };
    struct Status {
        State state = State::notStarted;
        std::optional<KeyPairError> error; // what failed, in state `failed`
        bool operator==(const Status&) const = default;
    };

    // Runs `reader` on `pool` (which must outlive the loader's reads).
    static std::shared_ptr<KeyPairLoader> make(Reader reader, Foundation::ThreadPool& pool);
    KeyPairLoader(Passkey, Reader reader, Foundation::ThreadPool& pool);

    // Begins the read unless one has begun already.
    void start();
    // After a failure: forgets it and reads again. Does nothing in any other state.
    void retry();

    Status status() const;
    // The current status on subscription, then every change, delivered on the thread that
    // made it while the loader holds its lock: receive it on the main queue
    // (receiveOnMain()) before calling back into the loader.
    Foundation::AnyPublisher<Status, Foundation::Never> statusPublisher() const { return status_.publisher(); }

    // Never blocks: the pair once read, the kept error after a failure, notReadYet before.
    Result pair() const;
    // Calls `handler` on `queue`, in a later turn, with the outcome of the read (begun now if
    // none has begun): at once when it has ended, else when it ends. A kept failure is handed
    // over as it is (retry() reads again). Cancelling the handle drops the handler.
    [[nodiscard]] Foundation::Cancellable whenRead(std::shared_ptr<Foundation::MainQueue> queue,
                                                   std::function<void(Result)> handler);
    // Waits on the calling thread for the read (begun now if none has begun); for tools, never
    // on the main thread.
    Result waitForPair();

private:
    struct Waiter {
        std::shared_ptr<Foundation::MainQueue> queue;
        std::function<void(Result)> handler;
        std::shared_ptr<bool> dropped; // set on the queue's thread when the handle is cancelled
    };
    void beginLocked();
    void finish(Result result);
    static void deliver(Waiter waiter, Result result);

    Reader reader_;
    Foundation::ThreadPool& pool_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<Result> outcome_;
    bool reading_ = false;
    std::vector<Waiter> waiters_;
    Foundation::Published<Status> status_;
};

class KeyPair {
public:
    // How long the Secret Service may take to answer one read of the key (a keyring being
    // started at login answers well within it; a hung one is given up).
    static constexpr std::chrono::seconds readTimeout{10};

    // The read itself, on the calling thread, with the default stores and `timeout` for the
    // Secret Service's answers. Touches the stores every time it is called.
    static std::expected<Noise::KeyPair, KeyPairError> readNow(std::chrono::milliseconds timeout = readTimeout);

    // The process's loader: readNow() on Foundation's blocking-work pool. The program starts it
    // at launch; whoever needs the key waits for it there.
    static const std::shared_ptr<KeyPairLoader>& loader();

    // Never blocks: loader()->pair().
    static std::expected<Noise::KeyPair, KeyPairError> current();
};

} // namespace Sonavel_Transfer
