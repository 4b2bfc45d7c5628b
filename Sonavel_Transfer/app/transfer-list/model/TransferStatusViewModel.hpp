#pragma once
// The status line under the transfer list: one sentence that says what to do next or how far
// the transfers have come. It observes nothing: its owner sets the three fields and then calls
// updateStatus(), which reads the device's name at that moment.
//
// Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "SonavelConnect/ConnectionStatus.hpp"
#include "Sonavel_Transfer/store/DeviceState.hpp"

namespace Sonavel_Transfer {

// The sentence for a window without a device (deviceName nullopt) or with the named one.
std::string transferStatusText(const std::optional<std::string>& deviceName,
                               SonavelConnect::ConnectionStatus connectionState, std::pair<int, int> progress);

class TransferStatusViewModel {
public:
    DeviceState deviceState = DeviceState::noDevice();
    SonavelConnect::ConnectionStatus connectionState = SonavelConnect::ConnectionStatus::disconnected;
    std::pair<int, int> progress{0, 0}; // (completed, total)

    // Before the line's view exists this changes nothing; the view calls viewDidLoad() when it
    // is made, which shows the sentence of the fields as they are then.
    void updateStatus();
    void viewDidLoad();
    bool isViewLoaded() const { return viewLoaded_; }

    // The sentence shown; empty until the view has loaded.
    const std::string& statusText() const { return statusText_; }
    // Called after every update of the sentence.
    void setObserver(std::function<void()> changed) { observer_ = std::move(changed); }

private:
    bool viewLoaded_ = false;
    std::string statusText_;
    std::function<void()> observer_;
};

} // namespace Sonavel_Transfer
