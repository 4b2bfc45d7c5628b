/*
 * Turns browse changes into the published list of WiFiDevice objects. Change sets from the browser
 * are posted to the queue that was current at construction and applied there. Added results become
 * devices up to listLimit_, and extra results wait in a bounded waiting_ list. Removed results
 * drop their device and let waiting results fill the freed places. Changed results are handed on
 * to the matching device or waiting entry. foundDevices_ holds the list, and devices_ follows it
 * through a subscription.
 */
#include "Sonavel_Transfer/wifi/WiFiDeviceDiscovery.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

#include <algorithm>

#include "SonavelConnect/UpdatePublisher.hpp"
#include "SystemLog/SystemLog.hpp"

namespace Sonavel_Transfer {

std::shared_ptr<WiFiDeviceDiscovery> WiFiDeviceDiscovery::make(KeyProvider keyProvider, Options options) {
    auto made = std::make_shared<WiFiDeviceDiscovery>(Passkey{}, std::move(keyProvider), std::move(options));
    // The handlers capture only weak pointers, so they never keep the discovery alive.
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
    // The subscription is kept in c_, so it lasts as long as the discovery does.
    made->c_.insert(republisher->subscribe([weak](const DeviceList& list) {
        if (auto self = weak.lock()) self->devices_ = list;
    }));
    return made;
}

WiFiDeviceDiscovery::WiFiDeviceDiscovery(Passkey, KeyProvider keyProvider, Options options)
    : browser_(std::make_unique<BonjourBrowser>(options.type, options.domain)), keyProvider_(std::move(keyProvider)),
      resolver_(std::move(options.resolver)), mainQueue_(Foundation::MainQueue::current()),
      listLimit_(options.listLimit), waitingLimit_(options.waitingLimit) {}

bool WiFiDeviceDiscovery::list(DeviceList& list, const BrowseResult& result) {
    // A missing key provider is treated the same as a failed key lookup.
    auto keyPair = keyProvider_ ? keyProvider_()
                                : std::unexpected(Foundation::Error(Foundation::NSError(
                                      "Sonavel_Transfer.WiFiDeviceDiscovery", 1, "no key provider")));
    if (!keyPair) {
        AppLog::wifiDeviceDiscovery.error("cannot list " + describe(result.endpoint) +
                                          ": no key pair: " + keyPair.error().localizedDescription());
        // A result that gets no key pair is neither listed nor kept waiting.
        return false;
    }
    list.push_back(WiFiDevice::make(result, std::move(*keyPair), resolver_));
    return true;
}

void WiFiDeviceDiscovery::admitWaiting(DeviceList& devices) {
    std::size_t taken = 0;
    while (taken < waiting_.size() && devices.size() < listLimit_) list(devices, waiting_[taken++]);
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(taken));
    // Clearing leavingOut_ lets the next overflow be logged again.
    if (waiting_.empty()) leavingOut_ = false; // the episode is over
}

void WiFiDeviceDiscovery::applyBrowseChanges(const BrowseChanges& changes) {
    for (const auto& change : changes) {
        switch (change.kind) {
        case BrowseChange::Kind::added: {
            // The list is edited as a copy and assigned back, so each change publishes at most
            // once.
            auto devices = foundDevices_.value();
            // One phone, one device: a result equal to a listed one keeps that device.
            if (std::any_of(devices.begin(), devices.end(),
                            [&](const auto& device) { return device->browserResult() == change.result; })) {
                AppLog::wifiDeviceDiscovery.debug("already listed: " + describe(change.result.endpoint));
                break;
            }
            if (devices.size() >= listLimit_) {
                if (!leavingOut_) {
                    leavingOut_ = true;
                    AppLog::wifiDeviceDiscovery.error("more than " + std::to_string(listLimit_) +
                                                      " services announced: the services past them are left out");
                }
                // waiting_ is capped at waitingLimit_ and kept free of duplicates. A result beyond
                // the cap is dropped for good.
                if (waiting_.size() < waitingLimit_ &&
                    std::find(waiting_.begin(), waiting_.end(), change.result) == waiting_.end())
                    waiting_.push_back(change.result);
                break;
            }
            // If no key pair is available, nothing is published.
            if (!list(devices, change.result)) break;
            foundDevices_ = std::move(devices);
            break;
        }
        case BrowseChange::Kind::removed: {
            auto devices = foundDevices_.value();
            std::erase_if(devices, [&](const auto& device) { return device->browserResult() == change.result; });
            // The result is also removed from waiting_, in case it was never listed.
            std::erase(waiting_, change.result);
            admitWaiting(devices);
            // The list is published even when no device matched.
            foundDevices_ = std::move(devices);
            break;
        }
        case BrowseChange::Kind::changed: {
            // Without the old result there is nothing to match against.
            if (!change.oldResult) break;
            for (const auto& device : foundDevices_.value()) {
                // The device is updated in place, and the list itself is not republished.
                if (device->browserResult() == *change.oldResult) device->setBrowserResult(change.result);
            }
            for (auto& waiting : waiting_) {
                if (waiting == *change.oldResult) waiting = change.result;
            }
            break;
        }
        // An identical change needs no action.
        case BrowseChange::Kind::identical: break;
        }
    }
}

} // namespace Sonavel_Transfer
