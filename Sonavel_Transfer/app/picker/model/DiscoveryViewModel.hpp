#pragma once
// The body of the add-device sheet while it looks for phones: a spinner that turns as long as
// the sheet is open, and one line that counts the phones the pairing search has connected
// (phones only seen, not connected, do not count).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Foundation/Cancellable.hpp"

namespace DeviceDiscovery {
class DeviceDiscovery;
} // namespace DeviceDiscovery

namespace Sonavel_Transfer {

// "Searching for devices..." for 0, "Found 1 device..." for 1, "Found N devices..." above.
std::string discoveryText(std::size_t connectedDevices);

class DiscoveryViewModel {
public:
    // Follows the session's list from now on; main queue only.
    explicit DiscoveryViewModel(const std::shared_ptr<DeviceDiscovery::DeviceDiscovery>& discovery);
    DiscoveryViewModel(const DiscoveryViewModel&) = delete;
    DiscoveryViewModel& operator=(const DiscoveryViewModel&) = delete;

    const std::string& text() const { return text_; }
    std::size_t count() const { return count_; }
    // Called after each publication of the session's list.
    std::function<void()> onChange;

private:
    std::size_t count_ = 0;
    std::string text_ = discoveryText(0);
    Foundation::Cancellable subscription_;
};

} // namespace Sonavel_Transfer
