#pragma once
// The phones on the local network that run the phone app, as a published list of WiFiDevices.
//
// The discovery browses for the phones' connect service ("_snvl-connect._tcp" in "local") and
// hands every browse update to the main queue, where applyBrowseChanges turns it into devices:
// an added service appends a new device (unless a device of an equal result is listed already:
// the picker's rows are keyed by device, so one phone stays one row), a removed one drops every
// device made from it, a changed one gives those devices the new result and a new client.
// `devices` republishes `foundDevices` on every list change and on each listed device's own
// changes.
//
// What one network can make the program hold is bounded: at most `listLimit` services are
// listed (each has a device polling its phone). Services announced past it are left out; the
// first `waitingLimit` of them wait, in order, for a listed one to go, and take its place. One
// log line marks each episode of leaving services out (from the first left out until none
// waits), however many services it concerns.
//
// The owner starts and cancels `browser()`; the discovery never does. Make it with make(), on
// the main queue; it may be released while the browser or an update is pending (late updates
// then do nothing). The computer's key pair comes from the owner's key provider, asked once
// for every new device.

#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/MainQueue.hpp"
#include "Foundation/Published.hpp"
#include "Noise/KeyPair.hpp"
#include "Sonavel_Transfer/wifi/BonjourBrowser.hpp"
#include "Sonavel_Transfer/wifi/ServiceResolver.hpp"
#include "Sonavel_Transfer/wifi/WiFiDevice.hpp"

namespace Sonavel_Transfer {

class WiFiDeviceDiscovery : public std::enable_shared_from_this<WiFiDeviceDiscovery> {
    class Passkey {
        explicit Passkey() = default;
        friend class WiFiDeviceDiscovery;
    };

public:
    using DeviceList = std::vector<std::shared_ptr<WiFiDevice>>;
    using KeyProvider = std::function<std::expected<Noise::KeyPair, Foundation::Error>()>;

    struct Options {
        std::string type = connectServiceType;
        std::string domain = connectServiceDomain;
        // Handed to every device's client; null: the shared resolver over the Avahi daemon.
        std::shared_ptr<ServiceResolver> resolver;
        std::size_t listLimit = defaultListLimit;
        std::size_t waitingLimit = defaultWaitingLimit;
    };
    static constexpr std::size_t defaultListLimit = 64;
    static constexpr std::size_t defaultWaitingLimit = 1024;

    static std::shared_ptr<WiFiDeviceDiscovery> make(KeyProvider keyProvider, Options options);
    static std::shared_ptr<WiFiDeviceDiscovery> make(KeyProvider keyProvider) {
        return make(std::move(keyProvider), Options{});
    }

    DeviceList foundDevices() const { return foundDevices_.value(); }
    Foundation::AnyPublisher<DeviceList, Foundation::Never> foundDevicesPublisher() const {
        return foundDevices_.publisher();
    }
    // The list the picker shows. Assigned on the main queue for list changes, and on the
    // announcing device's thread when a device reports a change.
    DeviceList devices() const { return devices_.value(); }
    Foundation::AnyPublisher<DeviceList, Foundation::Never> devicesPublisher() const { return devices_.publisher(); }

    BonjourBrowser& browser() { return *browser_; }

    // One browse update, on the main queue, in the order of its changes.
    void applyBrowseChanges(const BrowseChanges& changes);

    // The services left out, waiting for room in the list, in announcement order.
    std::vector<BrowseResult> waitingResults() const { return waiting_; }

    WiFiDeviceDiscovery(Passkey, KeyProvider keyProvider, Options options);

private:
    // Appends the device of `result` to `list`; false when no key pair can be had.
    bool list(DeviceList& list, const BrowseResult& result);
    // Moves waiting results into the list while it has room.
    void admitWaiting(DeviceList& list);
    Foundation::Published<DeviceList> foundDevices_;
    Foundation::Published<DeviceList> devices_;
    Foundation::CancellableSet c_;
    std::unique_ptr<BonjourBrowser> browser_;
    KeyProvider keyProvider_;
    std::shared_ptr<ServiceResolver> resolver_;
    std::shared_ptr<Foundation::MainQueue> mainQueue_;
    std::size_t listLimit_;
    std::size_t waitingLimit_;
    std::vector<BrowseResult> waiting_;
    bool leavingOut_ = false; // an episode of leaving services out is under way
};

} // namespace Sonavel_Transfer
