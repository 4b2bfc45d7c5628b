#include "picker/model/SelectDeviceViewModel.hpp"

#include <algorithm>

#include "SonavelConnect/TransferDevice.hpp"
#include "picker/model/ByteCount.hpp"
#include "picker/model/SelectDeviceDelegate.hpp"

namespace Sonavel_Transfer {

using SonavelConnect::ConnectionStatus;
using SonavelConnect::TransferDevice;

std::optional<SelectDeviceSection> selectDeviceSection(int rawValue) {
    switch (rawValue) {
    case 0: return SelectDeviceSection::usbDevices;
    case 1: return SelectDeviceSection::wifiDevices;
    default: return std::nullopt;
    }
}

std::string sectionTitle(SelectDeviceSection section) {
    return section == SelectDeviceSection::usbDevices ? "USB Devices" : "Wi-Fi Devices";
}

std::string DeviceIdentifier::description() const {
    return isUSB() ? "usb(" + std::to_string(deviceNumber()) + ")" : "wifi(" + wifiIdentifier() + ")";
}

bool isPhoneAppName(std::string_view appName) {
    return std::ranges::find(listedPhoneAppNames, appName) != listedPhoneAppNames.end();
}

void applyUSBSubtitle(DeviceCellState& cell, ConnectionStatus status, std::int64_t availableDiskSpace) {
    switch (status) {
    case ConnectionStatus::connecting: cell.subtitle = "Connecting..."; break;
    case ConnectionStatus::connected:
        cell.subtitle =
            availableDiskSpace < 0 ? "Connected" : "Connected (" + byteCountText(availableDiskSpace) + " available)";
        break;
    case ConnectionStatus::disconnected: cell.subtitle = "Open Sonavel on this device to connect"; break;
    }
}

void applyWiFiSubtitle(DeviceCellState& cell, ConnectionStatus status, std::int64_t availableDiskSpace) {
    if (status == ConnectionStatus::connected && availableDiskSpace >= 0) {
        cell.subtitle = byteCountText(availableDiskSpace) + " available";
        cell.subtitleHidden = false;
    } else {
        cell.subtitleHidden = true;
    }
}

std::shared_ptr<SelectDeviceViewModel> SelectDeviceViewModel::make(SelectDeviceSources sources) {
    return std::make_shared<SelectDeviceViewModel>(Passkey{}, std::move(sources));
}

SelectDeviceViewModel::SelectDeviceViewModel(Passkey, SelectDeviceSources sources) : sources_(std::move(sources)) {
    rows_ = {SelectDeviceRow{SelectDeviceSection::usbDevices, std::nullopt},
             SelectDeviceRow{SelectDeviceSection::wifiDevices, std::nullopt}};
}

SelectDeviceViewModel::~SelectDeviceViewModel() {
    // The cells' subscriptions go before the lists whose devices they watch.
    cells_.clear();
    cancelSavedAssign_.cancel();
    cancelConnectedAssign_.cancel();
    listenToken_.reset();
}

void SelectDeviceViewModel::viewDidLoad() { updateConfirmButton(); }

void SelectDeviceViewModel::viewWillAppear() {
    std::weak_ptr<SelectDeviceViewModel> weak = weak_from_this();

    // Wi-Fi: the phones that run the phone app, in the discovery's order. The current list
    // arrives during the subscription.
    cancelSavedAssign_ = sources_.wifiDevices.subscribe([weak](const SelectDeviceSources::DeviceList& devices) {
        auto self = weak.lock();
        if (!self) return;
        SelectDeviceSources::DeviceList phones;
        for (const auto& device : devices) {
            if (device && isPhoneAppName(device->appName())) phones.push_back(device);
        }
        self->setSavedDevices(std::move(phones));
    });
    if (sources_.startBrowser) sources_.startBrowser();

    // USB: received on the main queue, where each phone gets (or keeps) its device.
    cancelConnectedAssign_ =
        sources_.attachedDevices.receiveOnMain().subscribe([weak](const std::vector<USBMux::Device>& attached) {
            auto self = weak.lock();
            if (!self) return;
            self->setConnectedDevices(self->mapAttached(attached));
        });

    listenToken_.reset();
    if (sources_.startListener) {
        if (auto token = sources_.startListener()) listenToken_ = std::move(*token);
    }
}

void SelectDeviceViewModel::viewDidDisappear() {
    listenToken_.reset();
    cancelSavedAssign_.cancel();
    cancelConnectedAssign_.cancel();
    if (sources_.cancelBrowser) sources_.cancelBrowser();
}

std::vector<SelectDeviceViewModel::USBEntry>
SelectDeviceViewModel::mapAttached(const std::vector<USBMux::Device>& attached) const {
    std::vector<USBEntry> mapped;
    for (const auto& phone : attached) {
        // The same number twice in one list is the same phone: its one row stays where it was.
        const bool listedTwice =
            std::ranges::any_of(mapped, [&](const USBEntry& entry) { return entry.deviceNumber == phone.id; });
        if (listedTwice) continue;
        auto reused = std::ranges::find_if(connectedDevices_,
                                           [&](const USBEntry& entry) { return entry.deviceNumber == phone.id; });
        if (reused != connectedDevices_.end()) {
            mapped.push_back(*reused);
            continue;
        }
        auto device = sources_.makeUSBDevice ? sources_.makeUSBDevice(phone) : nullptr;
        if (device) mapped.push_back(USBEntry{phone.id, std::move(device)});
    }
    return mapped;
}

void SelectDeviceViewModel::setConnectedDevices(std::vector<USBEntry> devices) {
    connectedDevices_ = std::move(devices);
    applySnapshot();
}

void SelectDeviceViewModel::setSavedDevices(SelectDeviceSources::DeviceList devices) {
    // One row per identifier: a later device of a listed identifier replaces the earlier one.
    SelectDeviceSources::DeviceList unique;
    for (auto& device : devices) {
        auto same = std::ranges::find_if(
            unique, [&](const auto& listed) { return listed->identifier() == device->identifier(); });
        if (same != unique.end()) {
            *same = std::move(device);
        } else {
            unique.push_back(std::move(device));
        }
    }
    savedDevices_ = std::move(unique);
    applySnapshot();
}

std::optional<DeviceIdentifier> SelectDeviceViewModel::selectedIdentifier() const {
    if (!selectedRow_ || *selectedRow_ < 0 || *selectedRow_ >= static_cast<int>(rows_.size())) return std::nullopt;
    return rows_[static_cast<std::size_t>(*selectedRow_)].identifier;
}

void SelectDeviceViewModel::applySnapshot() {
    const auto selected = selectedIdentifier();

    std::vector<SelectDeviceRow> rows;
    rows.push_back({SelectDeviceSection::usbDevices, std::nullopt});
    for (const auto& entry : connectedDevices_) {
        rows.push_back({SelectDeviceSection::usbDevices, DeviceIdentifier::usb(entry.deviceNumber)});
    }
    rows.push_back({SelectDeviceSection::wifiDevices, std::nullopt});
    for (const auto& device : savedDevices_) {
        rows.push_back({SelectDeviceSection::wifiDevices, DeviceIdentifier::wifi(device->identifier())});
    }
    rows_ = std::move(rows);

    // Rows that went lose their cells; new rows (or a row whose device object changed) get one.
    for (auto it = cells_.begin(); it != cells_.end();) {
        const bool listed =
            std::ranges::any_of(rows_, [&](const SelectDeviceRow& row) { return row.identifier == it->first; });
        it = listed ? std::next(it) : cells_.erase(it);
    }
    for (const auto& row : rows_) {
        if (!row.identifier) continue;
        auto device = deviceFor(*row.identifier);
        auto cell = cells_.find(*row.identifier);
        if (cell == cells_.end() || cell->second.device.lock() != device) makeCell(*row.identifier, device);
    }

    // The selection follows its row; a row that went takes the selection with it.
    selectedRow_.reset();
    if (selected) {
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (rows_[i].identifier == selected) selectedRow_ = static_cast<int>(i);
        }
    }
    if (observer_.snapshotApplied) observer_.snapshotApplied();
    updateConfirmButton();
}

void SelectDeviceViewModel::makeCell(const DeviceIdentifier& identifier,
                                     const std::shared_ptr<TransferDevice>& device) {
    auto& cell = cells_[identifier];
    cell.subscriptions = Foundation::CancellableSet();
    cell.device = device;
    cell.state = DeviceCellState{};
    cell.state.buttonHidden = true; // the remove button belongs to the paired-device window
    cell.state.monospacedSubtitle = !identifier.isUSB();
    if (!device) return;

    std::weak_ptr<SelectDeviceViewModel> weak = weak_from_this();
    auto changed = [weak, identifier](const std::function<void(DeviceCellState&)>& change) {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->cells_.find(identifier);
        if (found == self->cells_.end()) return;
        change(found->second.state);
        if (self->observer_.cellChanged) self->observer_.cellChanged(identifier);
    };
    cell.subscriptions.insert(device->namePublisher().subscribe(
        [changed](const std::string& name) { changed([&](DeviceCellState& state) { state.title = name; }); }));
    const bool usb = identifier.isUSB();
    cell.subscriptions.insert(
        Foundation::combineLatest(device->statusPublisher(), device->availableDiskSpacePublisher())
            .subscribe([changed, usb](const std::pair<ConnectionStatus, std::int64_t>& latest) {
                changed([&](DeviceCellState& state) {
                    if (usb) {
                        applyUSBSubtitle(state, latest.first, latest.second);
                    } else {
                        applyWiFiSubtitle(state, latest.first, latest.second);
                    }
                });
            }));
}

std::shared_ptr<TransferDevice> SelectDeviceViewModel::deviceFor(const DeviceIdentifier& identifier) const {
    if (identifier.isUSB()) {
        auto found = std::ranges::find_if(
            connectedDevices_, [&](const USBEntry& entry) { return entry.deviceNumber == identifier.deviceNumber(); });
        return found == connectedDevices_.end() ? nullptr : found->device;
    }
    auto found = std::ranges::find_if(
        savedDevices_, [&](const auto& device) { return device->identifier() == identifier.wifiIdentifier(); });
    return found == savedDevices_.end() ? nullptr : *found;
}

const DeviceCellState* SelectDeviceViewModel::cell(const DeviceIdentifier& identifier) const {
    auto found = cells_.find(identifier);
    return found == cells_.end() ? nullptr : &found->second.state;
}

bool SelectDeviceViewModel::shouldSelectRow(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) && !rows_[static_cast<std::size_t>(row)].isHeader();
}

void SelectDeviceViewModel::selectionDidChange(std::optional<int> row) {
    selectedRow_ = row && shouldSelectRow(*row) ? row : std::nullopt;
    updateConfirmButton();
}

void SelectDeviceViewModel::updateConfirmButton() {
    bool enabled = false;
    if (auto identifier = selectedIdentifier()) {
        if (!identifier->isUSB()) {
            enabled = true;
        } else {
            auto device = deviceFor(*identifier);
            enabled = device && device->status() == ConnectionStatus::connected;
        }
    }
    confirmEnabled_ = enabled;
    if (observer_.confirmEnabledChanged) observer_.confirmEnabledChanged(enabled);
}

void SelectDeviceViewModel::handleDoubleClickSelection() {
    auto identifier = selectedIdentifier();
    if (!identifier) return;
    auto device = deviceFor(*identifier);
    if (!device) return;
    if (identifier->isUSB() && device->status() != ConnectionStatus::connected) return;
    if (auto delegate = delegate_.lock()) delegate->selectDeviceDidSelect(device);
}

void SelectDeviceViewModel::cancelDeviceSelection() {
    if (auto delegate = delegate_.lock()) delegate->selectDeviceDidCancel();
}

} // namespace Sonavel_Transfer
