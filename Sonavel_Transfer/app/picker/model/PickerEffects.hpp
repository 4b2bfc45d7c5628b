#pragma once
// What the picker area's view models need of their windows and cannot do themselves. Each
// window gives its view model its own: the paired-device window shows and ends the add-device
// sheet on itself; the add-device sheet only says whether it is shown.

#include <memory>

namespace Sonavel_Transfer {

class AddDeviceViewModel;

// Whether a view lies in a shown window.
enum class WindowPresence { inWindow, notInWindow };

class PickerEffects {
public:
    virtual ~PickerEffects() = default;

    // The paired-device list: in a window (a sheet needs one). The add-device sheet's content:
    // shown as a sheet on its owner's window (its owner can end it).
    virtual WindowPresence windowPresence() const = 0;

    // Show the add-device sheet on the paired-device window; when it has ended, whatever its
    // outcome, the window reports that with ManageDevicesViewModel::addDeviceSheetDidEnd().
    // Windows that open no sheet do nothing.
    virtual void beginAddDeviceSheet(const std::shared_ptr<AddDeviceViewModel>& /*sheet*/) {}
    // End the sheet shown for `sheet`.
    virtual void endAddDeviceSheet(AddDeviceViewModel& /*sheet*/) {}
};

} // namespace Sonavel_Transfer
