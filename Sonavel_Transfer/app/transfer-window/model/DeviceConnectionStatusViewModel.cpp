#include "transfer-window/model/DeviceConnectionStatusViewModel.hpp"

#include <vector>

namespace Sonavel_Transfer {

DeviceConnectionStatusViewModel::DeviceConnectionStatusViewModel()
    : deviceLabel_(selectingDeviceLabel), statusLabel_(waitingForSelectionStatus),
      observers_(std::make_shared<std::map<int, std::function<void()>>>()) {}

void DeviceConnectionStatusViewModel::setDeviceLabel(std::string text) {
    deviceLabel_ = std::move(text);
    changed();
}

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
    if (changes) changes();
}

void DeviceConnectionStatusViewModel::setState(std::string_view status, bool spinning, bool warning) {
    statusLabel_ = std::string(status);
    // A stopped spinner is not displayed.
    spinnerAnimating_ = spinning;
    spinnerHidden_ = !spinning;
    warningHidden_ = !warning;
    changed();
}

Foundation::Cancellable DeviceConnectionStatusViewModel::observe(std::function<void()> changed) {
    const int key = nextObserver_++;
    observers_->emplace(key, std::move(changed));
    std::weak_ptr<std::map<int, std::function<void()>>> weak = observers_;
    return Foundation::Cancellable([weak, key] {
        if (auto observers = weak.lock()) observers->erase(key);
    });
}

void DeviceConnectionStatusViewModel::changed() {
    // A copy: an observer may cancel itself or others while being told.
    std::vector<std::function<void()>> current;
    for (const auto& [key, observer] : *observers_) current.push_back(observer);
    for (const auto& observer : current) {
        if (observer) observer();
    }
}

} // namespace Sonavel_Transfer
