/*
 * Holds the strip's texts and flags; each setter writes its fields and then calls sendChange.
 */
#include "transfer-window/model/DeviceConnectionStatusViewModel.hpp"

namespace Sonavel_Transfer {

DeviceConnectionStatusViewModel::DeviceConnectionStatusViewModel()
    : deviceLabel_(selectingDeviceLabel), statusLabel_(waitingForSelectionStatus) {}

void DeviceConnectionStatusViewModel::setDeviceLabel(std::string text) {
    deviceLabel_ = std::move(text);
    sendChange();
}

// Only connecting shows the spinner, only disconnected shows the warning, and connected shows
// neither.
void DeviceConnectionStatusViewModel::showConnecting() { setState(connectingStatus, true, false); }
void DeviceConnectionStatusViewModel::showConnected() { setState(connectedStatus, false, false); }
void DeviceConnectionStatusViewModel::showDisconnected() { setState(disconnectedStatus, false, true); }

void DeviceConnectionStatusViewModel::show(SonavelConnect::ConnectionStatus status) {
    switch (status) {
    case SonavelConnect::ConnectionStatus::connecting: showConnecting(); break;
    case SonavelConnect::ConnectionStatus::connected: showConnected(); break;
    case SonavelConnect::ConnectionStatus::disconnected: showDisconnected(); break;
    }
}

void DeviceConnectionStatusViewModel::animateStatusChange(const std::function<void()>& changes) {
    // An empty function is skipped.
    if (changes) changes();
}

void DeviceConnectionStatusViewModel::setState(std::string_view status, bool spinning, bool warning) {
    // All fields are written before sendChange, so anything it reaches reads the new state as a
    // whole.
    statusLabel_ = std::string(status);
    // A stopped spinner is not displayed.
    spinnerAnimating_ = spinning;
    spinnerHidden_ = !spinning;
    warningHidden_ = !warning;
    sendChange();
}

} // namespace Sonavel_Transfer
