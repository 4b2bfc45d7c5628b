#include "picker/model/DeviceCell.hpp"

namespace Sonavel_Transfer {

void DeviceCell::setDevice(std::optional<PairedDeviceStorage::Device> device) {
    device_ = std::move(device);
    if (device_) state.title = device_->name;
}

void DeviceCell::handleRemoveDevice() {
    if (!device_ || !removeDevice) return;
    const auto device = *device_; // the removal may reassign this row
    (void)removeDevice(device);
}

} // namespace Sonavel_Transfer
