#pragma once
// The phones paired with this computer, remembered across launches: for each its identifier, a
// display name unique among the stored phones, and the push-token pair it handed over while
// pairing. The add-device sheet adds phones; the paired-device window lists them through
// devicesPublisher() and removes them.
//
// Entries live in a DiskCache named "DiscoveredDevices" inside the folder given to make():
// "index" holds the JSON array of the stored identifiers (upper-case UUID text), and each phone's
// record lives under its identifier's upper-case text.
//
// Unlike a plain read-modify-write of "index", an "index" that exists but cannot be read or
// parsed is never replaced: add() and remove() fail with the reason, so the phones it lists are
// not lost. Only a missing "index" is an empty store, and a malformed element of it is skipped
// on its own. A phone whose file cannot be read (too large, too deeply nested, not its record)
// is left out with a log line, and the others load. Texts that are not valid UTF-8 are stored
// with U+FFFD in place of the bad bytes. A name is cleaned as every name a peer gives is
// (Foundation::sanitizedName()) when it is added and again when it is read, so that a file
// written before names were cleaned, or edited by hand, shows and logs nothing else.
//
// Used on the main thread; add() and remove() must not run concurrently with each other.

#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Published.hpp"
#include "Foundation/UUID.hpp"
#include "Sonavel_Transfer/store/DiskCache.hpp"

namespace Sonavel_Transfer {

class PairedDeviceStorage {
public:
    struct PushToken {
        std::string user;
        std::string device;

        bool operator==(const PushToken&) const = default;
    };

    struct Device {
        Foundation::UUID identifier;
        std::string name;
        PushToken token;

        bool operator==(const Device&) const = default;
    };

    using Error = DiskCacheError;

    // The store's folder inside `directory`.
    static constexpr const char* storeName = "DiscoveredDevices";
    static constexpr const char* indexKey = "index";

    // init(directory:): opens the cache (making its folders) and loads the stored phones.
    static std::expected<std::shared_ptr<PairedDeviceStorage>, Error> make(const std::filesystem::path& directory);

    virtual ~PairedDeviceStorage() = default;
    PairedDeviceStorage(const PairedDeviceStorage&) = delete;
    PairedDeviceStorage& operator=(const PairedDeviceStorage&) = delete;

    // The list as last published, sorted by name (NFC, then code points).
    virtual std::vector<Device> devices() const;
    // $devices: the current list on subscription, then each list published by add and remove.
    virtual Foundation::AnyPublisher<std::vector<Device>, Foundation::Never> devicesPublisher() const;

    // Stores the phone under a unique name and publishes the new list; gives the record stored.
    virtual std::expected<Device, Error> add(const Foundation::UUID& identifier, const std::string& name,
                                             const PushToken& token);
    // Whether "index" lists the phone and its record can be read. Never fails.
    virtual bool contains(const Foundation::UUID& identifier);
    // The stored phones, loaded and sorted anew; devices() is not changed.
    virtual std::vector<Device> reloadDevices();
    // Takes the phone out of "index", removes its record and publishes the new list.
    virtual std::expected<void, Error> remove(const Foundation::UUID& identifier);
    // The identifiers "index" holds; empty when it cannot be read. Never fails.
    virtual std::set<Foundation::UUID> storedIdentifiers();

    // The name itself for suffix 1 or less, else "name N"; raised until no device has it
    // (exact, case-sensitive comparison).
    static std::string uniqueName(const std::string& name, long long suffix, const std::vector<Device>& devices);

    // Sorts by name: NFC, then Unicode scalar values; stable.
    static void sortByName(std::vector<Device>& devices);

    DiskCache& storage() const { return *storage_; }

protected:
    explicit PairedDeviceStorage(std::shared_ptr<DiskCache> storage) : storage_(std::move(storage)) {}

private:
    // "index": missing gives an empty list; an unreadable or unparsable one is an error.
    std::expected<std::vector<Foundation::UUID>, Error> readIndex() const;
    std::expected<void, Error> writeIndex(const std::set<Foundation::UUID>& identifiers);
    std::expected<Device, Error> readDevice(const Foundation::UUID& identifier) const;

    const std::shared_ptr<DiskCache> storage_;
    Foundation::Published<std::vector<Device>> devices_;
};

// JSON of the records: {"identifier":"<UPPER-CASE UUID>","name":...,"token":{"user":...,"device":...}},
// compact. Decoding needs every member with the right type and ignores others.
std::string toJSON(const PairedDeviceStorage::PushToken& token);
std::string toJSON(const PairedDeviceStorage::Device& device);
std::expected<PairedDeviceStorage::PushToken, std::string> pushTokenFromJSON(std::string_view json);
std::expected<PairedDeviceStorage::Device, std::string> deviceFromJSON(std::string_view json);

// The process-wide store over applicationSupportDirectory()/Sonavel/SavedDevices, made on first
// use (once, even when two threads ask first at the same time). The error of a failed first
// making is given to every later call as well.
std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error> pairedDeviceStorage();

} // namespace Sonavel_Transfer
