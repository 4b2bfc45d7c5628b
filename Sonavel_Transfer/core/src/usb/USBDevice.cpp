/*
 * Makes the transfer device for a phone reached through the USB multiplexer daemon. Its client
 * tunnels to the phone app's port, and make() starts the device once it is built.
 */
#include "Sonavel_Transfer/usb/USBDevice.hpp"

#include "Sonavel_Transfer/usb/USBDeviceClient.hpp"

namespace Sonavel_Transfer {

std::shared_ptr<USBDevice> USBDevice::make(USBMux::Device device, Noise::KeyPair keyPair, std::string socketPath) {
    auto made = std::make_shared<USBDevice>(Passkey{}, std::move(device), std::move(keyPair), std::move(socketPath));
    made->start();
    return made;
}

// Device id 7 gives "USBDevice_7".
std::string USBDevice::identifierFor(std::uint32_t deviceId) { return "USBDevice_" + std::to_string(deviceId); }

USBDevice::USBDevice(Passkey, USBMux::Device device, Noise::KeyPair keyPair, std::string socketPath)
    : TransferDevice(
          std::make_shared<USBDeviceClient>(device.id, phoneAppPort, std::move(keyPair), std::move(socketPath)),
          defaultName, identifierFor(device.id)),
      device_(std::move(device)) {}

} // namespace Sonavel_Transfer
