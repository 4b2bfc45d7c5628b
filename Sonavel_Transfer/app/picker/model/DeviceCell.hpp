#pragma once
// One phone's row, as the device picker and the paired-device window show it: a title, a
// subtitle that may be hidden, and a remove button that only the paired-device window shows.
//
// In the paired-device window the row is given a remembered phone and shows its name; its
// button hands that phone to the removal the window supplies. A failed removal is dropped:
// the row stays as it is, and the list follows the store anyway.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "Sonavel_Transfer/store/PairedDeviceStorage.hpp"

namespace Sonavel_Transfer {

// What a row shows.
struct DeviceCellState {
    std::string title;
    std::string subtitle;
    bool subtitleHidden = false;
    // Wi-Fi rows show their free space in digits of one width, so figures do not jitter.
    bool monospacedSubtitle = false;
    bool buttonHidden = false;

    bool operator==(const DeviceCellState&) const = default;
};

class DeviceCell {
public:
    using RemoveDevice =
        std::function<std::expected<void, PairedDeviceStorage::Error>(const PairedDeviceStorage::Device&)>;

    // Shows the phone's name; none leaves the title as it was.
    void setDevice(std::optional<PairedDeviceStorage::Device> device);
    const std::optional<PairedDeviceStorage::Device>& device() const { return device_; }

    // The remove button's action: hands the shown phone to removeDevice; a failure, or a row
    // without a phone, changes nothing.
    void handleRemoveDevice();

    RemoveDevice removeDevice =
        [](const PairedDeviceStorage::Device&) -> std::expected<void, PairedDeviceStorage::Error> { return {}; };
    DeviceCellState state;

private:
    std::optional<PairedDeviceStorage::Device> device_;
};

} // namespace Sonavel_Transfer
