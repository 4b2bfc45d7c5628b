#pragma once
// The answer of "/v0/info": who the peer is and which files it accepts.

#include <cstdint>
#include <set>
#include <string>

#include "Foundation/JSON.hpp"

namespace SonavelConnectModels {

struct DeviceInfo {
    std::string name;                                // "device_name"
    std::string appName;                             // "app_name"
    std::int64_t appVersion = 0;                     // "app_version"
    std::set<std::string> supportedMimetypes;        // "supported_mimetypes"
    std::set<std::string> supportedFileExtensions;   // "supported_extensions"
    std::int64_t availableDiskSpace = -1;            // "available_disk_space"; -1 when the peer gave none
};

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONCoding<SonavelConnectModels::DeviceInfo> {
    static void encode(JSONEncodingNode& n, const SonavelConnectModels::DeviceInfo& v);
    static SonavelConnectModels::DeviceInfo decode(const JSONDecodingNode& n);
};
