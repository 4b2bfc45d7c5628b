/*
 * Keeps the paired-device window's rows in step with the paired-device store and drives the
 * add-device sheet. viewWillAppear subscribes to the store's list on the main queue, and each list
 * goes through setDevices into reloadData. reloadData collapses duplicate identifiers, diffs the
 * row identifiers against those last sent, and sends the row changes before the general change
 * notice. Removal goes straight to the store, and the list then changes through the store's
 * publisher. The add-device sheet is made on demand and becomes this object's delegate; it is
 * begun and ended through the weakly held effects only while the list sits in a window.
 */
#include "picker/model/ManageDevicesViewModel.hpp"

#include <string_view>

#include "Sonavel_Transfer/base/AppLog.hpp"

namespace Sonavel_Transfer {

std::shared_ptr<ManageDevicesViewModel> ManageDevicesViewModel::make(ManageDevicesOptions options) {
    // Passkey can only be built inside the class, so this is the one way in, and it always yields
    // a shared_ptr, which the weak_from_this calls in the callbacks rely on.
    return std::make_shared<ManageDevicesViewModel>(Passkey{}, std::move(options));
}

ManageDevicesViewModel::ManageDevicesViewModel(Passkey, ManageDevicesOptions options) : options_(std::move(options)) {
    if (!options_.storage) options_.storage = [] { return pairedDeviceStorage(); };
    if (!options_.makeAddDevice) {
        // Runs after the storage default above, so the default sheet captures the same provider as
        // the list and stores into the store the list follows.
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
        AppLog::ui.error("no paired-device store: " + storage.error().message);
        // With no store, any earlier subscription is dropped; devices_ keeps the last list
        // received, and the rows are still resent below.
        devicesAssignCancellation_.cancel();
    } else {
        // A weak capture, because this object owns the subscription that holds the callback.
        std::weak_ptr<ManageDevicesViewModel> weak = weak_from_this();
        devicesAssignCancellation_ = (*storage)->devicesPublisher().receiveOnMain().subscribe(
            [weak](const std::vector<PairedDeviceStorage::Device>& devices) {
                if (auto self = weak.lock()) self->setDevices(devices);
            });
    }
    // Shows devices_ as it stands without animation; lists from the subscription then come through
    // setDevices and may animate.
    reloadData(false);
}

void ManageDevicesViewModel::setDevices(std::vector<PairedDeviceStorage::Device> devices) {
    devices_ = std::move(devices);
    reloadData(true);
}

void ManageDevicesViewModel::reloadData(bool animatingDifferences) {
    // One row per phone, whatever the list holds: the first entry of an identifier is its row.
    std::vector<Foundation::UUID> rows;
    std::unordered_map<Foundation::UUID, PairedDeviceStorage::Device> shown;
    rows.reserve(devices_.size());
    shown.reserve(devices_.size());
    for (const auto& device : devices_) {
        // A duplicate identifier fails to emplace, so the first record keeps the row: identifiers
        // A, B, A give rows [A, B], and the row for A shows the first A.
        if (shown.emplace(device.identifier, device).second) rows.push_back(device.identifier);
    }

    PairedDeviceRowChanges update;
    update.animatingDifferences = animatingDifferences;
    appendListChanges<Foundation::UUID>(update.changes, rows_, rows);
    // Rows that stay but show another phone record (a new name).
    std::vector<int> changed;
    // Only rows present before and now are checked; i is already the row number in the new list,
    // which appendUpdates expects.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto before = rowDevices_.find(rows[i]);
        if (before != rowDevices_.end() && !(before->second == shown.at(rows[i])))
            changed.push_back(static_cast<int>(i));
    }
    appendUpdates(update.changes, std::move(changed));

    // The state is stored before sending, so a subscriber that reads rowIdentifiers() or device()
    // sees the new rows. A batch is sent even when it is empty.
    rows_ = std::move(rows);
    rowDevices_ = std::move(shown);
    rowChanges_.send(update);
    sendChange();
}

const PairedDeviceStorage::Device* ManageDevicesViewModel::device(const Foundation::UUID& identifier) const {
    auto found = rowDevices_.find(identifier);
    return found == rowDevices_.end() ? nullptr : &found->second;
}

DeviceCell ManageDevicesViewModel::makeCell(const Foundation::UUID& identifier) {
    DeviceCell cell;
    const auto* listed = device(identifier);
    // An identifier no longer listed gives a cell with no device.
    cell.setDevice(listed ? std::optional(*listed) : std::nullopt);
    cell.setSubtitleHidden(true);
    std::weak_ptr<ManageDevicesViewModel> weak = weak_from_this();
    cell.setRemoveDevice(
        [weak](const PairedDeviceStorage::Device& device) -> std::expected<void, PairedDeviceStorage::Error> {
            if (auto self = weak.lock()) return self->removeDevice(device);
            // Once the model is gone, removal reports success without touching the store.
            return {};
        });
    return cell;
}

std::expected<void, PairedDeviceStorage::Error>
ManageDevicesViewModel::removeDevice(const PairedDeviceStorage::Device& device) {
    auto storage = options_.storage();
    // A failure to reach the store is returned without being logged here, unlike a failed removal.
    if (!storage) return std::unexpected(storage.error());
    auto removed = (*storage)->remove(device.identifier);
    if (!removed) AppLog::ui.error("could not remove a paired phone: " + removed.error().message);
    return removed;
}

bool ManageDevicesViewModel::isInWindow() const {
    auto effects = effects_.lock();
    return effects && effects->windowPresence() == WindowPresence::inWindow;
}

void ManageDevicesViewModel::showAddDeviceSheet() {
    // Replaces any earlier sheet. The change is announced before beginning it, so observers
    // already see addDeviceWindowController(). A null sheet shows nothing.
    addDevice_ = options_.makeAddDevice();
    sendChange();
    if (!addDevice_) return;
    addDevice_->setDelegate(weak_from_this());
    // Outside a window the sheet is kept but not begun.
    if (!isInWindow()) return;
    if (auto effects = effects_.lock()) effects->beginAddDeviceSheet(addDevice_);
}

void ManageDevicesViewModel::addDeviceSheetDidEnd() {
    addDevice_.reset();
    sendChange();
}

void ManageDevicesViewModel::addDeviceWindowControllerDidAddDevice(AddDeviceViewModel& sheet) {
    // Resends the rows from devices_ as they stand, then ends the sheet; addDevice_ stays until
    // the window calls addDeviceSheetDidEnd().
    reloadData(true);
    if (!isInWindow()) return;
    if (auto effects = effects_.lock()) effects->endAddDeviceSheet(sheet);
}

void ManageDevicesViewModel::addDeviceWindowControllerDidCancel(AddDeviceViewModel& sheet) {
    if (!isInWindow()) return;
    if (auto effects = effects_.lock()) effects->endAddDeviceSheet(sheet);
}

} // namespace Sonavel_Transfer
