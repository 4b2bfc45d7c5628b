#pragma once
// The transport of a USB client: a Unix stream socket to the USB multiplexing daemon, and a
// preparation step that sends Connect for one phone and port and waits for the daemon's
// Result. The bytes the daemon relayed past its reply go to the Noise layer first.

#include <cstdint>
#include <string>

#include "SonavelConnect/ConnectTransport.hpp"

namespace Sonavel_Transfer {

class USBMuxTransport : public SonavelConnect::ConnectTransport {
public:
    USBMuxTransport(std::string socketPath, std::uint32_t deviceId, std::uint16_t port)
        : socketPath_(std::move(socketPath)), deviceId_(deviceId), port_(port) {}

    SonavelConnect::asio::awaitable<std::expected<SonavelConnect::TransportSocket, Foundation::Error>>
    connect(SonavelConnect::asio::any_io_executor executor) override;

    // Fails with USBMux::DeviceConnectionError: usbError when the daemon refuses the Connect,
    // internalError when the connection ends (or the idle guard closes it) before the Result.
    SonavelConnect::asio::awaitable<std::expected<Foundation::Data, Foundation::Error>>
    prepare(SonavelConnect::IdleGuardedStream& stream) override;

    const std::string& socketPath() const { return socketPath_; }
    std::uint32_t deviceId() const { return deviceId_; }
    std::uint16_t port() const { return port_; }

private:
    std::string socketPath_;
    std::uint32_t deviceId_;
    std::uint16_t port_;
};

} // namespace Sonavel_Transfer
