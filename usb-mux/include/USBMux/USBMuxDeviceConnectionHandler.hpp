#pragma once
// The Connect exchange that turns a fresh daemon connection into a byte tunnel to one TCP port
// on one phone, without I/O: it gives the bytes to write and takes the bytes read. The Asio
// driver is asyncConnectToDevice (USBMux/DeviceConnection.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "Foundation/Data.hpp"
#include "USBMux/DeviceConnectionError.hpp"
#include "USBMux/Protocol.hpp"

namespace USBMux {

class USBMuxDeviceConnectionHandler {
public:
    USBMuxDeviceConnectionHandler(std::uint32_t deviceId, std::uint16_t port,
                                  std::size_t maxPacketSize = defaultMaxPacketSize)
        : deviceId_(deviceId), port_(port), decoder_(maxPacketSize) {}

    std::uint32_t deviceId() const { return deviceId_; }
    std::uint16_t port() const { return port_; }

    // The Connect packet to send first (the tag counter starts at 1), or internalError carrying
    // the encoding error; the caller then closes the connection.
    std::expected<Foundation::Data, DeviceConnectionError> connectRequest();

    // Takes bytes read from the daemon. Nothing while the Result has not arrived; on Result 0 the
    // bytes that followed the reply (the phone's first bytes, to hand to the next layer); on any
    // other Result usbError; on a stream that cannot be framed internalError carrying the
    // PacketError. After a failure the caller closes the connection. Other replies are skipped.
    std::optional<std::expected<Foundation::Data, DeviceConnectionError>> receive(std::span<const std::uint8_t> bytes);

    // Reports an error that ends the exchange (the socket's, or a daemon stream that cannot be
    // framed) as its "error: " line in the log. A plain hang-up or our own close is no error.
    void errorCaught(std::string_view description) const;

    // The outcome when the connection ends (closed by the daemon, an I/O error or a time-out)
    // before the Result: internalError carrying ("co.quillstream.usb-mux", -1123).
    static DeviceConnectionError connectionClosed();

private:
    std::uint32_t deviceId_;
    std::uint16_t port_;
    std::uint32_t tag_ = 1;
    PacketDecoder decoder_;
};

} // namespace USBMux
