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
#include "PeerConnectivity/NearbyServiceBrowser.hpp"

namespace PeerConnectivity::detail {

// One member of a message and its key.
template <class Message, class Member>
struct Field {
    std::string_view key;
    Member Message::*member;
};

template <class Message, class Member>
constexpr Field<Message, Member> field(std::string_view key, Member Message::*member) {
    return {key, member};
}

// An advertiser's answer on a browser's presence connection: who it is and what it offers.
struct AnnouncedPeer {
    std::string identity;
    std::string displayName;
    DiscoveryInfo discoveryInfo;

    static constexpr FrameKind kind = FrameKind::advertise;
    static constexpr auto fields() {
        return std::tuple{field("identity", &AnnouncedPeer::identity), field("displayName", &AnnouncedPeer::displayName),
                          field("discoveryInfo", &AnnouncedPeer::discoveryInfo)};
    }
};

// An invitation: who invites, and the context it gave (left out when none).
struct InvitePayload {
    std::string identity;
    std::string displayName;
    std::optional<Foundation::Data> context;

    static constexpr FrameKind kind = FrameKind::invite;
    static constexpr auto fields() {
        return std::tuple{field("identity", &InvitePayload::identity), field("displayName", &InvitePayload::displayName),
                          field("context", &InvitePayload::context)};
    }
};

template <class T>
concept ControlMessage = requires {
    { T::kind } -> std::convertible_to<FrameKind>;
    T::fields();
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
// one: a canonical identity and a display name of 1 to maximumDisplayNameBytes bytes.
template <ControlMessage T>
std::optional<T> decodeControl(const Frame& frame) {
    if (frame.kind != static_cast<std::uint8_t>(T::kind) || frame.payload.size() > maximumControlPayload) return std::nullopt;
    auto message = Foundation::JSONDecoder{}.decode<T>(frame.payload);
    if (!message) return std::nullopt;
    auto identity = canonicalIdentity(message->identity);
    if (!identity || message->displayName.empty() || message->displayName.size() > maximumDisplayNameBytes) {
        return std::nullopt;
    }
    message->identity = std::move(*identity);
    return std::move(*message);
}

// Optional members are left out when absent and may be missing or null when read.
template <class>
inline constexpr bool isOptionalMember = false;
template <class T>
inline constexpr bool isOptionalMember<std::optional<T>> = true;

} // namespace PeerConnectivity::detail

// The JSON form of every control message comes from its field table: members in table order,
// absent optionals left out.
template <PeerConnectivity::detail::ControlMessage T>
struct Foundation::JSONCoding<T> {
    static void encode(JSONEncodingNode& node, const T& value) {
        node.makeObject();
        std::apply([&](const auto&... f) { (encodeField(node, f.key, value.*(f.member)), ...); }, T::fields());
    }
    static T decode(const JSONDecodingNode& node) {
        T value{};
        std::apply([&](const auto&... f) { (decodeField(node, f.key, value.*(f.member)), ...); }, T::fields());
        return value;
    }

private:
    template <class M>
    static void encodeField(JSONEncodingNode& node, std::string_view key, const M& member) {
        if constexpr (PeerConnectivity::detail::isOptionalMember<M>) node.encodeIfPresent(key, member);
        else node.encode(key, member);
    }
    template <class M>
    static void decodeField(const JSONDecodingNode& node, std::string_view key, M& member) {
        if constexpr (PeerConnectivity::detail::isOptionalMember<M>) {
            member = node.decodeIfPresent<typename M::value_type>(key);
        } else {
            member = node.decode<M>(key);
        }
    }
};
