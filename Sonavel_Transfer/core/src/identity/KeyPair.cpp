#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "Noise/CryptoFunctions.hpp"
#include "Foundation/OwnFolder.hpp"
#include "base/PrivateFiles.hpp"
#include "Sonavel_Transfer/base/Paths.hpp"
#include "SystemLog/SystemLog.hpp"

namespace fs = std::filesystem;
using Foundation::Data;

namespace Sonavel_Transfer {

namespace {

constexpr std::size_t keyLength = 32;

const SystemLog::Logger& logger() {
    static const SystemLog::Logger instance = AppLog::logger("KeyPair");
    return instance;
}

std::unexpected<KeyPairError> failure(KeyPairError::Code code, std::string message) {
    return std::unexpected(KeyPairError{code, std::move(message)});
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
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

template <class T>
struct GObjectHolder {
    T* object = nullptr;
    ~GObjectHolder() {
        if (object) g_object_unref(object);
    }
};

// Whether an error from reaching the service means that none answers: no session bus, or no
// owner of the Secret Service name and none that can be started.
bool meansNoService(const GError* error) {
    if (!error) return false;
    if (error->domain == G_IO_ERROR) return true; // the bus itself cannot be reached
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
    default: return false;
    }
}

// A connection of our own (not libsecret's shared one), so that every call finds the service
// as it is now.
std::expected<SecretService*, KeyPairError> openService() {
    GErrorHolder error;
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (!service) {
        const bool none = meansNoService(error.error);
        return failure(none ? KeyPairError::Code::secretServiceUnavailable : KeyPairError::Code::secretServiceFailed,
                       (none ? "no Secret Service answers: " : "the Secret Service failed: ") + error.text());
    }
    return service;
}

struct Attributes {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    Attributes() {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(SecretServiceKeyStore::service));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(SecretServiceKeyStore::account));
    }
    ~Attributes() { g_hash_table_unref(table); }
};

// ---- the key pair from its private bytes

std::expected<Noise::KeyPair, KeyPairError> pairFrom(const Data& secretKey, const std::string& where) {
    if (secretKey.size() != keyLength)
        return failure(KeyPairError::Code::invalidStoredKey, "the key stored in " + where + " is " +
                                                                 std::to_string(secretKey.size()) +
                                                                 " bytes long, not a 32-byte key");
    auto publicKey = Noise::DHFunctions::C25519{}.generatePublicKey(secretKey.span());
    if (!publicKey)
        return failure(KeyPairError::Code::invalidStoredKey, "the key stored in " + where + " is not a usable key");
    return Noise::KeyPair{std::move(*publicKey), secretKey};
}

std::expected<Noise::KeyPair, KeyPairError> newPair() {
    auto pair = Noise::DHFunctions::C25519{}.generateKeyPair();
    if (!pair) return failure(KeyPairError::Code::keyGenerationFailed, "cannot make a new key pair");
    return std::move(*pair);
}

const char* nameOf(KeyLocation location) {
    return location == KeyLocation::secretService ? "the Secret Service" : "the key file";
}

// Reads the key from one store; makes and stores a new one when the store has none.
std::expected<Noise::KeyPair, KeyPairError> loadFrom(KeyStore& store, KeyLocation location) {
    auto stored = store.read();
    if (!stored) return std::unexpected(stored.error());
    if (*stored) return pairFrom(**stored, nameOf(location));
    auto pair = newPair();
    if (!pair) return pair;
    if (auto written = store.write(pair->secretKey); !written) return std::unexpected(written.error());
    logger().info(std::string("made a new key pair, kept in ") + nameOf(location));
    return pair;
}

} // namespace

// ---- SecretServiceKeyStore

std::expected<std::optional<Data>, KeyPairError> SecretServiceKeyStore::read() {
    auto opened = openService();
    if (!opened) return std::unexpected(opened.error());
    GObjectHolder<SecretService> service{*opened};
    Attributes attributes;
    GErrorHolder error;
    // No SECRET_SEARCH_UNLOCK: a locked item is reported, never prompted for.
    GList* items = secret_service_search_sync(
        service.object, keySchema(), attributes.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error.error);
    if (error.error) {
        if (items) g_list_free_full(items, g_object_unref);
        return failure(meansNoService(error.error) ? KeyPairError::Code::secretServiceUnavailable
                                                   : KeyPairError::Code::secretServiceFailed,
                       "cannot search the Secret Service: " + error.text());
    }
    std::optional<Data> found;
    bool locked = false;
    bool unreadable = false;
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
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
        if (!found) found = Data(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (found) return found;
    if (locked)
        return failure(KeyPairError::Code::secretServiceFailed,
                       "the Secret Service item of the key pair is locked; unlock the keyring and try again");
    if (unreadable)
        return failure(KeyPairError::Code::secretServiceFailed,
                       "the Secret Service did not hand over the key pair's secret");
    return std::optional<Data>{};
}

std::expected<void, KeyPairError> SecretServiceKeyStore::write(std::span<const std::uint8_t> secretKey) {
    auto opened = openService();
    if (!opened) return std::unexpected(opened.error());
    GObjectHolder<SecretService> service{*opened};
    Attributes attributes;
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secretKey.data()),
                                          static_cast<gssize>(secretKey.size()), "application/octet-stream");
    GErrorHolder error;
    const gboolean stored =
        secret_service_store_sync(service.object, keySchema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                  "Sonavel Transfer key pair", value, nullptr, &error.error);
    secret_value_unref(value);
    if (!stored)
        return failure(meansNoService(error.error) ? KeyPairError::Code::secretServiceUnavailable
                                                   : KeyPairError::Code::secretServiceFailed,
                       "cannot store the key pair in the Secret Service: " + error.text());
    return {};
}

// ---- KeyFileStore

fs::path KeyFileStore::defaultPath() {
    const auto support = applicationSupportDirectory();
    if (support.empty()) return {};
    return support / "Sonavel" / "keys" / "pk";
}

std::expected<std::optional<Data>, KeyPairError> KeyFileStore::read() {
    if (file_.empty()) return failure(KeyPairError::Code::noHomeFolder, "no folder for the key file");
    const auto folder = file_.parent_path();
    if (auto checked = Foundation::checkOwnFolder(folder.string(), 077); !checked) {
        if (checked.error().systemError == ENOENT) return std::optional<Data>{};
        return failure(KeyPairError::Code::keyFileFailed, checked.error().message);
    }
    struct stat info {};
    if (::lstat(file_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)) {
        return failure(KeyPairError::Code::keyFileFailed,
                       file_.string() + " may be read by others or belongs to another user");
    }
    auto content = PrivateFiles::readFile(file_, 4096);
    if (!content) return failure(KeyPairError::Code::keyFileFailed, content.error().message);
    if (!*content) return std::optional<Data>{};
    Data bytes(std::span(reinterpret_cast<const std::uint8_t*>((*content)->data()), (*content)->size()));
    OPENSSL_cleanse((*content)->data(), (*content)->size());
    return std::optional<Data>(std::move(bytes));
}

std::expected<void, KeyPairError> KeyFileStore::write(std::span<const std::uint8_t> secretKey) {
    if (file_.empty()) return failure(KeyPairError::Code::noHomeFolder, "no folder for the key file");
    const auto folder = file_.parent_path();
    if (auto made = PrivateFiles::makePrivateFolder(folder); !made)
        return failure(KeyPairError::Code::keyFileFailed, made.error().message);
    auto written = PrivateFiles::writeFile(
        folder, file_.filename().string(),
        std::string_view(reinterpret_cast<const char*>(secretKey.data()), secretKey.size()), PrivateFiles::Replace::no);
    if (!written) return failure(KeyPairError::Code::keyFileFailed, written.error().message);
    return {};
}

// ---- KeyLocationRecord

fs::path KeyLocationRecord::defaultPath() {
    const auto settings = settingsDirectory();
    if (settings.empty()) return {};
    return settings / "key-location.json";
}

std::expected<std::optional<KeyLocation>, KeyPairError> KeyLocationRecord::read() const {
    if (file_.empty()) return failure(KeyPairError::Code::noHomeFolder, "no folder for the settings");
    auto content = PrivateFiles::readFile(file_, 4096);
    if (!content) return failure(KeyPairError::Code::settingsFailed, content.error().message);
    if (!*content) return std::optional<KeyLocation>{};
    const auto json = nlohmann::json::parse(**content, nullptr, false);
    if (json.is_object()) {
        const auto it = json.find("keyPairStore");
        if (it != json.end() && it->is_string()) {
            if (*it == "secret-service") return std::optional(KeyLocation::secretService);
            if (*it == "file") return std::optional(KeyLocation::file);
        }
    }
    return failure(KeyPairError::Code::settingsFailed,
                   file_.string() + " does not say where the key pair is kept; it is left as it is");
}

std::expected<void, KeyPairError> KeyLocationRecord::write(KeyLocation location) const {
    if (file_.empty()) return failure(KeyPairError::Code::noHomeFolder, "no folder for the settings");
    const auto folder = file_.parent_path();
    if (auto made = PrivateFiles::makePrivateFolder(folder); !made)
        return failure(KeyPairError::Code::settingsFailed, made.error().message);
    const nlohmann::json json = {{"keyPairStore", location == KeyLocation::secretService ? "secret-service" : "file"}};
    auto written = PrivateFiles::writeFile(folder, file_.filename().string(), json.dump(), PrivateFiles::Replace::yes);
    if (!written) return failure(KeyPairError::Code::settingsFailed, written.error().message);
    return {};
}

// ---- loading

std::expected<Noise::KeyPair, KeyPairError> loadKeyPair(KeyStore& secretService, KeyStore& file,
                                                        const KeyLocationRecord& record) {
    auto recorded = record.read();
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded) return loadFrom(**recorded == KeyLocation::secretService ? secretService : file, **recorded);

    // The first launch (or one whose record was lost): the Secret Service first.
    KeyLocation location = KeyLocation::secretService;
    std::expected<Noise::KeyPair, KeyPairError> pair;
    auto stored = secretService.read();
    if (stored && *stored) {
        pair = pairFrom(**stored, nameOf(location));
    } else if (stored) {
        // None there. A key file left by an earlier launch that had no Secret Service is still
        // this computer's identity.
        auto inFile = file.read();
        if (!inFile) return std::unexpected(inFile.error());
        if (*inFile) {
            location = KeyLocation::file;
            pair = pairFrom(**inFile, nameOf(location));
        } else {
            pair = loadFrom(secretService, location);
        }
    } else if (stored.error().code == KeyPairError::Code::secretServiceUnavailable) {
        location = KeyLocation::file;
        logger().notice("no Secret Service answers (" + stored.error().message +
                        "); the key pair is kept in a file of its own instead");
        pair = loadFrom(file, location);
    } else {
        return std::unexpected(stored.error());
    }
    if (!pair) return pair;
    if (auto written = record.write(location); !written) return std::unexpected(written.error());
    return pair;
}

std::expected<Noise::KeyPair, KeyPairError> KeyPair::current() {
    static std::once_flag once;
    static Noise::KeyPair cached;
    // A failed load leaves call_once by an exception, so the flag stays unset and a later
    // call tries again.
    struct LoadFailed {
        KeyPairError error;
    };
    try {
        std::call_once(once, [] {
            SecretServiceKeyStore secretService;
            KeyFileStore file(KeyFileStore::defaultPath());
            auto pair = loadKeyPair(secretService, file, KeyLocationRecord(KeyLocationRecord::defaultPath()));
            if (!pair) {
                logger().error("no key pair: " + pair.error().message);
                throw LoadFailed{pair.error()};
            }
            cached = std::move(*pair);
        });
    } catch (const LoadFailed& failed) {
        return std::unexpected(failed.error);
    }
    return cached.clone();
}

} // namespace Sonavel_Transfer
