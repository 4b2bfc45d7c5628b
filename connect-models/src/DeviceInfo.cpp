/*
 * Encodes and decodes the device description as a JSON object with snake-case keys; decode reads
 * each key with the type encode writes, and only the disk space may be absent.
 */
#include "SonavelConnectModels/DeviceInfo.hpp"

using namespace SonavelConnectModels;
using Foundation::JSONDecodingNode;
using Foundation::JSONEncodingNode;

void Foundation::JSONCoding<DeviceInfo>::encode(JSONEncodingNode& n, const DeviceInfo& v) {
    n.makeObject();
    n.encode("device_name", v.name);
    n.encode("app_name", v.appName);
    n.encode("app_version", v.appVersion);
    n.encode("supported_mimetypes", v.supportedMimetypes);
    n.encode("supported_extensions", v.supportedFileExtensions);
    n.encode("available_disk_space", v.availableDiskSpace);
}

DeviceInfo Foundation::JSONCoding<DeviceInfo>::decode(const JSONDecodingNode& n) {
    DeviceInfo v;
    v.name = n.decode<std::string>("device_name");
    v.appName = n.decode<std::string>("app_name");
    v.appVersion = n.decode<std::int64_t>("app_version");
    // Because these are sets, repeated mimetypes or extensions collapse into one entry.
    v.supportedMimetypes = n.decode<std::set<std::string>>("supported_mimetypes");
    v.supportedFileExtensions = n.decode<std::set<std::string>>("supported_extensions");
    // A missing disk-space figure becomes -1, so callers see -1 rather than an empty optional.
    v.availableDiskSpace = n.decodeIfPresent<std::int64_t>("available_disk_space").value_or(-1);
    return v;
}
