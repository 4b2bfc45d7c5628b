#pragma once
// The paired-device window: the phones this computer has paired with, as the paired-device
// store publishes them, each row with a remove button (no confirmation asked), and an add
// button that opens the add-device sheet. The list follows the store live: a phone stored by
// the sheet or removed from a row shows at once.
//
// At most one add-device sheet exists at a time, kept from the add button until the sheet has
// ended (the window reports that with addDeviceSheetDidEnd()).
//
// Main queue only.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/UUID.hpp"
#include "Sonavel_Transfer/store/PairedDeviceStorage.hpp"
#include "picker/model/AddDeviceViewModel.hpp"
#include "picker/model/DeviceCell.hpp"

namespace Sonavel_Transfer {

// What leaves the view model: implemented by the window, faked in tests.
class ManageDevicesEffects {
public:
    virtual ~ManageDevicesEffects() = default;
    // Whether the list is in a shown window (a sheet needs one).
    virtual bool isInWindow() const = 0;
    // Rebuild the rows from devices(), animating the differences or not.
    virtual void reloadData(bool animatingDifferences) = 0;
    // Show the add-device sheet on the window; when it has ended, call addDeviceSheetDidEnd().
    virtual void beginAddDeviceSheet(const std::shared_ptr<AddDeviceViewModel>& sheet) = 0;
    // End the sheet shown for `sheet`.
    virtual void endAddDeviceSheet(AddDeviceViewModel& sheet) = 0;
};

struct ManageDevicesOptions {
    // The process's store unless given.
    PairedDeviceStorageProvider storage;
    // Makes each add-device sheet; AddDeviceViewModel::make() with the same store unless given.
    std::function<std::shared_ptr<AddDeviceViewModel>()> makeAddDevice;
};

class ManageDevicesViewModel : public AddDeviceWindowDelegate,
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

    void setEffects(std::weak_ptr<ManageDevicesEffects> effects) { effects_ = std::move(effects); }

    // Follows the store from now on (replacing an earlier subscription), then reloads without
    // animation. The subscription outlasts the window's hiding.
    void viewWillAppear();

    // The listed phones, in the store's order; each new list reloads with animation.
    const std::vector<PairedDeviceStorage::Device>& devices() const { return devices_; }
    // The rows' identities, in order.
    std::vector<Foundation::UUID> rowIdentifiers() const;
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
    void reloadData(bool animated);

    ManageDevicesOptions options_;
    std::weak_ptr<ManageDevicesEffects> effects_;
    std::vector<PairedDeviceStorage::Device> devices_;
    Foundation::Cancellable devicesAssignCancellation_;
    std::shared_ptr<AddDeviceViewModel> addDevice_;
};

} // namespace Sonavel_Transfer
