/*
 * Stores the paired phones on disk and publishes the current list. Each phone is one DiskCache
 * entry keyed by its UUID string, and a separate index entry lists the UUIDs; only phones that are
 * named in the index and readable are loaded. make() opens the cache and loads the list. add() and
 * remove() rewrite an entry and the index, then reload everything into devices_, whose publisher
 * announces the new list. Names are sanitised where they come in and again as they are read, made
 * unique with a number and sorted by their NFC form.
 */
#include "Sonavel_Transfer/store/PairedDeviceStorage.hpp"

#include <algorithm>
#include <mutex>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "Foundation/Text.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/base/Paths.hpp"

namespace fs = std::filesystem;
using Foundation::UUID;

namespace {
// One element of "index": an identifier, or something else that is skipped on its own.
struct IndexElement {
    // Empty when the element is not a string or not a UUID string.
    std::optional<UUID> identifier;
};
} // namespace

template <>
struct Foundation::JSONRecord<Sonavel_Transfer::PairedDeviceStorage::PushToken> {
    using T = Sonavel_Transfer::PairedDeviceStorage::PushToken;
    // JSON keys of a push token record.
    static constexpr auto fields = std::tuple{field("user", &T::user), field("device", &T::device)};
};

template <>
struct Foundation::JSONRecord<Sonavel_Transfer::PairedDeviceStorage::Device> {
    using T = Sonavel_Transfer::PairedDeviceStorage::Device;
    // JSON keys of a device record, as they appear in each stored entry.
    static constexpr auto fields =
        std::tuple{field("identifier", &T::identifier), field("name", &T::name), field("token", &T::token)};
};

template <>
struct Foundation::JSONCoding<IndexElement> {
    static IndexElement decode(const JSONDecodingNode& n) {
        // Anything else leaves the identifier empty instead of failing the whole index.
        if (!n.isString()) return {};
        return {UUID::fromString(n.decodeString())};
    }
};

namespace Sonavel_Transfer {

namespace {

const SystemLog::Logger& logger() { return AppLog::pairedDeviceStorage; }

// Text as it will read back from the file: bytes that are not UTF-8 become U+FFFD.
std::string storedText(const std::string& text) {
    if (Foundation::isValidUTF8(text)) return text;
    // A round trip through the entry encoder makes the text match what a later read returns. If
    // encoding fails, the text becomes empty.
    auto encoded = DiskCache::entryEncoder.encodeToString(text);
    if (!encoded) return {};
    return Foundation::JSONDecoder{}.decode<std::string>(std::string_view(*encoded)).value_or(std::string());
}

template <class T>
std::string encoded(const T& value) {
    // Encoding failures give an empty string rather than an error.
    return DiskCache::entryEncoder.encodeToString(value).value_or(std::string());
}

template <class T>
std::expected<T, std::string> decoded(std::string_view text) {
    auto value = Foundation::JSONDecoder{}.decode<T>(text);
    // Errors carry the decoder's description as text.
    if (!value) return std::unexpected(value.error().description());
    return std::move(*value);
}

// A cleaned name, one space and the largest number uniqueName() can append.
constexpr std::size_t storedNameLengthLimit = Foundation::nameLengthLimit + 1 + 19;

// The NFC form's UTF-8 bytes: their order is the order of the Unicode scalar values.
std::string nfcKey(const std::string& text) {
    // If ICU cannot supply the normaliser or normalise the text, the text itself becomes the key,
    // so sorting still works.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    const auto normalized = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

} // namespace

// ---- JSON

std::string toJSON(const PairedDeviceStorage::PushToken& token) { return encoded(token); }

std::string toJSON(const PairedDeviceStorage::Device& device) { return encoded(device); }

std::expected<PairedDeviceStorage::PushToken, std::string> pushTokenFromJSON(std::string_view text) {
    return decoded<PairedDeviceStorage::PushToken>(text);
}

std::expected<PairedDeviceStorage::Device, std::string> deviceFromJSON(std::string_view text) {
    return decoded<PairedDeviceStorage::Device>(text);
}

// ---- the store

std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error>
PairedDeviceStorage::make(const fs::path& directory) {
    // The store's entries live in the storeName subfolder of directory.
    auto cache = DiskCache::open(directory, storeName);
    if (!cache) return std::unexpected(cache.error());
    std::shared_ptr<PairedDeviceStorage> store(new PairedDeviceStorage(std::move(*cache)));
    // The list is loaded once here; add() and remove() reload it after each change.
    store->devices_.set(store->reloadDevices());
    return store;
}

std::vector<PairedDeviceStorage::Device> PairedDeviceStorage::devices() const { return devices_.value(); }

Foundation::AnyPublisher<std::vector<PairedDeviceStorage::Device>, Foundation::Never>
PairedDeviceStorage::devicesPublisher() const {
    return devices_.publisher();
}

// Tries name, then "name 2", "name 3" and so on, since a suffix of 1 or less adds no number. With
// "Phone" and "Phone 2" taken, "Phone 3" is returned.
std::string PairedDeviceStorage::uniqueName(const std::string& name, long long suffix,
                                            const std::vector<Device>& devices) {
    for (;; ++suffix) {
        const std::string candidate = suffix <= 1 ? name : name + " " + std::to_string(suffix);
        const bool taken =
            std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.name == candidate; });
        if (!taken) return candidate;
    }
}

// Sorts by the NFC key. stable_sort keeps phones with equal keys in the order they came in, which
// from reloadDevices() is the order of the identifier set.
void PairedDeviceStorage::sortByName(std::vector<Device>& devices) {
    std::vector<std::pair<std::string, Device>> keyed;
    keyed.reserve(devices.size());
    for (auto& d : devices) keyed.emplace_back(nfcKey(d.name), std::move(d));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    devices.clear();
    for (auto& [key, d] : keyed) devices.push_back(std::move(d));
}

std::expected<std::vector<UUID>, PairedDeviceStorage::Error> PairedDeviceStorage::readIndex() const {
    auto elements = storage_->read<std::vector<IndexElement>>(indexKey);
    if (!elements) {
        // A missing index means an empty store, not an error; any other read failure is passed up.
        if (elements.error().kind == Error::Kind::notFound) return std::vector<UUID>{};
        return std::unexpected(elements.error());
    }
    std::vector<UUID> identifiers;
    for (const auto& element : *elements) {
        if (element.identifier) identifiers.push_back(*element.identifier); // one bad element costs only itself
    }
    return identifiers;
}

std::expected<void, PairedDeviceStorage::Error> PairedDeviceStorage::writeIndex(const std::set<UUID>& identifiers) {
    return storage_->write(indexKey, identifiers);
}

std::expected<PairedDeviceStorage::Device, PairedDeviceStorage::Error>
PairedDeviceStorage::readDevice(const UUID& identifier) const {
    // A name written before names were cleaned where they enter, or edited by hand, is cleaned
    // as it is read: the list and the log only ever see cleaned names. The bound leaves room for
    // the number add() may have put after a name of the longest kind, so that names stored apart
    // are never cut into one.
    auto device = storage_->read<Device>(identifier.uuidString());
    if (device) device->name = Foundation::sanitizedName(device->name, storedNameLengthLimit);
    return device;
}

std::set<UUID> PairedDeviceStorage::storedIdentifiers() {
    auto identifiers = readIndex();
    // An unreadable index reads here as no phones at all.
    if (!identifiers) return {};
    return std::set<UUID>(identifiers->begin(), identifiers->end());
}

std::vector<PairedDeviceStorage::Device> PairedDeviceStorage::reloadDevices() {
    std::vector<Device> devices;
    // Only identifiers in the index are loaded; a record file not listed there is never read.
    for (const auto& identifier : storedIdentifiers()) {
        auto device = readDevice(identifier);
        if (device)
            devices.push_back(std::move(*device));
        else // the others still load
            logger().error("the paired phone " + identifier.uuidString() + " is left out: " + device.error().message);
    }
    sortByName(devices);
    return devices;
}

bool PairedDeviceStorage::contains(const UUID& identifier) {
    const auto identifiers = storedIdentifiers();
    // True only when the identifier is in the index and its record still reads.
    if (!readDevice(identifier)) return false;
    return identifiers.contains(identifier);
}

std::expected<PairedDeviceStorage::Device, PairedDeviceStorage::Error>
PairedDeviceStorage::add(const UUID& identifier, const std::string& name, const PushToken& token) {
    // An index that is there but unreadable would otherwise be rewritten holding only this phone.
    auto index = readIndex();
    if (!index) return std::unexpected(index.error());

    // Names are made unique against the phones as stored now, so the list read here, not devices_,
    // decides the number.
    const auto stored = reloadDevices();
    // The name and token strings are first reduced to the text that will read back from disk, so
    // the uniqueness check compares stored forms.
    const Device device{identifier, uniqueName(Foundation::sanitizedName(storedText(name)), 1, stored),
                        PushToken{storedText(token.user), storedText(token.device)}};
    // The record is written before the index, so the index never names a phone whose record write
    // failed.
    if (auto written = storage_->write(identifier.uuidString(), device); !written)
        return std::unexpected(written.error());

    // The index is read again just before it is written, and the new identifier is added to what
    // is there now.
    auto current = readIndex();
    if (!current) return std::unexpected(current.error());
    std::set<UUID> identifiers(current->begin(), current->end());
    identifiers.insert(identifier);
    // A set keeps each identifier once. Adding a phone that is already listed rewrites its record
    // and leaves the index as it was.
    if (auto written = writeIndex(identifiers); !written) return std::unexpected(written.error());

    // The reloaded list is published, so subscribers see what is on disk, not just the added
    // phone.
    devices_.set(reloadDevices());
    return device;
}

std::expected<void, PairedDeviceStorage::Error> PairedDeviceStorage::remove(const UUID& identifier) {
    auto index = readIndex();
    if (!index) return std::unexpected(index.error());
    std::set<UUID> identifiers(index->begin(), index->end());
    identifiers.erase(identifier);
    // The index is written first, so once that succeeds the phone is no longer listed, whether or
    // not its record can be removed.
    if (auto written = writeIndex(identifiers); !written) return std::unexpected(written.error());
    (void)storage_->remove(identifier.uuidString()); // a record left behind is no longer listed
    devices_.set(reloadDevices());
    return {};
}

// ---- the process-wide store

std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error> pairedDeviceStorage() {
    static std::once_flag once;
    // Allocated and never freed, so the stored result stays valid for the whole process, including
    // during static destruction.
    static auto& store = *new std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error>;
    // Built once. A failure is stored as well and returned to every later caller without another
    // try.
    std::call_once(once, [] {
        const auto support = applicationSupportDirectory();
        if (support.empty()) {
            store = std::unexpected(PairedDeviceStorage::Error{PairedDeviceStorage::Error::Kind::unreadable, 0,
                                                               "the Application Support folder cannot be located"});
            return;
        }
        // The store lives under the Application Support folder, in Sonavel/SavedDevices.
        store = PairedDeviceStorage::make(support / "Sonavel" / "SavedDevices");
    });
    return store;
}

} // namespace Sonavel_Transfer
