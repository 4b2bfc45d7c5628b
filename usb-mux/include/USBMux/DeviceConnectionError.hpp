#pragma once
// How opening a tunnel to a phone through the daemon can fail.

#include <cstdint>
#include <variant>

#include "Foundation/Error.hpp"
#include "Foundation/NSError.hpp"
#include "USBMux/Protocol.hpp"

namespace USBMux {

// The domain and code of "the daemon connection closed before the tunnel was ready".
inline constexpr const char* errorDomain = "co.quillstream.usb-mux";
inline constexpr std::int64_t connectionClosedCode = -1123;
Foundation::NSError connectionClosedError();

class DeviceConnectionError {
public:
    // A failure other than the daemon's answer, carrying the underlying error.
    static DeviceConnectionError internalError(Foundation::Error underlying) {
        return DeviceConnectionError(std::move(underlying));
    }
    // The daemon answered the Connect with a non-zero Result.
    static DeviceConnectionError usbError(Error error) { return DeviceConnectionError(error); }

    bool isInternalError() const { return std::holds_alternative<Foundation::Error>(value_); }
    const Foundation::Error* internal() const { return std::get_if<Foundation::Error>(&value_); }
    const Error* usb() const { return std::get_if<Error>(&value_); }

private:
    explicit DeviceConnectionError(Foundation::Error e) : value_(std::move(e)) {}
    explicit DeviceConnectionError(Error e) : value_(e) {}
    std::variant<Foundation::Error, Error> value_;
};
Foundation::NSError toNSError(const DeviceConnectionError& error);

} // namespace USBMux
