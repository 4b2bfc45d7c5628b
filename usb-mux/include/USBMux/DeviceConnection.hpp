#pragma once
// The Asio side of the Connect exchange: the preparation step of a USB connection.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "Foundation/Data.hpp"
#include "USBMux/DeviceConnectionError.hpp"
#include "USBMux/USBMuxDeviceConnectionHandler.hpp"

// GCC 12 mistakes the deallocation of Asio coroutine frames for a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace USBMux {

// Opens a Unix stream socket to the daemon. The error is the socket's, as the system reports it.
boost::asio::awaitable<std::expected<void, boost::system::error_code>>
asyncOpenDaemonSocket(boost::asio::local::stream_protocol::socket& socket,
                      std::string socketPath = std::string(defaultSocketPath));

// Sends Connect(deviceId, port) on a fresh daemon connection and waits for the daemon's Result.
// On Result 0 the stream is a tunnel to the phone's port, and the bytes read past the reply
// (possibly none) are returned: they are the phone's first bytes and go to the next layer.
// On failure a stream that has close() is closed; the error says why (usbError for the
// daemon's refusal, internalError otherwise). Cancel by closing the stream (the idle guard).
template <class AsyncStream>
boost::asio::awaitable<std::expected<Foundation::Data, DeviceConnectionError>>
asyncConnectToDevice(AsyncStream& stream, std::uint32_t deviceId, std::uint16_t port = defaultDevicePort) {
    namespace asio = boost::asio;
    const auto closeStream = [&stream] {
        if constexpr (requires(boost::system::error_code & ec) { stream.close(ec); }) {
            boost::system::error_code ignored;
            stream.close(ignored);
        }
    };
    USBMuxDeviceConnectionHandler handler(deviceId, port);
    // A failed read or write is reported; the daemon's hang-up (end of stream) and our own
    // close (operation_aborted, or bad_descriptor on a socket already closed) are not.
    const auto reportTransportError = [&handler](const boost::system::error_code& ec) {
        if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
        handler.errorCaught(ec.message());
    };
    auto request = handler.connectRequest();
    if (!request) {
        closeStream();
        co_return std::unexpected(request.error());
    }
    auto [writeError, written] =
        co_await asio::async_write(stream, asio::buffer(*request), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (writeError) {
        reportTransportError(writeError);
        closeStream();
        co_return std::unexpected(USBMuxDeviceConnectionHandler::connectionClosed());
    }
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
        auto [readError, n] =
            co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
            if (auto outcome = handler.receive(std::span<const std::uint8_t>(buffer.data(), n))) {
                if (!*outcome) {
                    // The daemon's refusal is an answer; a stream that cannot be framed is an error.
                    if (const auto* internal = outcome->error().internal())
                        handler.errorCaught(internal->nsError().localizedDescription());
                    closeStream();
                }
                co_return std::move(*outcome);
            }
        }
        if (readError) {
            reportTransportError(readError);
            closeStream();
            co_return std::unexpected(USBMuxDeviceConnectionHandler::connectionClosed());
        }
    }
}

} // namespace USBMux

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
