#pragma once
// The client of a phone attached by USB. Every request opens its own connection to the USB
// multiplexing daemon's socket, asks the daemon to connect it to the phone app's port, and on
// the daemon's Result 0 runs Noise and HTTP/1.1 through the same socket. A refused Connect
// fails that request with USBMux::DeviceConnectionError (usbError) as the connection error's
// cause, before any Noise byte is written.
//
// Made with std::make_shared. The client runs its connections on the process's shared
// event-loop group (Foundation::EventLoopGroup::shared()), so no phone costs a thread.

#include <cstdint>
#include <string>

#include "Noise/KeyPair.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "USBMux/Protocol.hpp"

namespace Sonavel_Transfer {

class USBDeviceClient : public SonavelConnect::ConnectClient {
public:
    // `deviceId`: the daemon's number of the phone; `port`: the phone app's TCP port in host
    // order; `socketPath`: where the daemon listens.
    USBDeviceClient(std::uint32_t deviceId, std::uint16_t port, Noise::KeyPair keyPair,
                    std::string socketPath = std::string(USBMux::defaultSocketPath));

    std::uint32_t deviceId() const { return deviceId_; }
    std::uint16_t port() const { return port_; }
    const std::string& socketPath() const { return socketPath_; }

private:
    std::uint32_t deviceId_;
    std::uint16_t port_;
    std::string socketPath_;
};

} // namespace Sonavel_Transfer
