/*
 * Builds the status sentence from an optional device name, a connection state and a (completed,
 * total) pair, and stores it only once the view has loaded. updateStatus() reads the name from the
 * current manager's device at call time, then publishes a change.
 */
#include "transfer-list/model/TransferStatusViewModel.hpp"

#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"

namespace Sonavel_Transfer {

std::string transferStatusText(const std::optional<std::string>& deviceName,
                               SonavelConnect::ConnectionStatus connectionState, std::pair<int, int> progress) {
    using SonavelConnect::ConnectionStatus;
    if (!deviceName) return "Connect a device to begin sending files.";
    const auto [completed, total] = progress;
    switch (connectionState) {
    case ConnectionStatus::connecting: return "Connecting...";
    case ConnectionStatus::connected:
        if (total == 0) return "Waiting for files...";
        // For progress (3, 5) while connected, this reads "Imported 3 of 5".
        return "Imported " + std::to_string(completed) + " of " + std::to_string(total);
    case ConnectionStatus::disconnected:
        if (total == 0) return "Reconnect " + *deviceName + " to start sending files.";
        return "Reconnect " + *deviceName + " to continue sending files.";
    }
    // Reached only for a value outside the three handled states, and gives an empty sentence.
    return {};
}

void TransferStatusViewModel::updateStatus() {
    if (!viewLoaded_) return;
    std::optional<std::string> name;
    // Without a manager the name stays nullopt, so the connect-a-device sentence is shown.
    if (const auto& manager = deviceState_.manager()) name = manager->device()->name();
    statusText_ = transferStatusText(name, connectionState_, progress_);
    sendChange();
}

void TransferStatusViewModel::viewDidLoad() {
    viewLoaded_ = true;
    updateStatus();
}

} // namespace Sonavel_Transfer
