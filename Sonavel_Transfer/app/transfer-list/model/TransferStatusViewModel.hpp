#pragma once
// The status line under the transfer list: one sentence that says what to do next or how far
// the transfers have come. It observes nothing: its owner sets the three values and then calls
// updateStatus(), which reads the device's name at that moment.
//
// Main thread only.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "SonavelConnect/ConnectionStatus.hpp"
#include "Sonavel_Transfer/store/DeviceState.hpp"
#include "common/model/ChangePublisher.hpp"

namespace Sonavel_Transfer {

// The sentence for a window without a device (deviceName nullopt) or with the named one.
std::string transferStatusText(const std::optional<std::string>& deviceName,
                               SonavelConnect::ConnectionStatus connectionState, std::pair<int, int> progress);

class TransferStatusViewModel : public ChangePublisher {
public:
    // The three values the sentence is made of; each takes effect at the next updateStatus().
    void setDeviceState(DeviceState state) { deviceState_ = std::move(state); }
    const DeviceState& deviceState() const { return deviceState_; }
    void setConnectionState(SonavelConnect::ConnectionStatus state) { connectionState_ = state; }
    SonavelConnect::ConnectionStatus connectionState() const { return connectionState_; }
    void setProgress(std::pair<int, int> completedAndTotal) { progress_ = completedAndTotal; }
    std::pair<int, int> progress() const { return progress_; }

    // Before the line's view exists this changes nothing; the view calls viewDidLoad() when it
    // is made, which shows the sentence of the fields as they are then.
    void updateStatus();
    void viewDidLoad();
    bool isViewLoaded() const { return viewLoaded_; }

    // The sentence shown; empty until the view has loaded.
    const std::string& statusText() const { return statusText_; }

private:
    DeviceState deviceState_ = DeviceState::noDevice();
    SonavelConnect::ConnectionStatus connectionState_ = SonavelConnect::ConnectionStatus::disconnected;
    std::pair<int, int> progress_{0, 0}; // (completed, total)
    bool viewLoaded_ = false;
    std::string statusText_;
};

} // namespace Sonavel_Transfer
