/*
 * Runs the client side of one Connect exchange with the usbmux daemon. connectRequest encodes a
 * Connect for deviceId_ and port_ under the current tag. receive then feeds each read into
 * decoder_ until the daemon's Result arrives. A zero Result yields whatever bytes were already
 * buffered behind it, and a nonzero one becomes a usb error. connectionClosed and errorCaught
 * report the stream ending or failing, and toNSError flattens a DeviceConnectionError into an
 * NSError that carries the inner error's domain, code and description under NSUnderlyingError.
 */
#include "USBMux/USBMuxDeviceConnectionHandler.hpp"

#include <string>

#include "USBMuxLog.hpp"

namespace USBMux {

Foundation::NSError connectionClosedError() { return Foundation::NSError(errorDomain, connectionClosedCode); }

Foundation::NSError toNSError(const DeviceConnectionError& error) {
    // The inner error is the internal one when present, otherwise the usb one. The outer code then
    // tells them apart: 0 for internal, 1 for usb.
    const Foundation::NSError underlying = error.internal() ? error.internal()->nsError() : toNSError(*error.usb());
    Foundation::NSError e("USBMux.DeviceConnectionError", error.isInternalError() ? 0 : 1);
    e.userInfo["NSUnderlyingError"] = Foundation::AnyValue::Map{
        {"domain", underlying.domain},
        {"code", underlying.code},
        {"description", underlying.localizedDescription()},
    };
    return e;
}

std::expected<Foundation::Data, DeviceConnectionError> USBMuxDeviceConnectionHandler::connectRequest() {
    Log::deviceConnectionHandler.notice("\"channel active\"");
    auto packet = encodeRequest(ConnectRequest{deviceId_, port_}, tag_);
    // The tag advances only after a successful encode, so a failed encode leaves tag_ as it was.
    if (!packet) return std::unexpected(DeviceConnectionError::internalError(packet.error()));
    ++tag_;
    return std::move(*packet);
}

std::optional<std::expected<Foundation::Data, DeviceConnectionError>>
USBMuxDeviceConnectionHandler::receive(std::span<const std::uint8_t> bytes) {
    decoder_.feed(bytes);
    for (;;) {
        auto packet = decoder_.next();
        // A decoder failure, such as an unframeable header, ends the exchange as an internal
        // error, even if earlier packets were fine.
        if (!packet) return std::unexpected(DeviceConnectionError::internalError(packet.error()));
        // An empty result means the buffered bytes do not yet hold a whole packet, so nullopt asks
        // the caller for another read.
        if (!*packet) return std::nullopt;
        // Packets without a property-list root and messages that fail to parse are skipped, and
        // the loop goes on to the next packet in the buffer.
        if (!(*packet)->root) continue;
        const auto message = parseMessage(*(*packet)->root);
        if (!message) continue;
        const auto* result = std::get_if<ResultMessage>(&*message);
        if (!result) continue; // attach and detach news is not for this connection
        if (result->number != 0)
            return std::unexpected(DeviceConnectionError::usbError(Error::fromResult(result->number)));
        // What follows the reply already belongs to the phone.
        return decoder_.takeBufferedBytes();
    }
}

void USBMuxDeviceConnectionHandler::errorCaught(std::string_view description) const {
    std::string line = "error: ";
    line += description;
    Log::deviceConnectionHandler.error(line);
}

DeviceConnectionError USBMuxDeviceConnectionHandler::connectionClosed() {
    return DeviceConnectionError::internalError(connectionClosedError());
}

} // namespace USBMux
