/*
 * A phone's push token as a user and a device string: compared field by field, hashed as one value
 * for unordered containers, and read from or written to JSON under the keys "user" and "device".
 */
#pragma once
// A paired phone's token pair, received at pairing. The computer does not interpret it.

#include <cstddef>
#include <functional>
#include <string>

#include "Foundation/JSON.hpp"

namespace DeviceDiscovery {

struct PushToken {
    std::string user;
    std::string device;
    bool operator==(const PushToken&) const = default;
};

} // namespace DeviceDiscovery

template <>
struct std::hash<DeviceDiscovery::PushToken> {
    std::size_t operator()(const DeviceDiscovery::PushToken& t) const noexcept {
        const auto h = std::hash<std::string>{}(t.user);
        // Folds the device hash into the user hash together with shifted copies of it, so both
        // strings affect the result.
        return h ^ (std::hash<std::string>{}(t.device) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

template <>
struct Foundation::JSONRecord<DeviceDiscovery::PushToken> {
    using T = DeviceDiscovery::PushToken;
    static constexpr auto fields = std::tuple{
        field("user", &T::user),
        field("device", &T::device),
    };
};
