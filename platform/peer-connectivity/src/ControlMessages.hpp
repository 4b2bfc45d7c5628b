#pragma once
// The control messages that browsers and advertisers exchange, each described once: its frame
// kind and a table of its members with their JSON keys, in wire order. Encoding and decoding
// both walk that table, so the two cannot drift apart.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "FrameCodec.hpp"
#include "Foundation/Data.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/Text.hpp"
#include "PeerConnectivity/NearbyServiceBrowser.hpp"

namespace PeerConnectivity::detail {

// An advertiser's answer on a browser's presence connection: who it is and what it offers.
struct AnnouncedPeer {
    std::string identity;
    std::string displayName;
    DiscoveryInfo discoveryInfo;

    static constexpr FrameKind kind = FrameKind::advertise;
};

// An invitation: who invites, and the context it gave (left out when none).
struct InvitePayload {
    std::string identity;
    std::string displayName;
    std::optional<Foundation::Data> context;

    static constexpr FrameKind kind = FrameKind::invite;
};

template <class T>
concept ControlMessage = requires {
    { T::kind } -> std::convertible_to<FrameKind>;
    requires Foundation::JSONTableRecord<T>;
};

// Limits on what a peer may announce.
inline constexpr std::size_t maximumControlPayload = 64 * 1024;
inline constexpr std::size_t maximumDisplayNameBytes = 255;

// The canonical (upper-case) form of a peer identity, when it is one.
std::optional<std::string> canonicalIdentity(std::string_view text);

template <ControlMessage T>
Foundation::Data encodeControl(const T& message) {
    return Foundation::JSONEncoder{}.encode(message).value_or(Foundation::Data{});
}

// The message in a frame, when the frame is of the message's kind and carries a well-formed
// one: a canonical identity and a display name of 1 to maximumDisplayNameBytes bytes. The name
// goes on as Foundation::sanitizedName() leaves it, like every name from the network: one line
// without control characters or bidirectional overrides, whatever reads it later (the paired-
// device store, the list of paired phones, a log line describing the peer). A name that is
// nothing but such characters is refused like an empty one.
template <ControlMessage T>
std::optional<T> decodeControl(const Frame& frame) {
    if (frame.kind != static_cast<std::uint8_t>(T::kind) || frame.payload.size() > maximumControlPayload)
        return std::nullopt;
    auto message = Foundation::JSONDecoder{}.decode<T>(frame.payload);
    if (!message) return std::nullopt;
    auto identity = canonicalIdentity(message->identity);
    if (!identity || message->displayName.empty() || message->displayName.size() > maximumDisplayNameBytes) {
        return std::nullopt;
    }
    message->displayName = Foundation::sanitizedName(message->displayName);
    if (message->displayName.empty()) return std::nullopt;
    message->identity = std::move(*identity);
    return std::move(*message);
}

} // namespace PeerConnectivity::detail

// The JSON form of every control message comes from its field table: members in table order,
// absent optionals left out.
template <>
struct Foundation::JSONRecord<PeerConnectivity::detail::AnnouncedPeer> {
    using M = PeerConnectivity::detail::AnnouncedPeer;
    static constexpr auto fields = std::tuple{field("identity", &M::identity), field("displayName", &M::displayName),
                                              field("discoveryInfo", &M::discoveryInfo)};
};

template <>
struct Foundation::JSONRecord<PeerConnectivity::detail::InvitePayload> {
    using M = PeerConnectivity::detail::InvitePayload;
    static constexpr auto fields = std::tuple{field("identity", &M::identity), field("displayName", &M::displayName),
                                              field("context", &M::context)};
};
