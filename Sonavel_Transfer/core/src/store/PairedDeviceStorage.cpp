#include "Sonavel_Transfer/store/PairedDeviceStorage.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "Sonavel_Transfer/base/Paths.hpp"

namespace fs = std::filesystem;
using Foundation::UUID;
using json = nlohmann::ordered_json;

namespace Sonavel_Transfer {

namespace {

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json tokenJSON(const PairedDeviceStorage::PushToken& token) {
    return json{{"user", token.user}, {"device", token.device}};
}

// Text as it will read back from the file: bytes that are not UTF-8 become U+FFFD.
std::string storedText(const std::string& text) { return json::parse(dump(json(text))).get<std::string>(); }

std::expected<PairedDeviceStorage::PushToken, std::string> tokenFrom(const json& value) {
    if (!value.is_object()) return std::unexpected(std::string("\"token\" is not an object"));
    const auto user = value.find("user");
    const auto device = value.find("device");
    if (user == value.end() || !user->is_string()) return std::unexpected(std::string("no string \"user\""));
    if (device == value.end() || !device->is_string()) return std::unexpected(std::string("no string \"device\""));
    return PairedDeviceStorage::PushToken{user->get<std::string>(), device->get<std::string>()};
}

std::expected<PairedDeviceStorage::Device, std::string> deviceFrom(const json& value) {
    if (!value.is_object()) return std::unexpected(std::string("not an object"));
    const auto identifier = value.find("identifier");
    const auto name = value.find("name");
    const auto token = value.find("token");
    if (identifier == value.end() || !identifier->is_string())
        return std::unexpected(std::string("no string \"identifier\""));
    auto uuid = UUID::fromString(identifier->get<std::string>());
    if (!uuid) return std::unexpected(std::string("\"identifier\" is not a UUID"));
    if (name == value.end() || !name->is_string()) return std::unexpected(std::string("no string \"name\""));
    if (token == value.end()) return std::unexpected(std::string("no \"token\""));
    auto pushToken = tokenFrom(*token);
    if (!pushToken) return std::unexpected(pushToken.error());
    return PairedDeviceStorage::Device{*uuid, name->get<std::string>(), std::move(*pushToken)};
}

// The NFC form's UTF-8 bytes: their order is the order of the Unicode scalar values.
std::string nfcKey(const std::string& text) {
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

std::string toJSON(const PairedDeviceStorage::PushToken& token) { return dump(tokenJSON(token)); }

std::string toJSON(const PairedDeviceStorage::Device& device) {
    json value = json::object();
    value["identifier"] = device.identifier.uuidString();
    value["name"] = device.name;
    value["token"] = tokenJSON(device.token);
    return dump(value);
}

std::expected<PairedDeviceStorage::PushToken, std::string> pushTokenFromJSON(std::string_view text) {
    const auto value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("not JSON"));
    return tokenFrom(value);
}

std::expected<PairedDeviceStorage::Device, std::string> deviceFromJSON(std::string_view text) {
    const auto value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("not JSON"));
    return deviceFrom(value);
}

// ---- the store

std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error>
PairedDeviceStorage::make(const fs::path& directory) {
    auto cache = DiskCache::open(directory, storeName);
    if (!cache) return std::unexpected(cache.error());
    std::shared_ptr<PairedDeviceStorage> store(new PairedDeviceStorage(std::move(*cache)));
    store->devices_.set(store->reloadDevices());
    return store;
}

std::vector<PairedDeviceStorage::Device> PairedDeviceStorage::devices() const { return devices_.value(); }

Foundation::AnyPublisher<std::vector<PairedDeviceStorage::Device>, Foundation::Never>
PairedDeviceStorage::devicesPublisher() const {
    return devices_.publisher();
}

std::string PairedDeviceStorage::uniqueName(const std::string& name, long long suffix,
                                            const std::vector<Device>& devices) {
    for (;; ++suffix) {
        const std::string candidate = suffix <= 1 ? name : name + " " + std::to_string(suffix);
        const bool taken =
            std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.name == candidate; });
        if (!taken) return candidate;
    }
}

void PairedDeviceStorage::sortByName(std::vector<Device>& devices) {
    std::vector<std::pair<std::string, Device>> keyed;
    keyed.reserve(devices.size());
    for (auto& d : devices) keyed.emplace_back(nfcKey(d.name), std::move(d));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    devices.clear();
    for (auto& [key, d] : keyed) devices.push_back(std::move(d));
}

std::expected<std::vector<UUID>, PairedDeviceStorage::Error> PairedDeviceStorage::readIndex() const {
    auto text = storage_->read(indexKey);
    if (!text) {
        if (text.error().kind == Error::Kind::notFound) return std::vector<UUID>{};
        return std::unexpected(text.error());
    }
    const auto value = json::parse(*text, nullptr, false);
    if (!value.is_array())
        return std::unexpected(Error{Error::Kind::undecodable, 0, "the index of paired phones is not a list"});
    std::vector<UUID> identifiers;
    for (const auto& element : value) {
        if (!element.is_string()) continue; // one bad element costs only itself
        if (auto uuid = UUID::fromString(element.get<std::string>())) identifiers.push_back(*uuid);
    }
    return identifiers;
}

std::expected<void, PairedDeviceStorage::Error> PairedDeviceStorage::writeIndex(const std::set<UUID>& identifiers) {
    json list = json::array();
    for (const auto& id : identifiers) list.push_back(id.uuidString());
    return storage_->write(indexKey, dump(list));
}

std::expected<PairedDeviceStorage::Device, PairedDeviceStorage::Error>
PairedDeviceStorage::readDevice(const UUID& identifier) const {
    auto text = storage_->read(identifier.uuidString());
    if (!text) return std::unexpected(text.error());
    auto device = deviceFromJSON(*text);
    if (!device)
        return std::unexpected(
            Error{Error::Kind::undecodable, 0, "the record of " + identifier.uuidString() + ": " + device.error()});
    return std::move(*device);
}

std::set<UUID> PairedDeviceStorage::storedIdentifiers() {
    auto identifiers = readIndex();
    if (!identifiers) return {};
    return std::set<UUID>(identifiers->begin(), identifiers->end());
}

std::vector<PairedDeviceStorage::Device> PairedDeviceStorage::reloadDevices() {
    std::vector<Device> devices;
    for (const auto& identifier : storedIdentifiers()) {
        if (auto device = readDevice(identifier)) devices.push_back(std::move(*device));
    }
    sortByName(devices);
    return devices;
}

bool PairedDeviceStorage::contains(const UUID& identifier) {
    const auto identifiers = storedIdentifiers();
    if (!readDevice(identifier)) return false;
    return identifiers.contains(identifier);
}

std::expected<PairedDeviceStorage::Device, PairedDeviceStorage::Error>
PairedDeviceStorage::add(const UUID& identifier, const std::string& name, const PushToken& token) {
    // An index that is there but unreadable would otherwise be rewritten holding only this phone.
    auto index = readIndex();
    if (!index) return std::unexpected(index.error());

    const auto stored = reloadDevices();
    const Device device{identifier, uniqueName(storedText(name), 1, stored),
                        PushToken{storedText(token.user), storedText(token.device)}};
    if (auto written = storage_->write(identifier.uuidString(), toJSON(device)); !written)
        return std::unexpected(written.error());

    auto current = readIndex();
    if (!current) return std::unexpected(current.error());
    std::set<UUID> identifiers(current->begin(), current->end());
    identifiers.insert(identifier);
    if (auto written = writeIndex(identifiers); !written) return std::unexpected(written.error());

    devices_.set(reloadDevices());
    return device;
}

std::expected<void, PairedDeviceStorage::Error> PairedDeviceStorage::remove(const UUID& identifier) {
    auto index = readIndex();
    if (!index) return std::unexpected(index.error());
    std::set<UUID> identifiers(index->begin(), index->end());
    identifiers.erase(identifier);
    if (auto written = writeIndex(identifiers); !written) return std::unexpected(written.error());
    (void)storage_->remove(identifier.uuidString()); // a record left behind is no longer listed
    devices_.set(reloadDevices());
    return {};
}

// ---- the process-wide store

std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error> pairedDeviceStorage() {
    static std::once_flag once;
    static std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error> store;
    std::call_once(once, [] {
        const auto support = applicationSupportDirectory();
        if (support.empty()) {
            store = std::unexpected(PairedDeviceStorage::Error{PairedDeviceStorage::Error::Kind::unreadable, 0,
                                                               "the Application Support folder cannot be located"});
            return;
        }
        store = PairedDeviceStorage::make(support / "Sonavel" / "SavedDevices");
    });
    return store;
}

} // namespace Sonavel_Transfer
