#pragma once
// The connection status strip at the top of a transfer window: the phone's name, a one-word
// connection state, a spinner while connecting and a warning sign while disconnected.
//
// It observes nothing by itself: the window controller writes the device label and calls one
// of the three state operations whenever the connection state changes. Main thread only.

#include <functional>
#include <string>
#include <string_view>

#include "SonavelConnect/ConnectionStatus.hpp"
#include "common/model/ChangePublisher.hpp"

namespace Sonavel_Transfer {

inline constexpr std::string_view selectingDeviceLabel = "Selecting Device";
inline constexpr std::string_view waitingForSelectionStatus = "Waiting for selection...";
inline constexpr std::string_view connectingStatus = "Connecting...";
inline constexpr std::string_view connectedStatus = "Connected";
inline constexpr std::string_view disconnectedStatus = "Disconnected";

class DeviceConnectionStatusViewModel : public ChangePublisher {
public:
    // Starts in the waiting state: "Selecting Device", "Waiting for selection...", no spinner,
    // no warning.
    DeviceConnectionStatusViewModel();
    DeviceConnectionStatusViewModel(const DeviceConnectionStatusViewModel&) = delete;
    DeviceConnectionStatusViewModel& operator=(const DeviceConnectionStatusViewModel&) = delete;

    // ---- Written by the window ----
    void setDeviceLabel(std::string text);
    void showConnecting();
    void showConnected();
    void showDisconnected();
    // The one of the three above that fits `status`.
    void show(SonavelConnect::ConnectionStatus status);
    // Runs `changes`. The state change is not animated here (no spring animation on Linux);
    // kept so that the window's order of steps stays as it is.
    void animateStatusChange(const std::function<void()>& changes);

    // ---- What the strip shows ----
    const std::string& deviceLabel() const { return deviceLabel_; }
    const std::string& statusLabel() const { return statusLabel_; }
    bool isStatusLabelHidden() const { return false; }
    bool isSpinnerAnimating() const { return spinnerAnimating_; }
    bool isSpinnerHidden() const { return spinnerHidden_; }
    bool isWarningHidden() const { return warningHidden_; }

private:
    void setState(std::string_view status, bool spinning, bool warning);

    std::string deviceLabel_;
    std::string statusLabel_;
    bool spinnerAnimating_ = false;
    bool spinnerHidden_ = true;
    bool warningHidden_ = true;
};

} // namespace Sonavel_Transfer
