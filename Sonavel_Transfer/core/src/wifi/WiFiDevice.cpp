/*
 * A Wi-Fi transfer device is built from a browse result. It gets a client that connects to the
 * result's endpoint, plus a display name and an identifier derived from that endpoint. Every
 * client the device uses is guarded by a PeerKeyMemory, which pins the first peer key it is shown
 * and refuses any different key afterwards. For service endpoints the memories are shared
 * process-wide by identifier, so a device rebuilt for the same service keeps the pin;
 * host-and-port endpoints get a memory of their own. setBrowserResult replaces the client only
 * when the endpoint itself changes.
 */
#include "Sonavel_Transfer/wifi/WiFiDevice.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

#include "Foundation/Text.hpp"
#include "Sonavel_Transfer/wifi/WiFiDeviceClient.hpp"
#include "SystemLog/SystemLog.hpp"

#include <unordered_map>

namespace Sonavel_Transfer {

namespace {

// The service's name is whatever a host on the network announced: it is shown and logged only
// once made fit for that.
std::string nameFor(const NetworkEndpoint& endpoint) {
    if (const auto* service = std::get_if<ServiceEndpoint>(&endpoint))
        return Foundation::sanitizedName(service->name());
    return WiFiDevice::defaultName;
}

// Service endpoints get an identifier that is stable across devices, taken from their full name.
// Other endpoints use the device's UUID instead.
std::string identifierFor(const NetworkEndpoint& endpoint, const Foundation::UUID& uuid) {
    if (const auto* service = std::get_if<ServiceEndpoint>(&endpoint))
        return WiFiDevice::identifierPrefix + service->fullName();
    return WiFiDevice::identifierPrefix + uuid.uuidString();
}

} // namespace

Foundation::NSError toNSError(const PeerKeyChangedError& error) {
    return Foundation::NSError("Sonavel_Transfer.PeerKeyChangedError", 1,
                               "The phone answered with another key than on its first connection (" +
                                   Foundation::sanitizedName(error.deviceIdentifier) + "); the connection was refused");
}

std::expected<void, Foundation::Error> WiFiDevice::PeerKeyMemory::check(const Foundation::Data& shown) {
    // Several clients can share one memory, so both pinning and comparing happen under the lock.
    std::lock_guard lock(mutex);
    // The first key shown becomes the pin. Every later key must equal it byte for byte.
    if (!key) {
        key = shown;
        return {};
    }
    if (*key == shown) return {};
    AppLog::wifiDevice.error("refused a connection of " + Foundation::sanitizedName(deviceIdentifier) +
                             ": the phone's key changed");
    return std::unexpected(Foundation::Error(PeerKeyChangedError{deviceIdentifier}));
}

std::shared_ptr<WiFiDevice::PeerKeyMemory> WiFiDevice::PeerKeyMemory::forIdentity(const std::string& deviceIdentifier) {
    // Never destroyed: devices may be released on any thread while the process ends.
    static auto* mutex = new std::mutex;
    // This is the registry of memories, keyed by device identifier.
    static auto* pins = new std::unordered_map<std::string, std::shared_ptr<PeerKeyMemory>>;
    std::lock_guard lock(*mutex);
    if (auto found = pins->find(deviceIdentifier); found != pins->end()) return found->second;
    auto made = std::make_shared<PeerKeyMemory>();
    made->deviceIdentifier = deviceIdentifier;
    // Past identityLimit entries, a memory is still returned but not stored. A later device with
    // the same identifier then starts with a fresh, empty pin.
    if (pins->size() < identityLimit) {
        pins->emplace(deviceIdentifier, made);
    } else {
        AppLog::wifiDevice.error("too many phone identities to remember: " +
                                 Foundation::sanitizedName(deviceIdentifier) + " keeps its key for this listing only");
    }
    return made;
}

void WiFiDevice::guard(SonavelConnect::ConnectClient& client, const std::shared_ptr<PeerKeyMemory>& memory) {
    // The lambda holds the memory by shared_ptr, so the memory lives at least as long as the
    // client's policy.
    client.setPeerKeyPolicy([memory](const Foundation::Data& shown) { return memory->check(shown); });
}

std::shared_ptr<WiFiDevice> WiFiDevice::make(BrowseResult browserResult, Noise::KeyPair keyPair,
                                             std::shared_ptr<ServiceResolver> resolver) {
    auto made = std::make_shared<WiFiDevice>(Passkey{}, std::move(browserResult), std::move(keyPair),
                                             std::move(resolver), Foundation::UUID());
    // The device is started only once it is fully constructed and owned by a shared_ptr.
    made->start();
    return made;
}

WiFiDevice::WiFiDevice(Passkey, BrowseResult browserResult, Noise::KeyPair keyPair,
                       std::shared_ptr<ServiceResolver> resolver, Foundation::UUID uuid)
    : TransferDevice(std::make_shared<WiFiDeviceClient>(browserResult.endpoint, keyPair.clone(), resolver),
                     nameFor(browserResult.endpoint), identifierFor(browserResult.endpoint, uuid)),
      uuid_(uuid), keyPair_(std::move(keyPair)), browserResult_(std::move(browserResult)),
      resolver_(std::move(resolver)) {
    if (std::holds_alternative<ServiceEndpoint>(browserResult_.endpoint)) {
        // identifier() was already set by the base constructor. For a service endpoint it is
        // identifierPrefix plus the full name, so equal services share one pin.
        peerKey_ = PeerKeyMemory::forIdentity(identifier());
    } else {
        peerKey_ = std::make_shared<PeerKeyMemory>();
        peerKey_->deviceIdentifier = identifier();
    }
    // The constructor's client is guarded here. Clients swapped in later are guarded through
    // replaceClient.
    guard(*client(), peerKey_);
}

void WiFiDevice::setBrowserResult(BrowseResult result) {
    const bool sameEndpoint = result.endpoint == browserResult_.endpoint;
    // The result is stored even when the endpoint is unchanged, so browserResult() always reflects
    // the latest one.
    browserResult_ = std::move(result);
    // One client per service: the one the device polls through resolves afresh every time.
    if (sameEndpoint) return;
    replaceClient(std::make_shared<WiFiDeviceClient>(browserResult_.endpoint, keyPair_.clone(), resolver_));
}

void WiFiDevice::replaceClient(std::shared_ptr<SonavelConnect::ConnectClient> client) {
    // A null client is passed on without a guard.
    if (client) guard(*client, peerKey_);
    TransferDevice::replaceClient(std::move(client));
}

std::optional<Foundation::Data> WiFiDevice::rememberedPeerKey() const {
    // The lock is needed because check may set the key concurrently.
    std::lock_guard lock(peerKey_->mutex);
    return peerKey_->key;
}

} // namespace Sonavel_Transfer
