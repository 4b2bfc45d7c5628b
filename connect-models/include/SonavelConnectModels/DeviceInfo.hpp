#pragma once
// The answer of "/v0/info": who the peer is and which files it accepts.

#include <cstdint>
#include <set>
#include <string>

#include "Foundation/JSON.hpp"

namespace SonavelConnectModels {

struct DeviceInfo {
    std::string name;
    std::string appName;
    std::int64_t appVersion = 0;
    std::set<std::string> supportedMimetypes;
    std::set<std::string> supportedFileExtensions;
    std::int64_t availableDiskSpace = -1; // -1 when the peer gave none
};

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONRecord<SonavelConnectModels::DeviceInfo> {
    using T = SonavelConnectModels::DeviceInfo;
    static constexpr auto fields = std::tuple{
        field("device_name", &T::name),
        field("app_name", &T::appName),
        field("app_version", &T::appVersion),
        field("supported_mimetypes", &T::supportedMimetypes),
        field("supported_extensions", &T::supportedFileExtensions),
        field("available_disk_space", &T::availableDiskSpace).whenAbsent(-1),
    };
};
