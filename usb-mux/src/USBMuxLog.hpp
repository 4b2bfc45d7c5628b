#pragma once
// The usbmux client's loggers: one subsystem, a category for the listener and one for the
// connection handler.

#include <string_view>

#include "SystemLog/SystemLog.hpp"

namespace USBMux::Log {

inline constexpr std::string_view subsystem = "co.quillstream.USBMux";

inline constexpr SystemLog::Logger deviceListener{subsystem, "DeviceListener"};
inline constexpr SystemLog::Logger deviceConnectionHandler{subsystem, "USBMuxDeviceConnectionHandler"};

} // namespace USBMux::Log
