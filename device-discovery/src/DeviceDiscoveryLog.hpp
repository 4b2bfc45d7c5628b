#pragma once
// Device discovery's logger: its console lines (peers found and lost, session states, refused
// pairing messages) go to the system log at the default level.

#include "SystemLog/SystemLog.hpp"

namespace DeviceDiscovery::Log {

inline constexpr SystemLog::Logger deviceDiscovery{"co.quillstream.DeviceDiscovery", "DeviceDiscovery"};

} // namespace DeviceDiscovery::Log
