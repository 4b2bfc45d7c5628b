#include "Sonavel_Transfer/wifi/WiFiDeviceDiscovery.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

#include <algorithm>

#include "SonavelConnect/UpdatePublisher.hpp"
#include "SystemLog/SystemLog.hpp"

namespace Sonavel_Transfer {

namespace {
const SystemLog::Logger logger = AppLog::logger("WiFiDeviceDiscovery");
} // namespace

std::shared_ptr<WiFiDeviceDiscovery> WiFiDeviceDiscovery::make(KeyProvider keyProvider, Options options) {
    auto made = std::make_shared<WiFiDeviceDiscovery>(Passkey{}, std::move(keyProvider), std::move(options));
    std::weak_ptr<WiFiDeviceDiscovery> weak = made;

    // Updates arrive on the browser's thread and are applied on the main queue, one change set
    // at a time and in arrival order; the full result set is not needed.
    auto mainQueue = made->mainQueue_;
    made->browser_->setBrowseResultsChangedHandler([weak, mainQueue](const BrowseChanges& changes) {
        mainQueue->post([weak, changes] {
            if (auto self = weak.lock()) self->applyBrowseChanges(changes);
        });
    });

    auto republisher = SonavelConnect::updatePublisher<WiFiDevice>(made->foundDevices_.publisher());
    made->c_.insert(republisher->subscribe([weak](const DeviceList& list) {
        if (auto self = weak.lock()) self->devices_ = list;
    }));
    return made;
}

WiFiDeviceDiscovery::WiFiDeviceDiscovery(Passkey, KeyProvider keyProvider, Options options)
    : browser_(std::make_unique<BonjourBrowser>(options.type, options.domain)), keyProvider_(std::move(keyProvider)),
      resolver_(std::move(options.resolver)), mainQueue_(Foundation::MainQueue::current()) {}

void WiFiDeviceDiscovery::applyBrowseChanges(const BrowseChanges& changes) {
    for (const auto& change : changes) {
        switch (change.kind) {
        case BrowseChange::Kind::added: {
            auto list = foundDevices_.value();
            // One phone, one device: a result equal to a listed one keeps that device.
            if (std::any_of(list.begin(), list.end(),
                            [&](const auto& device) { return device->browserResult() == change.result; })) {
                logger.debug("already listed: " + describe(change.result.endpoint));
                break;
            }
            auto keyPair = keyProvider_ ? keyProvider_()
                                        : std::unexpected(Foundation::Error(Foundation::NSError(
                                              "Sonavel_Transfer.WiFiDeviceDiscovery", 1, "no key provider")));
            if (!keyPair) {
                logger.error("cannot list " + describe(change.result.endpoint) +
                             ": no key pair: " + keyPair.error().localizedDescription());
                break;
            }
            list.push_back(WiFiDevice::make(change.result, std::move(*keyPair), resolver_));
            foundDevices_ = std::move(list);
            break;
        }
        case BrowseChange::Kind::removed: {
            auto list = foundDevices_.value();
            std::erase_if(list, [&](const auto& device) { return device->browserResult() == change.result; });
            foundDevices_ = std::move(list);
            break;
        }
        case BrowseChange::Kind::changed: {
            if (!change.oldResult) break;
            for (const auto& device : foundDevices_.value()) {
                if (device->browserResult() == *change.oldResult) device->setBrowserResult(change.result);
            }
            break;
        }
        case BrowseChange::Kind::identical: break;
        }
    }
}

} // namespace Sonavel_Transfer
