#include "picker/model/DiscoveryViewModel.hpp"

#include "DeviceDiscovery/DeviceDiscovery.hpp"

namespace Sonavel_Transfer {

std::string discoveryText(std::size_t connectedDevices) {
    if (connectedDevices == 0) return "Searching for devices...";
    return "Found " + std::to_string(connectedDevices) + (connectedDevices == 1 ? " device..." : " devices...");
}

DiscoveryViewModel::DiscoveryViewModel(const std::shared_ptr<DeviceDiscovery::DeviceDiscovery>& discovery) {
    if (!discovery) return;
    // The list arrives as the argument: the property still holds the old one while it publishes.
    subscription_ = discovery->devices.subscribe([this](const auto& devices) {
        count_ = devices.size();
        text_ = discoveryText(count_);
        if (onChange) onChange();
    });
}

} // namespace Sonavel_Transfer
