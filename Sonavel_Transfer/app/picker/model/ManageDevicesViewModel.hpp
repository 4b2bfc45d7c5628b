#pragma once
// The paired-device window: the phones this computer has paired with, as the paired-device
// store publishes them, each row with a remove button (no confirmation asked), and an add
// button that opens the add-device sheet. The list follows the store live: a phone stored by
// the sheet or removed from a row shows at once.
//
// The rows change in place: each list is handed to the view as row-level changes (rows
// inserted, removed, or showing a new name), worked out by the phones' identifiers in time
// linear in the list. When the window appears the list is shown as it is, without animation;
// every later list may animate.
//
// At most one add-device sheet exists at a time, kept from the add button until the sheet has
// ended (the window reports that with addDeviceSheetDidEnd()).
//
// Main queue only.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/PassthroughSubject.hpp"
#include "Foundation/UUID.hpp"
#include "Sonavel_Transfer/store/PairedDeviceStorage.hpp"
#include "common/model/ChangePublisher.hpp"
#include "picker/model/AddDeviceViewModel.hpp"
#include "picker/model/DeviceCell.hpp"
#include "picker/model/PickerEffects.hpp"
#include "picker/model/RowChanges.hpp"

namespace Sonavel_Transfer {

// One update of the paired-device list: the row-level changes, and whether the view may animate
// them (false when the window has just appeared).
struct PairedDeviceRowChanges {
    bool animatingDifferences = false;
    RowChangeBatch<Foundation::UUID> changes;
};

struct ManageDevicesOptions {
    // The process's store unless given.
    PairedDeviceStorageProvider storage;
    // Makes each add-device sheet; AddDeviceViewModel::make() with the same store unless given.
    std::function<std::shared_ptr<AddDeviceViewModel>()> makeAddDevice;
};

class ManageDevicesViewModel : public ChangePublisher,
                               public AddDeviceWindowDelegate,
                               public std::enable_shared_from_this<ManageDevicesViewModel> {
    class Passkey {
        explicit Passkey() = default;
        friend class ManageDevicesViewModel;
    };

public:
    // The table's one column.
    static constexpr const char* columnIdentifier =
        "co.quillstream.sonavel-transfer-macos.manage-devices.default-table-column";
    static constexpr double rowHeight = 44.0;

    static std::shared_ptr<ManageDevicesViewModel> make(ManageDevicesOptions options = {});
    ManageDevicesViewModel(Passkey, ManageDevicesOptions options);

    void setEffects(std::weak_ptr<PickerEffects> effects) { effects_ = std::move(effects); }

    // Follows the store from now on (replacing an earlier subscription), then shows the list
    // without animation. The subscription outlasts the window's hiding.
    void viewWillAppear();

    // The listed phones, in the store's order.
    const std::vector<PairedDeviceStorage::Device>& devices() const { return devices_; }
    // The rows' identities, in order: one row per phone.
    const std::vector<Foundation::UUID>& rowIdentifiers() const { return rows_; }
    // The phone of a row; null when none is listed under that identifier.
    const PairedDeviceStorage::Device* device(const Foundation::UUID& identifier) const;
    // Each update of rowIdentifiers() and of what the rows show, sent before sendChange().
    Foundation::AnyPublisher<PairedDeviceRowChanges, Foundation::Never> rowChanges() const {
        return rowChanges_.publisher();
    }
    // The row of a phone: its name, no subtitle, a remove button that removes it from the store.
    DeviceCell makeCell(const Foundation::UUID& identifier);
    std::expected<void, PairedDeviceStorage::Error> removeDevice(const PairedDeviceStorage::Device& device);

    // The add button.
    void handleAddDeviceButton() { showAddDeviceSheet(); }
    void showAddDeviceSheet();
    // The sheet has ended, whatever its outcome.
    void addDeviceSheetDidEnd();
    const std::shared_ptr<AddDeviceViewModel>& addDeviceWindowController() const { return addDevice_; }

    void addDeviceWindowControllerDidAddDevice(AddDeviceViewModel& sheet) override;
    void addDeviceWindowControllerDidCancel(AddDeviceViewModel& sheet) override;

private:
    void setDevices(std::vector<PairedDeviceStorage::Device> devices);
    // Brings the rows up to devices() and tells the view.
    void reloadData(bool animatingDifferences);
    bool isInWindow() const;

    ManageDevicesOptions options_;
    std::weak_ptr<PickerEffects> effects_;
    std::vector<PairedDeviceStorage::Device> devices_;
    // The rows as the view was last told, and the phone each showed.
    std::vector<Foundation::UUID> rows_;
    std::unordered_map<Foundation::UUID, PairedDeviceStorage::Device> rowDevices_;
    Foundation::PassthroughSubject<PairedDeviceRowChanges> rowChanges_;
    Foundation::Cancellable devicesAssignCancellation_;
    std::shared_ptr<AddDeviceViewModel> addDevice_;
};

} // namespace Sonavel_Transfer
