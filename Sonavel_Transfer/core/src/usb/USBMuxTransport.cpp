#include "Sonavel_Transfer/usb/USBMuxTransport.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include "SonavelConnect/RequestError.hpp"
#include "USBMux/DeviceConnection.hpp"

// GCC 12 mistakes the deallocation of Asio coroutine frames for a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace Sonavel_Transfer {

namespace asio = boost::asio;

asio::awaitable<std::expected<SonavelConnect::TransportSocket, Foundation::Error>>
USBMuxTransport::connect(asio::any_io_executor executor) {
    asio::local::stream_protocol::socket socket(executor);
    // No connect time-out of our own: a Unix socket connects or fails at once, and a daemon
    // that accepts and then says nothing is caught by the request's idle guard.
    auto opened = co_await USBMux::asyncOpenDaemonSocket(socket, socketPath_);
    if (!opened) co_return std::unexpected(Foundation::Error(SonavelConnect::SystemError(opened.error())));
    co_return SonavelConnect::TransportSocket(std::move(socket));
}

asio::awaitable<std::expected<Foundation::Data, Foundation::Error>>
USBMuxTransport::prepare(SonavelConnect::IdleGuardedStream& stream) {
    auto tunnel = co_await USBMux::asyncConnectToDevice(stream, deviceId_, port_);
    if (!tunnel) co_return std::unexpected(Foundation::Error(std::move(tunnel.error())));
    co_return std::move(*tunnel);
}

} // namespace Sonavel_Transfer
