#include "picker/model/ManageDevicesViewModel.hpp"

#include <algorithm>

#include "Sonavel_Transfer/base/AppLog.hpp"

namespace Sonavel_Transfer {

std::shared_ptr<ManageDevicesViewModel> ManageDevicesViewModel::make(ManageDevicesOptions options) {
    return std::make_shared<ManageDevicesViewModel>(Passkey{}, std::move(options));
}

ManageDevicesViewModel::ManageDevicesViewModel(Passkey, ManageDevicesOptions options) : options_(std::move(options)) {
    if (!options_.storage) options_.storage = [] { return pairedDeviceStorage(); };
    if (!options_.makeAddDevice) {
        options_.makeAddDevice = [storage = options_.storage] {
            AddDeviceOptions sheet;
            sheet.storage = storage;
            return AddDeviceViewModel::make(std::move(sheet));
        };
    }
}

void ManageDevicesViewModel::viewWillAppear() {
    auto storage = options_.storage();
    if (!storage) {
        AppLog::ui().error("no paired-device store: " + storage.error().message);
        devicesAssignCancellation_.cancel();
    } else {
        std::weak_ptr<ManageDevicesViewModel> weak = weak_from_this();
        devicesAssignCancellation_ = (*storage)->devicesPublisher().receiveOnMain().subscribe(
            [weak](const std::vector<PairedDeviceStorage::Device>& devices) {
                if (auto self = weak.lock()) self->setDevices(devices);
            });
    }
    reloadData(false);
}

void ManageDevicesViewModel::setDevices(std::vector<PairedDeviceStorage::Device> devices) {
    devices_ = std::move(devices);
    reloadData(true);
}

void ManageDevicesViewModel::reloadData(bool animated) {
    if (auto effects = effects_.lock()) effects->reloadData(animated);
}

std::vector<Foundation::UUID> ManageDevicesViewModel::rowIdentifiers() const {
    std::vector<Foundation::UUID> rows;
    for (const auto& device : devices_) {
        // One row per phone, whatever the list holds.
        if (std::ranges::find(rows, device.identifier) == rows.end()) rows.push_back(device.identifier);
    }
    return rows;
}

DeviceCell ManageDevicesViewModel::makeCell(const Foundation::UUID& identifier) {
    DeviceCell cell;
    auto found = std::ranges::find_if(
        devices_, [&](const PairedDeviceStorage::Device& device) { return device.identifier == identifier; });
    cell.setDevice(found == devices_.end() ? std::nullopt : std::optional(*found));
    cell.state.subtitleHidden = true;
    std::weak_ptr<ManageDevicesViewModel> weak = weak_from_this();
    cell.removeDevice =
        [weak](const PairedDeviceStorage::Device& device) -> std::expected<void, PairedDeviceStorage::Error> {
        if (auto self = weak.lock()) return self->removeDevice(device);
        return {};
    };
    return cell;
}

std::expected<void, PairedDeviceStorage::Error>
ManageDevicesViewModel::removeDevice(const PairedDeviceStorage::Device& device) {
    auto storage = options_.storage();
    if (!storage) return std::unexpected(storage.error());
    auto removed = (*storage)->remove(device.identifier);
    if (!removed) AppLog::ui().error("could not remove a paired phone: " + removed.error().message);
    return removed;
}

void ManageDevicesViewModel::showAddDeviceSheet() {
    addDevice_ = options_.makeAddDevice();
    if (!addDevice_) return;
    addDevice_->setDelegate(weak_from_this());
    auto effects = effects_.lock();
    if (effects && effects->isInWindow()) effects->beginAddDeviceSheet(addDevice_);
}

void ManageDevicesViewModel::addDeviceSheetDidEnd() { addDevice_.reset(); }

void ManageDevicesViewModel::addDeviceWindowControllerDidAddDevice(AddDeviceViewModel& sheet) {
    reloadData(true);
    auto effects = effects_.lock();
    if (effects && effects->isInWindow()) effects->endAddDeviceSheet(sheet);
}

void ManageDevicesViewModel::addDeviceWindowControllerDidCancel(AddDeviceViewModel& sheet) {
    auto effects = effects_.lock();
    if (effects && effects->isInWindow()) effects->endAddDeviceSheet(sheet);
}

} // namespace Sonavel_Transfer
