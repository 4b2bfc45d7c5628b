#include "Sonavel_Transfer/usb/USBDeviceClient.hpp"

#include "SonavelConnect/ConnectTransport.hpp"
#include "Sonavel_Transfer/usb/USBMuxTransport.hpp"

namespace Sonavel_Transfer {

USBDeviceClient::USBDeviceClient(std::uint32_t deviceId, std::uint16_t port, Noise::KeyPair keyPair,
                                 std::string socketPath)
    : ConnectClient(std::make_shared<USBMuxTransport>(socketPath, deviceId, port), std::move(keyPair),
                    // The process's shared loops: an attached phone costs no thread of its own.
                    nullptr),
      deviceId_(deviceId), port_(port), socketPath_(std::move(socketPath)) {}

} // namespace Sonavel_Transfer
