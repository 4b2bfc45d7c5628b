/*
 * Finds, makes and keeps this computer's key pair. Its 32 private bytes live either in the desktop
 * Secret Service (reached through libsecret over the session bus) or in a private key file, and a
 * small JSON record names which of the two holds them. loadKeyPair reads that record first. With
 * no record it tries the Secret Service, then a key file left from before, and falls back to a new
 * file key only when the bus says for certain that no service exists; only then does it write the
 * record. Every Secret Service exchange runs inside one BoundedCalls under a deadline.
 * KeyPairLoader runs such a read on a thread pool, caches the outcome, and hands each waiter its
 * own copy on its own queue.
 */
#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <libsecret/secret.h>

#include "Noise/CryptoFunctions.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/MainQueue.hpp"
#include "Foundation/ThreadPool.hpp"
#include "Foundation/OwnFolder.hpp"
#include "Foundation/PrivateFile.hpp"
#include "Sonavel_Transfer/base/Paths.hpp"
#include "SystemLog/SystemLog.hpp"

namespace fs = std::filesystem;
using Noise::SecretBytes;

namespace {
// What the location record holds.
struct KeyLocationFile {
    Sonavel_Transfer::KeyLocation keyPairStore = Sonavel_Transfer::KeyLocation::secretService;
};

// The one table both JSON directions use, so an enum value and its spelling on disk stay paired.
constexpr std::pair<Sonavel_Transfer::KeyLocation, std::string_view> keyLocationNames[] = {
    {Sonavel_Transfer::KeyLocation::secretService, "secret-service"}, {Sonavel_Transfer::KeyLocation::file, "file"}};
} // namespace

template <>
struct Foundation::JSONCoding<Sonavel_Transfer::KeyLocation> {
    // Looks the value up in keyLocationNames and writes its paired name as a JSON string.
    static void encode(JSONEncodingNode& n, Sonavel_Transfer::KeyLocation v) {
        for (const auto& [location, name] : keyLocationNames) {
            if (location == v) n.encodeString(name);
        }
    }
    static Sonavel_Transfer::KeyLocation decode(const JSONDecodingNode& n) {
        const auto raw = n.decodeString();
        for (const auto& [location, name] : keyLocationNames) {
            if (name == raw) return location;
        }
        // An unknown name, such as "keychain", ends decoding here as corrupted data, so
        // KeyLocationRecord::read reports the whole record as unusable.
        n.failDataCorrupted("Cannot initialize KeyLocation from invalid String value " + raw);
    }
};

template <>
struct Foundation::JSONRecord<KeyLocationFile> {
    // The record has a single field, written for example as {"keyPairStore":"file"}.
    static constexpr auto fields = std::tuple{field("keyPairStore", &KeyLocationFile::keyPairStore)};
};

namespace Sonavel_Transfer {

namespace {

// The private key size; pairFrom refuses stored bytes of any other length.
constexpr std::size_t keyLength = 32;
// The largest key file read; anything longer is no key of ours.
constexpr std::size_t maximumKeyFileSize = 64;
// The largest location record read.
constexpr std::size_t maximumRecordSize = 4096;

// Leaves where empty by default, so at() can later fill in the store the error came from.
std::unexpected<KeyPairError> failure(KeyPairError::Code code, std::string message, std::string where = {}) {
    return std::unexpected(KeyPairError{code, std::move(message), std::move(where)});
}

// ---- libsecret

const SecretSchema* keySchema() {
    // Matched by attributes alone, so an item stored by another tool under the same service and
    // account is found too.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "co.quillstream.sonavel-connect.KeyPair";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The entry with a null name ends the attribute list libsecret reads.
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    // Built once as a function-local static and kept for the process, so every search and store
    // gets the same pointer.
    return &schema;
}

// Owns the GError a call fills through its out-parameter and frees it when the scope ends; text()
// gives a fallback when there is no error or message.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

// Takes over one reference handed back by a creating call and drops it when the scope ends.
template <class T>
struct GObjectHolder {
    T* object = nullptr;
    ~GObjectHolder() {
        if (object) g_object_unref(object);
    }
};

// One conversation with the session bus, run on the calling thread's own GLib context and
// ended by a deadline: when it passes, the calls under way are cancelled and come back at once
// (a hung Secret Service keeps its bus name, so without this each call would wait for the
// bus's own time-out, and a read makes several).
class BoundedCalls {
public:
    explicit BoundedCalls(std::chrono::steady_clock::time_point deadline)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        // Making the new context this thread's default sends the callbacks of every call started
        // later to this context, which run() is the only one to iterate.
        g_main_context_push_thread_default(context_);
        const auto now = std::chrono::steady_clock::now();
        // A deadline already past cancels before any call starts, so each run() comes back at once
        // with a cancelled result.
        if (deadline <= now) {
            expire();
        } else {
            // Rounded up so that a deadline 0.4 ms away gets a 1 ms timer, not 0. It is clamped to
            // G_MAXUINT because the timer takes a guint of milliseconds.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            timer_ = g_timeout_source_new(static_cast<guint>(std::min<long long>(left, G_MAXUINT)));
            // The timer holds a raw this; the destructor destroys the source before the object
            // goes, so onTimer never runs on a dead object.
            g_source_set_callback(timer_, &BoundedCalls::onTimer, this, nullptr);
            g_source_attach(timer_, context_);
        }
    }
    ~BoundedCalls() {
        if (timer_) {
            // Destroyed first so the timer cannot fire during the draining turns below.
            g_source_destroy(timer_);
            g_source_unref(timer_);
        }
        // What the calls left to run here (the release of their objects) runs before the
        // context goes; a few turns are all it takes.
        for (int turn = 0; turn < 100 && g_main_context_iteration(context_, FALSE); ++turn) {
        }
        g_object_unref(cancellable_);
        // Popped before the last reference is dropped, matching the push in the constructor.
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    BoundedCalls(const BoundedCalls&) = delete;
    BoundedCalls& operator=(const BoundedCalls&) = delete;

    // True once the deadline has passed, at construction or when the timer fired; serviceFailure
    // uses it to tell a time-out from other failures.
    bool timedOut() const { return timedOut_; }

    // Starts one asynchronous call (given the cancellable, the ready callback and its data) and
    // runs this thread's context until it has answered; the result is the caller's to unref.
    template <class Start>
    GAsyncResult* run(Start start) {
        GAsyncResult* result = nullptr;
        // &result is the data pointer onReady writes into.
        start(cancellable_, &BoundedCalls::onReady, &result);
        while (!result) g_main_context_iteration(context_, TRUE);
        return result;
    }

private:
    // Takes its own reference, because the result otherwise lives only during the callback; the
    // AsyncResult that receives it drops that reference.
    static void onReady(GObject*, GAsyncResult* result, gpointer data) {
        *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
    }
    static gboolean onTimer(gpointer data) {
        static_cast<BoundedCalls*>(data)->expire();
        // One-shot: removing the source ends the timer, while the destructor still releases the
        // reference kept in timer_.
        return G_SOURCE_REMOVE;
    }
    void expire() {
        timedOut_ = true;
        // Cancelling the shared cancellable ends the call under way, and any started later with
        // it, at once with a cancelled error.
        g_cancellable_cancel(cancellable_);
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timer_ = nullptr;
    bool timedOut_ = false;
};

// Takes the reference run() returns and drops it at scope end.
struct AsyncResult {
    GAsyncResult* result;
    ~AsyncResult() { g_object_unref(result); }
};

constexpr const char* secretServiceName = "org.freedesktop.secrets";

// Asks the bus daemon itself (which answers even while the service hangs) a question about a
// name; nullopt when it gave no answer.
std::optional<GVariant*> askBus(BoundedCalls& calls, GDBusConnection* bus, const char* method, GVariant* arguments,
                                const GVariantType* replyType) {
    AsyncResult answered{calls.run([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        // NO_AUTO_START keeps the question from launching the service. The -1 time-out leaves the
        // bus default, but the cancellable still bounds the wait.
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                               arguments, replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, ready, data);
    })};
    GErrorHolder error;
    GVariant* reply = g_dbus_connection_call_finish(bus, answered.result, &error.error);
    if (!reply) return std::nullopt;
    // The reply is the caller's to release with g_variant_unref, as certainlyNoService does.
    return reply;
}

// Whether the session bus says for certain that there is no Secret Service: there is no
// session bus (none configured, or nothing listens where it should be), or the service's name
// has no owner and is not among the names the bus can start. Any other answer, a failure to
// ask, or a time-out, is "not certain".
bool certainlyNoService(BoundedCalls& calls) {
    // After the deadline every further call would only come back cancelled, so nothing certain can
    // be learned.
    if (calls.timedOut()) return false;
    {
        GErrorHolder error;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
        // No address or an empty one means no session bus is configured at all.
        const bool none = !address || address[0] == '\0';
        g_free(address);
        if (none) return true;
    }
    AsyncResult connected{calls.run([](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        g_bus_get(G_BUS_TYPE_SESSION, cancellable, ready, data);
    })};
    GErrorHolder error;
    GObjectHolder<GDBusConnection> bus{g_bus_get_finish(connected.result, &error.error)};
    if (!bus.object) {
        // A failed connection counts as certain only when nothing is found or nothing listens at
        // the address. A time-out or any other error is "not certain".
        return !calls.timedOut() && error.error->domain == G_IO_ERROR &&
               (error.error->code == G_IO_ERROR_NOT_FOUND || error.error->code == G_IO_ERROR_CONNECTION_REFUSED);
    }
    auto owned =
        askBus(calls, bus.object, "NameHasOwner", g_variant_new("(s)", secretServiceName), G_VARIANT_TYPE("(b)"));
    if (!owned) return false;
    gboolean hasOwner = FALSE;
    g_variant_get(*owned, "(b)", &hasOwner);
    g_variant_unref(*owned);
    // An owned name means a service exists, even if it hangs.
    if (hasOwner) return false;
    // An unowned name may still be started on demand; absence is certain only when the name is
    // missing from this list too.
    auto activatable = askBus(calls, bus.object, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!activatable) return false;
    bool startable = false;
    GVariantIter* names = nullptr;
    g_variant_get(*activatable, "(as)", &names);
    const gchar* name = nullptr;
    // "&s" borrows each string from the variant, so nothing is freed per name.
    while (g_variant_iter_loop(names, "&s", &name)) {
        if (std::strcmp(name, secretServiceName) == 0) startable = true;
    }
    g_variant_iter_free(names);
    g_variant_unref(*activatable);
    return !startable;
}

// What a failed call of the Secret Service means.
KeyPairError serviceFailure(BoundedCalls& calls, const std::string& what, const GErrorHolder& error) {
    const auto where = SecretServiceKeyStore::description();
    // The time-out is checked first, since certainlyNoService would answer "not certain" after it
    // anyway.
    if (calls.timedOut())
        return KeyPairError{KeyPairError::Code::secretServiceTimedOut,
                            what + ": the Secret Service did not answer in time", where};
    // This asks the bus again under the same deadline, so deciding the error also spends what time
    // is left.
    if (certainlyNoService(calls))
        return KeyPairError{KeyPairError::Code::secretServiceUnavailable,
                            what + ": no Secret Service is running or can be started (" + error.text() + ")", where};
    return KeyPairError{KeyPairError::Code::secretServiceFailed, what + ": " + error.text(), where};
}

// A connection of our own (not libsecret's shared one), so that every call finds the service
// as it is now.
std::expected<SecretService*, KeyPairError> openService(BoundedCalls& calls) {
    AsyncResult opened{calls.run([](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        // Opening a session lets secrets be loaded during the search that follows.
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, ready, data);
    })};
    GErrorHolder error;
    SecretService* service = secret_service_open_finish(opened.result, &error.error);
    // On success the service is a new reference, which read and write give to a GObjectHolder.
    if (!service) return std::unexpected(serviceFailure(calls, "cannot reach the Secret Service", error));
    return service;
}

// The table is made without free functions, so it owns neither the static keys nor the values;
// service and account select the item.
struct Attributes {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    Attributes() {
        // The default member initializer has made table before this body runs.
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(SecretServiceKeyStore::service));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(SecretServiceKeyStore::account));
    }
    ~Attributes() { g_hash_table_unref(table); }
};

// ---- the key pair from its private bytes

std::expected<Noise::KeyPair, KeyPairError> pairFrom(SecretBytes secretKey, const std::string& where) {
    // For example, a 16-byte item is refused here, and the message gives the size found.
    if (secretKey.size() != keyLength)
        return failure(KeyPairError::Code::invalidStoredKey, "the key stored in " + where + " is " +
                                                                 std::to_string(secretKey.size()) +
                                                                 " bytes long, not a 32-byte key");
    // Derives the public half from the private bytes; the secret is moved into the pair only after
    // that succeeds.
    auto publicKey = Noise::DHFunctions::C25519{}.generatePublicKey(secretKey.span());
    if (!publicKey)
        return failure(KeyPairError::Code::invalidStoredKey, "the key stored in " + where + " is not a usable key");
    return Noise::KeyPair{std::move(*publicKey), std::move(secretKey)};
}

std::expected<Noise::KeyPair, KeyPairError> newPair() {
    auto pair = Noise::DHFunctions::C25519{}.generateKeyPair();
    if (!pair) return failure(KeyPairError::Code::keyGenerationFailed, "cannot make a new key pair");
    return std::move(*pair);
}

const char* nameOf(KeyLocation location) {
    // Any value other than secretService reads as the key file.
    return location == KeyLocation::secretService ? "the Secret Service" : "the key file";
}

// Reads the key from one store; makes and stores a new one when the store has none.
// An error that says where it happened, if it does not say so already.
std::unexpected<KeyPairError> at(KeyPairError error, const std::string& where) {
    // Keeps a more exact place an inner step already gave; only an empty one is filled in.
    if (error.where.empty()) error.where = where;
    return std::unexpected(std::move(error));
}

// Adds a store's location to a failed pair and passes a good one through unchanged.
std::expected<Noise::KeyPair, KeyPairError> located(std::expected<Noise::KeyPair, KeyPairError> pair,
                                                    const std::string& where) {
    if (!pair) return at(std::move(pair.error()), where);
    return pair;
}

std::expected<Noise::KeyPair, KeyPairError> loadFrom(KeyStore& store, KeyLocation location) {
    auto stored = store.read();
    if (!stored) return at(stored.error(), store.location());
    // A stored key goes through the length and usability checks of pairFrom.
    if (*stored) return located(pairFrom(std::move(**stored), nameOf(location)), store.location());
    // The store answered with no key, so a fresh pair is made and written back to the same store,
    // where the next launch finds it.
    auto pair = newPair();
    if (!pair) return pair;
    // If the write fails the new pair is dropped and the error returned, so a key that could not
    // be kept is never used.
    if (auto written = store.write(pair->secretKey); !written) return at(written.error(), store.location());
    AppLog::keyPair.info(std::string("made a new key pair, kept in ") + nameOf(location));
    return pair;
}

} // namespace

// ---- SecretServiceKeyStore

std::string SecretServiceKeyStore::description() {
    // Reads, for instance, the Secret Service (service "S", account "A"), with the store's own
    // constants in place of S and A.
    return std::string("the Secret Service (service \"") + service + "\", account \"" + account + "\")";
}

std::expected<std::optional<SecretBytes>, KeyPairError> SecretServiceKeyStore::read() {
    // The open and the search share this one deadline.
    BoundedCalls calls(deadline_);
    auto opened = openService(calls);
    if (!opened) return std::unexpected(opened.error());
    GObjectHolder<SecretService> service{*opened};
    Attributes attributes;
    // No SECRET_SEARCH_UNLOCK: a locked item is reported, never prompted for.
    AsyncResult searched{calls.run([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        // SECRET_SEARCH_ALL returns every matching item, and LOAD_SECRETS brings their secrets in
        // the same call.
        secret_service_search(service.object, keySchema(), attributes.table,
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                              cancellable, ready, data);
    })};
    GErrorHolder error;
    GList* items = secret_service_search_finish(service.object, searched.result, &error.error);
    // A set error decides the outcome even if a partial list came back, which is freed first.
    if (error.error) {
        if (items) g_list_free_full(items, g_object_unref);
        return std::unexpected(serviceFailure(calls, "cannot search the Secret Service", error));
    }
    std::optional<SecretBytes> found;
    bool locked = false;
    bool unreadable = false;
    // The first unlocked item that hands over its secret supplies the key; later items are only
    // checked and released.
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        // A locked item is passed over; it matters only if no other item yields a key.
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            unreadable = true;
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        if (!found) found = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    // Outcomes rank found, then locked, then unreadable. With no items at all the result is an
    // empty optional, which loadFrom and loadKeyPair treat as "no key yet".
    if (found) return found;
    // Reported as a failure rather than as an unavailable service, so loadKeyPair never moves the
    // identity to the file because of a locked keyring.
    if (locked)
        return failure(KeyPairError::Code::secretServiceFailed,
                       "the Secret Service item of the key pair is locked; unlock the keyring and try again",
                       description());
    if (unreadable)
        return failure(KeyPairError::Code::secretServiceFailed,
                       "the Secret Service did not hand over the key pair's secret", description());
    return std::optional<SecretBytes>{};
}

std::expected<void, KeyPairError> SecretServiceKeyStore::write(std::span<const std::uint8_t> secretKey) {
    // A fresh conversation with its own context, bounded by the store's deadline.
    BoundedCalls calls(deadline_);
    auto opened = openService(calls);
    if (!opened) return std::unexpected(opened.error());
    GObjectHolder<SecretService> service{*opened};
    Attributes attributes;
    // Marked as raw bytes, since the key is binary and not text.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secretKey.data()),
                                          static_cast<gssize>(secretKey.size()), "application/octet-stream");
    AsyncResult stored{calls.run([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        secret_service_store(service.object, keySchema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                             "Sonavel Transfer key pair", value, cancellable, ready, data);
    })};
    // Released only after run() has returned, when the store call has finished with the value.
    secret_value_unref(value);
    GErrorHolder error;
    if (!secret_service_store_finish(service.object, stored.result, &error.error))
        return std::unexpected(serviceFailure(calls, "cannot store the key pair in the Secret Service", error));
    return {};
}

// ---- KeyFileStore

std::string KeyFileStore::location() const { return "the key file " + file_.string(); }

// Empty when there is no support directory, which read and write report as noHomeFolder; otherwise
// <support>/Sonavel/keys/pk.
fs::path KeyFileStore::defaultPath() {
    const auto support = applicationSupportDirectory();
    if (support.empty()) return {};
    return support / "Sonavel" / "keys" / "pk";
}

std::expected<std::optional<SecretBytes>, KeyPairError> KeyFileStore::read() {
    if (file_.empty()) return failure(KeyPairError::Code::noHomeFolder, "no folder for the key file");
    const auto folder = file_.parent_path();
    // A folder whose mode has any of the 077 bits refused by this check fails the read. A folder
    // that does not exist yet just means no key has been written.
    if (auto checked = Foundation::checkOwnFolder(folder.string(), 077); !checked) {
        if (checked.error().systemError == ENOENT) return std::optional<SecretBytes>{};
        return failure(KeyPairError::Code::keyFileFailed, checked.error().message);
    }
    struct stat info {};
    // A regular file must belong to this user and have no group or other bits: mode 0600 passes,
    // 0640 is refused.
    if (::lstat(file_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)) {
        return failure(KeyPairError::Code::keyFileFailed,
                       file_.string() + " may be read by others or belongs to another user");
    }
    // Read straight into the key's own storage, which is wiped when it is given up.
    auto key = SecretBytes::zeros(maximumKeyFileSize);
    auto read = Foundation::readSmallFile(file_, std::span(key.data(), key.size()));
    if (!read) {
        if (read.error().systemError == EFBIG)
            return failure(KeyPairError::Code::invalidStoredKey, "the key stored in the key file is longer than " +
                                                                     std::to_string(maximumKeyFileSize) +
                                                                     " bytes, not a 32-byte key");
        return failure(KeyPairError::Code::keyFileFailed, read.error().message);
    }
    // No file means no key yet.
    if (!*read) return std::optional<SecretBytes>{};
    // A 20-byte file leaves 20 bytes here, which pairFrom later refuses as not a 32-byte key.
    key.truncate(**read);
    return std::optional<SecretBytes>(std::move(key));
}

std::expected<void, KeyPairError> KeyFileStore::write(std::span<const std::uint8_t> secretKey) {
    if (file_.empty()) return failure(KeyPairError::Code::noHomeFolder, "no folder for the key file");
    const auto folder = file_.parent_path();
    // The folder is made or checked as one holding secrets.
    if (auto made = Foundation::makePrivateFolder(folder, Foundation::FolderContent::secrets); !made)
        return failure(KeyPairError::Code::keyFileFailed, made.error().message);
    // Asks writeFileAtomically not to replace an existing key file.
    auto written = Foundation::writeFileAtomically(
        folder, file_.filename().string(),
        std::string_view(reinterpret_cast<const char*>(secretKey.data()), secretKey.size()), {.replace = false});
    if (!written) return failure(KeyPairError::Code::keyFileFailed, written.error().message);
    return {};
}

// ---- KeyLocationRecord

std::string KeyLocationRecord::location() const { return "the settings file " + file_.string(); }

// Empty when there is no settings directory; otherwise <settings>/key-location.json.
fs::path KeyLocationRecord::defaultPath() {
    const auto settings = settingsDirectory();
    if (settings.empty()) return {};
    return settings / "key-location.json";
}

std::expected<std::optional<KeyLocation>, KeyPairError> KeyLocationRecord::read() const {
    if (file_.empty()) return failure(KeyPairError::Code::noHomeFolder, "no folder for the settings");
    // Reads at most maximumRecordSize bytes.
    auto content = Foundation::readSmallFile(file_, maximumRecordSize);
    if (!content) return failure(KeyPairError::Code::settingsFailed, content.error().message);
    // No record yet is the first launch, or one whose record was lost.
    if (!*content) return std::optional<KeyLocation>{};
    auto record = Foundation::JSONDecoder{}.decode<KeyLocationFile>(std::string_view(**content));
    // An unreadable record is an error, not "no record", so loadKeyPair does not choose a store
    // afresh and overwrite it.
    if (!record)
        return failure(KeyPairError::Code::settingsFailed,
                       file_.string() + " does not say where the key pair is kept; it is left as it is");
    return std::optional(record->keyPairStore);
}

std::expected<void, KeyPairError> KeyLocationRecord::write(KeyLocation location) const {
    if (file_.empty()) return failure(KeyPairError::Code::noHomeFolder, "no folder for the settings");
    const auto folder = file_.parent_path();
    // The record holds no secret: a settings folder others may look into is closed, not refused.
    if (auto made = Foundation::makePrivateFolder(folder, Foundation::FolderContent::privateData); !made)
        return failure(KeyPairError::Code::settingsFailed, made.error().message);
    auto text = Foundation::JSONEncoder{}.encodeToString(KeyLocationFile{location});
    if (!text) return failure(KeyPairError::Code::settingsFailed, text.error().description());
    // Unlike the key file, the record is written without asking not to replace one already there.
    auto written = Foundation::writeFileAtomically(folder, file_.filename().string(), *text);
    if (!written) return failure(KeyPairError::Code::settingsFailed, written.error().message);
    return {};
}

// ---- loading

std::expected<Noise::KeyPair, KeyPairError> loadKeyPair(KeyStore& secretService, KeyStore& file,
                                                        const KeyLocationRecord& record) {
    // A readable record settles the store: only that one is used, and if it is empty a new key is
    // made there.
    auto recorded = record.read();
    if (!recorded) return at(recorded.error(), record.location());
    if (*recorded) return loadFrom(**recorded == KeyLocation::secretService ? secretService : file, **recorded);

    // The first launch (or one whose record was lost): the Secret Service first.
    KeyLocation location = KeyLocation::secretService;
    std::expected<Noise::KeyPair, KeyPairError> pair;
    auto stored = secretService.read();
    // Found in the Secret Service: that key is used, and the record is written to say so.
    if (stored && *stored) {
        pair = located(pairFrom(std::move(**stored), nameOf(location)), secretService.location());
    } else if (stored) {
        // None there. A key file left by an earlier launch that had no Secret Service is still
        // this computer's identity.
        auto inFile = file.read();
        // A failing key file is an error, not a reason to make a new key in the Secret Service.
        if (!inFile) return at(inFile.error(), file.location());
        if (*inFile) {
            location = KeyLocation::file;
            pair = located(pairFrom(std::move(**inFile), nameOf(location)), file.location());
        } else {
            // Neither store has a key: a new one is made and kept in the Secret Service.
            pair = loadFrom(secretService, location);
        }
    } else if (stored.error().code == KeyPairError::Code::secretServiceUnavailable) {
        // Only a certain "there is none": a slow or failing service is an error (below), so
        // that the identity never moves to the file because of one bad moment.
        location = KeyLocation::file;
        AppLog::keyPair.notice("no Secret Service exists (" + stored.error().message +
                               "); the key pair is kept in a file of its own instead");
        pair = loadFrom(file, location);
    } else {
        // A time-out or other failure of the service ends the load without writing the record, so
        // the next launch decides again.
        return at(stored.error(), secretService.location());
    }
    if (!pair) return pair;
    // The record is written only after a pair is in hand. For example, with no record, no Secret
    // Service and no key file, a new key goes to the file and the record says "file".
    if (auto written = record.write(location); !written) return at(written.error(), record.location());
    return pair;
}

// Fixed identifiers for the codes, independent of the messages.
std::string_view name(KeyPairError::Code code) {
    using Code = KeyPairError::Code;
    switch (code) {
    case Code::secretServiceUnavailable: return "secretServiceUnavailable";
    case Code::secretServiceFailed: return "secretServiceFailed";
    case Code::secretServiceTimedOut: return "secretServiceTimedOut";
    case Code::keyFileFailed: return "keyFileFailed";
    case Code::invalidStoredKey: return "invalidStoredKey";
    case Code::settingsFailed: return "settingsFailed";
    case Code::noHomeFolder: return "noHomeFolder";
    case Code::keyGenerationFailed: return "keyGenerationFailed";
    case Code::notReadYet: return "notReadYet";
    }
    // Reached only by a value that matches none of the cases.
    return "unknown";
}

// ---- KeyPairLoader

namespace {

KeyPairLoader::Result copyOf(const KeyPairLoader::Result& result) {
    // Each caller gets its own clone of the pair, so the cached outcome is never handed out
    // itself.
    if (!result) return std::unexpected(result.error());
    return result->clone();
}

} // namespace

std::shared_ptr<KeyPairLoader> KeyPairLoader::make(Reader reader, Foundation::ThreadPool& pool) {
    // Built inside a shared_ptr, which the shared_from_this in beginLocked requires.
    return std::make_shared<KeyPairLoader>(Passkey{}, std::move(reader), pool);
}

KeyPairLoader::KeyPairLoader(Passkey, Reader reader, Foundation::ThreadPool& pool)
    : reader_(std::move(reader)), pool_(pool), status_(Status{}) {}

void KeyPairLoader::start() {
    std::lock_guard lock(mutex_);
    // Does nothing while a read runs or once an outcome, good or bad, is cached.
    if (!reading_ && !outcome_) beginLocked();
}

void KeyPairLoader::retry() {
    std::lock_guard lock(mutex_);
    // Only a failed outcome is read again; a good pair stays for the loader's life.
    if (reading_ || !outcome_ || *outcome_) return;
    // Cleared so that pair() reports notReadYet while the new read runs.
    outcome_.reset();
    beginLocked();
}

// Called with mutex_ held; it marks the read as under way before posting it, so no second read
// starts meanwhile.
void KeyPairLoader::beginLocked() {
    reading_ = true;
    status_ = Status{State::reading, std::nullopt};
    // The loader is kept by its read: the process's one lives for good anyway, and a test's
    // may be dropped while its read runs.
    pool_.post([self = shared_from_this()] {
        // A loader made without a reader ends its read at once with notReadYet.
        auto result = self->reader_ ? self->reader_()
                                    : std::unexpected(KeyPairError{KeyPairError::Code::notReadYet, "no reader", {}});
        self->finish(std::move(result));
    });
}

void KeyPairLoader::finish(Result result) {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        reading_ = false;
        if (result) {
            status_ = Status{State::ready, std::nullopt};
        } else {
            AppLog::keyPair.error("no key pair: " + result.error().message);
            status_ = Status{State::failed, result.error()};
        }
        // The outcome is cached and the waiters taken under one lock, so a whenRead that comes
        // later sees the outcome and is never left queued.
        outcome_ = copyOf(result);
        waiters = std::exchange(waiters_, {});
        // Wakes every waitForPair blocked on this loader.
        ended_.notify_all();
    }
    // Delivered outside the lock, each waiter with its own copy.
    for (auto& waiter : waiters) deliver(std::move(waiter), copyOf(result));
}

void KeyPairLoader::deliver(Waiter waiter, Result result) {
    // The work posted holds everything but the queue itself (a queue holding work that holds
    // the queue would never be freed).
    auto queue = std::move(waiter.queue);
    queue->post([handler = std::move(waiter.handler), dropped = std::move(waiter.dropped),
                 result = std::make_shared<Result>(std::move(result))] {
        // The dropped flag is checked on the queue's thread just before the handler would run.
        if (!*dropped) handler(std::move(*result));
    });
}

KeyPairLoader::Status KeyPairLoader::status() const {
    std::lock_guard lock(mutex_);
    return status_.value();
}

// Never blocks and never starts a read; it gives notReadYet until a read has ended.
KeyPairLoader::Result KeyPairLoader::pair() const {
    std::lock_guard lock(mutex_);
    if (outcome_) return copyOf(*outcome_);
    return std::unexpected(
        KeyPairError{KeyPairError::Code::notReadYet, "this computer's key pair is still being read", {}});
}

Foundation::Cancellable KeyPairLoader::whenRead(std::shared_ptr<Foundation::MainQueue> queue,
                                                std::function<void(Result)> handler) {
    // Shared between the returned Cancellable and the posted work, so cancelling after delivery
    // was posted still stops the handler.
    auto dropped = std::make_shared<bool>(false);
    Waiter waiter{queue, std::move(handler), dropped};
    std::optional<Result> known;
    {
        std::lock_guard lock(mutex_);
        // A known outcome is delivered right away; otherwise the waiter is queued and a read
        // started if none runs, so whenRead alone is enough to begin loading.
        if (outcome_) {
            known = copyOf(*outcome_);
        } else {
            waiters_.push_back(std::move(waiter));
            if (!reading_) beginLocked();
        }
    }
    if (known) deliver(std::move(waiter), std::move(*known));
    // Cancelled on the queue's thread, where the handler runs: no lock needed.
    return Foundation::Cancellable([dropped] { *dropped = true; });
}

// Blocks the calling thread until a read ends, starting one if none has begun.
KeyPairLoader::Result KeyPairLoader::waitForPair() {
    std::unique_lock lock(mutex_);
    if (!outcome_ && !reading_) beginLocked();
    // The predicate covers spurious wake-ups.
    ended_.wait(lock, [&] { return outcome_.has_value(); });
    return copyOf(*outcome_);
}

// ---- the process's key pair

std::expected<Noise::KeyPair, KeyPairError> KeyPair::readNow(std::chrono::milliseconds timeout) {
    // One deadline for the whole load, so a Secret Service read and the write that may follow
    // share the same time budget.
    SecretServiceKeyStore secretService(std::chrono::steady_clock::now() + timeout);
    KeyFileStore file(KeyFileStore::defaultPath());
    return loadKeyPair(secretService, file, KeyLocationRecord(KeyLocationRecord::defaultPath()));
}

const std::shared_ptr<KeyPairLoader>& KeyPair::loader() {
    // Never destroyed: a read may still run on the pool as the process ends.
    static const auto* made = new std::shared_ptr<KeyPairLoader>(
        KeyPairLoader::make([] { return readNow(); }, Foundation::ThreadPool::blockingWork()));
    return *made;
}

// Does not start a read; before the first read ends it gives notReadYet.
std::expected<Noise::KeyPair, KeyPairError> KeyPair::current() { return loader()->pair(); }

} // namespace Sonavel_Transfer
