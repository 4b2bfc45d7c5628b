#pragma once
// The three pairing messages and the envelope that carries each of them. Each message is one
// compact JSON document sent as one peer-to-peer data message: an envelope of the message type's
// raw value, the body and the version 0, keyed as MessageContainer's field table says.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "DeviceDiscovery/PushToken.hpp"
#include "Foundation/Data.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/UUID.hpp"

namespace DeviceDiscovery {

enum class MessageType { pairingRequest, pairingResponse, pairingComplete };

inline std::string_view rawValue(MessageType t) {
    switch (t) {
    case MessageType::pairingRequest: return "co.quillstream.device-discovery.pairing-request";
    case MessageType::pairingResponse: return "co.quillstream.device-discovery.pairing-response";
    case MessageType::pairingComplete: return "co.quillstream.device-discovery.pairing-complete";
    }
    return {};
}
// Letter case counts.
inline std::optional<MessageType> messageTypeFromRawValue(std::string_view raw) {
    for (auto t : {MessageType::pairingRequest, MessageType::pairingResponse, MessageType::pairingComplete}) {
        if (rawValue(t) == raw) return t;
    }
    return std::nullopt;
}

// A message body: JSON-coded, naming its own message type.
template <class T>
concept Message = requires {
    { T::messageType } -> std::convertible_to<MessageType>;
    { T::typeName } -> std::convertible_to<std::string_view>;
}
&&requires(Foundation::JSONEncodingNode& e, const Foundation::JSONDecodingNode& d, const T& v) {
    Foundation::JSONCoding<T>::encode(e, v);
    { Foundation::JSONCoding<T>::decode(d) } -> std::same_as<T>;
};

// Sent by the computer once the phone has joined the session.
struct PairingRequest_V0 {
    static constexpr MessageType messageType = MessageType::pairingRequest;
    static constexpr std::string_view typeName = "PairingRequest_V0";
    Foundation::UUID deviceIdentifier; // the computer's pairing identity
    bool operator==(const PairingRequest_V0&) const = default;
};

// Sent by the phone app.
struct PairingResponse_V0 {
    static constexpr MessageType messageType = MessageType::pairingResponse;
    static constexpr std::string_view typeName = "PairingResponse_V0";
    Foundation::UUID deviceIdentifier; // the phone's identifier
    PushToken pushToken;
    std::string ackValue; // returned unchanged in the acknowledgement
    bool operator==(const PairingResponse_V0&) const = default;
};

// Sent by the computer after a response.
struct PairingCompleteAck_V0 {
    static constexpr MessageType messageType = MessageType::pairingComplete;
    static constexpr std::string_view typeName = "PairingCompleteAck_V0";
    std::string ackValue;
    Foundation::UUID deviceIdentifier; // the computer's pairing identity
    bool operator==(const PairingCompleteAck_V0&) const = default;
};

template <Message T>
struct MessageContainer {
    MessageType type;
    std::int64_t version;
    T message;

    // A container for sending: the body's type, version 0.
    static MessageContainer make(T body) { return {T::messageType, 0, std::move(body)}; }
    bool operator==(const MessageContainer&) const = default;
};

// Received pairing messages are tiny; anything larger is refused before it is parsed.
inline constexpr std::size_t maximumPairingMessageSize = 16 * 1024;

// Encodes a container for the body (version 0).
template <Message T>
std::expected<Foundation::Data, Foundation::EncodingError> encodeMessage(T body) {
    return Foundation::JSONEncoder{}.encode(MessageContainer<T>::make(std::move(body)));
}

// Decodes data that must hold a container of T; data over maximumPairingMessageSize fails
// as corrupted without being parsed.
template <Message T>
std::expected<MessageContainer<T>, Foundation::DecodingError> decodeMessage(const Foundation::Data& data) {
    if (data.size() > maximumPairingMessageSize) {
        return std::unexpected(Foundation::DecodingError{Foundation::DecodingError::Kind::dataCorrupted,
                                                         {},
                                                         "The message of " + std::to_string(data.size()) +
                                                             " bytes exceeds the limit of " +
                                                             std::to_string(maximumPairingMessageSize) + " bytes.",
                                                         {},
                                                         std::nullopt});
    }
    return Foundation::JSONDecoder{}.decode<MessageContainer<T>>(data);
}

} // namespace DeviceDiscovery

template <>
struct Foundation::JSONCoding<DeviceDiscovery::MessageType> {
    static void encode(JSONEncodingNode& n, DeviceDiscovery::MessageType v) {
        n.encodeString(DeviceDiscovery::rawValue(v));
    }
    static DeviceDiscovery::MessageType decode(const JSONDecodingNode& n) {
        auto raw = n.decodeString();
        if (auto t = DeviceDiscovery::messageTypeFromRawValue(raw)) return *t;
        n.failDataCorrupted("Cannot initialize MessageType from invalid String value " + raw);
    }
};

template <>
struct Foundation::JSONRecord<DeviceDiscovery::PairingRequest_V0> {
    using T = DeviceDiscovery::PairingRequest_V0;
    static constexpr auto fields = std::tuple{
        field("deviceIdentifier", &T::deviceIdentifier),
    };
};

template <>
struct Foundation::JSONRecord<DeviceDiscovery::PairingResponse_V0> {
    using T = DeviceDiscovery::PairingResponse_V0;
    static constexpr auto fields = std::tuple{
        field("deviceIdentifier", &T::deviceIdentifier),
        field("pushToken", &T::pushToken),
        field("ackValue", &T::ackValue),
    };
};

template <>
struct Foundation::JSONRecord<DeviceDiscovery::PairingCompleteAck_V0> {
    using T = DeviceDiscovery::PairingCompleteAck_V0;
    static constexpr auto fields = std::tuple{
        field("ackValue", &T::ackValue),
        field("deviceIdentifier", &T::deviceIdentifier),
    };
};

template <DeviceDiscovery::Message M>
struct Foundation::JSONRecord<DeviceDiscovery::MessageContainer<M>> {
    using T = DeviceDiscovery::MessageContainer<M>;
    static constexpr auto fields = std::tuple{
        field("type", &T::type),
        field("message", &T::message),
        field("version", &T::version),
    };

    // The type is checked first: neither the version nor the body is read for another message
    // type, and the version is read before the body.
    static T decode(const JSONDecodingNode& n) {
        const auto type = decodeField<T, 0>(n);
        if (type != M::messageType) {
            auto path = n.codingPath();
            path.push_back(CodingKey::key(fieldKey<T, 1>()));
            throw DecodingFailure{DecodingError{DecodingError::Kind::typeMismatch, std::move(path), "Type mismatch",
                                                std::string(M::typeName), std::nullopt}};
        }
        const auto version = decodeField<T, 2>(n);
        return {type, version, decodeField<T, 1>(n)};
    }
};
