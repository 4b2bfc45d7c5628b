#pragma once
// A phone attached by USB, as a transfer target: a TransferDevice whose client reaches the
// phone app's port 12418 through the USB multiplexing daemon. Every phone attached by USB is
// named "USB Device" until it reports its own name; its identifier is "USBDevice_" followed by
// the daemon's device number. It cannot be reconnected (canReconnect stays false).
//
// Made, read and released on the main queue, like every TransferDevice.

#include <cstdint>
#include <memory>
#include <string>

#include "Noise/KeyPair.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "USBMux/Protocol.hpp"

namespace Sonavel_Transfer {

class USBDevice : public SonavelConnect::TransferDevice {
    // Only make() builds a device: it also starts the device's polling.
    class Passkey {
        explicit Passkey() = default;
        friend class USBDevice;
    };

public:
    static constexpr std::uint16_t phoneAppPort = USBMux::defaultDevicePort; // 12418
    static constexpr const char* defaultName = "USB Device";

    // The device of one listed phone, polling "/v0/info" through its own client from now on.
    // `socketPath`: where the daemon listens.
    static std::shared_ptr<USBDevice> make(USBMux::Device device, Noise::KeyPair keyPair,
                                           std::string socketPath = std::string(USBMux::defaultSocketPath));

    // "USBDevice_" + the device number in decimal.
    static std::string identifierFor(std::uint32_t deviceId);

    // The phone as the device listener reported it; only its id is used.
    const USBMux::Device& device() const { return device_; }

    USBDevice(Passkey, USBMux::Device device, Noise::KeyPair keyPair, std::string socketPath);

private:
    USBMux::Device device_;
};

} // namespace Sonavel_Transfer
