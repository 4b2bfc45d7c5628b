#pragma once
// A phone found on the local network by Bonjour, as a transfer target: a TransferDevice made
// from one browse result, whose client connects to that result's endpoint.
//
// Name and identifier: for a service endpoint, the service name and "WiFiDevice_" + name + "."
// + type + "." + domain, in Avahi's spelling of type and domain (no trailing dots), so the same
// phone found again gets the same identifier; for any other endpoint, "Wi-Fi Device" and
// "WiFiDevice_" + a new upper-case UUID. Both keep their creation values when the discovery
// later hands the device a changed result. A Wi-Fi phone can be reconnected.
//
// The static key a phone showed on its first connection is pinned to its service identity
// (name, type and domain) for the life of the process: a later connection through any device
// of that service that meets another key is refused with PeerKeyChangedError, also after the
// service left the network and came back (any host can announce its leaving), and in every
// later picker. A look-alike service cannot take over a listed phone. Nothing of this is kept
// on disk. A device of any other endpoint pins its key for itself alone.
//
// Made, read and released on the main queue, like every TransferDevice.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Foundation/Data.hpp"
#include "Foundation/NSError.hpp"
#include "Foundation/UUID.hpp"
#include "Noise/KeyPair.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "Sonavel_Transfer/wifi/BrowseResult.hpp"
#include "Sonavel_Transfer/wifi/ServiceResolver.hpp"

namespace Sonavel_Transfer {

// A phone that answered with another static key than on the device's first connection.
struct PeerKeyChangedError {
    std::string deviceIdentifier;
};
Foundation::NSError toNSError(const PeerKeyChangedError& error);

class WiFiDevice : public SonavelConnect::TransferDevice {
    class Passkey {
        explicit Passkey() = default;
        friend class WiFiDevice;
    };

public:
    static constexpr const char* defaultName = "Wi-Fi Device";
    static constexpr const char* identifierPrefix = "WiFiDevice_";

    // The device of one browse result, polling "/v0/info" through its own client from now on.
    // `resolver` null: the shared resolver over the system's Avahi daemon.
    static std::shared_ptr<WiFiDevice> make(BrowseResult browserResult, Noise::KeyPair keyPair,
                                            std::shared_ptr<ServiceResolver> resolver = nullptr);

    const Foundation::UUID& uuid() const { return uuid_; }
    const Noise::KeyPair& keyPair() const { return keyPair_; }
    const BrowseResult& browserResult() const { return browserResult_; }
    bool isAuthenticated() const { return isAuthenticated_; }
    bool canReconnect() const override { return true; }

    // The discovery's step for a changed service: the new result. The client is kept while the
    // endpoint stays (it resolves the service before every connection, so a new address or port
    // is found anyway); for another endpoint the device gets a new client with its key pair.
    // Name and identifier stay.
    void setBrowserResult(BrowseResult result);
    // Any client this device uses answers to the device's remembered key.
    void replaceClient(std::shared_ptr<SonavelConnect::ConnectClient> client) override;

    // The key the phone showed first, once a connection got that far.
    std::optional<Foundation::Data> rememberedPeerKey() const;

    WiFiDevice(Passkey, BrowseResult browserResult, Noise::KeyPair keyPair, std::shared_ptr<ServiceResolver> resolver,
               Foundation::UUID uuid);

private:
    // Shared by the device and the key policies of its clients (which run on network threads).
    struct PeerKeyMemory {
        std::string deviceIdentifier;
        mutable std::mutex mutex;
        std::optional<Foundation::Data> key;
        std::expected<void, Foundation::Error> check(const Foundation::Data& shown);
        // The process-wide pin of a service identity.
        static std::shared_ptr<PeerKeyMemory> forIdentity(const std::string& deviceIdentifier);
        // How many service identities keep a pin; past it, a new one pins per device only.
        static constexpr std::size_t identityLimit = 4096;
    };
    static void guard(SonavelConnect::ConnectClient& client, const std::shared_ptr<PeerKeyMemory>& memory);

    Foundation::UUID uuid_;
    Noise::KeyPair keyPair_;
    BrowseResult browserResult_;
    bool isAuthenticated_ = false;
    std::shared_ptr<ServiceResolver> resolver_;
    std::shared_ptr<PeerKeyMemory> peerKey_;
};

} // namespace Sonavel_Transfer
