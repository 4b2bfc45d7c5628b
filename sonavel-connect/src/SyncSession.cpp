#include "SonavelConnect/SyncSession.hpp"

#include "SonavelConnect/SonavelConnectBridgeInfo.hpp"

namespace SonavelConnect {

#define SESSION_TYPES {{SyncSessionType::transferOnly, "transfer_only"}, {SyncSessionType::interactive, "interactive"}}
#define ITEM_TYPES {{SyncItemType::song, "song"}, {SyncItemType::playlist, "playlist"}, {SyncItemType::albumCollection, "collection"}}

std::string_view rawValue(SyncSessionType type) { return Foundation::rawValue<SyncSessionType>(type, SESSION_TYPES); }
std::string_view rawValue(SyncItemType type) { return Foundation::rawValue<SyncItemType>(type, ITEM_TYPES); }
std::optional<SyncSessionType> syncSessionTypeFromRawValue(std::string_view text) {
    return Foundation::fromRawValue<SyncSessionType>(text, SESSION_TYPES);
}
std::optional<SyncItemType> syncItemTypeFromRawValue(std::string_view text) {
    return Foundation::fromRawValue<SyncItemType>(text, ITEM_TYPES);
}

std::expected<SonavelConnectBridgeInfo, Foundation::DecodingError>
SonavelConnectBridgeInfo::decode(std::span<const std::uint8_t> bytes) {
    auto plist = Foundation::decodePropertyList(bytes);
    if (!plist) {
        Foundation::DecodingError e;
        e.kind = Foundation::DecodingError::Kind::dataCorrupted;
        e.debugDescription = "The given data was not a valid property list. (" + plist.error().message + ")";
        return std::unexpected(e);
    }
    return decode(*plist);
}

std::expected<SonavelConnectBridgeInfo, Foundation::DecodingError>
SonavelConnectBridgeInfo::decode(const Foundation::PropertyList& plist) {
    Foundation::DecodingError e;
    if (!plist.dictionary()) {
        e.kind = Foundation::DecodingError::Kind::typeMismatch;
        e.type = "Dictionary<String, Any>";
        e.debugDescription = "Expected to decode Dictionary<String, Any> but found something else instead.";
        return std::unexpected(e);
    }
    const auto* member = plist["socketPath"];
    if (!member) {
        e.kind = Foundation::DecodingError::Kind::keyNotFound;
        e.key = Foundation::CodingKey::key("socketPath");
        e.debugDescription = "No value associated with key socketPath (\"socketPath\").";
        return std::unexpected(e);
    }
    if (!member->string()) {
        e.kind = Foundation::DecodingError::Kind::typeMismatch;
        e.codingPath = {Foundation::CodingKey::key("socketPath")};
        e.type = "String";
        e.debugDescription = "Expected to decode String but found something else instead.";
        return std::unexpected(e);
    }
    SonavelConnectBridgeInfo info;
    info.socketPath_ = *member->string();
    return info;
}

Foundation::PropertyList SonavelConnectBridgeInfo::propertyList() const {
    return Foundation::PropertyList(Foundation::PropertyList::Dictionary{{"socketPath", socketPath_}});
}

} // namespace SonavelConnect

namespace Foundation {

using namespace SonavelConnect;

void JSONCoding<SyncSessionType>::encode(JSONEncodingNode& n, SyncSessionType v) { n.encodeString(rawValue(v)); }
SyncSessionType JSONCoding<SyncSessionType>::decode(const JSONDecodingNode& n) {
    return decodeRawValue<SyncSessionType>(n, "SyncSessionType", SESSION_TYPES);
}

void JSONCoding<SyncItemType>::encode(JSONEncodingNode& n, SyncItemType v) { n.encodeString(rawValue(v)); }
SyncItemType JSONCoding<SyncItemType>::decode(const JSONDecodingNode& n) {
    return decodeRawValue<SyncItemType>(n, "SyncItemType", ITEM_TYPES);
}

void JSONCoding<SyncItem>::encode(JSONEncodingNode& n, const SyncItem& v) {
    n.makeObject();
    n.encode("type", v.type);
    n.encode("identifier", v.identifier);
    n.encode("title", v.title);
    n.encode("subtitle", v.subtitle);
}
SyncItem JSONCoding<SyncItem>::decode(const JSONDecodingNode& n) {
    auto type = n.decode<SyncItemType>("type");
    auto identifier = n.decode<std::string>("identifier");
    auto title = n.decode<std::string>("title");
    auto subtitle = n.decode<std::string>("subtitle");
    return SyncItem{type, std::move(identifier), std::move(title), std::move(subtitle)};
}

void JSONCoding<SyncSession>::encode(JSONEncodingNode& n, const SyncSession& v) {
    n.makeObject();
    n.encode("identifier", v.identifier);
    n.encode("type", v.type);
}
SyncSession JSONCoding<SyncSession>::decode(const JSONDecodingNode& n) {
    auto identifier = n.decode<UUID>("identifier");
    auto type = n.decode<SyncSessionType>("type");
    return SyncSession{identifier, type};
}

void JSONCoding<SyncSessionDetails>::encode(JSONEncodingNode& n, const SyncSessionDetails& v) {
    n.makeObject();
    n.encode("identifier", v.identifier);
    n.encode("type", v.type);
    n.encode("items", v.items);
}
SyncSessionDetails JSONCoding<SyncSessionDetails>::decode(const JSONDecodingNode& n) {
    auto identifier = n.decode<UUID>("identifier");
    auto type = n.decode<SyncSessionType>("type");
    auto items = n.decode<std::vector<SyncItem>>("items");
    return SyncSessionDetails::decoded(identifier, type, std::move(items));
}

void JSONCoding<SyncSessionResponse>::encode(JSONEncodingNode& n, const SyncSessionResponse& v) {
    n.makeObject();
    n.encode("sessions", v.sessions);
}
SyncSessionResponse JSONCoding<SyncSessionResponse>::decode(const JSONDecodingNode& n) {
    return SyncSessionResponse{n.decode<std::vector<SyncSession>>("sessions")};
}

void JSONCoding<BeginSyncRequest>::encode(JSONEncodingNode& n, const BeginSyncRequest& v) {
    n.makeObject();
    n.encode("session_id", v.sessionId);
}
BeginSyncRequest JSONCoding<BeginSyncRequest>::decode(const JSONDecodingNode& n) {
    return BeginSyncRequest{n.decode<UUID>("session_id")};
}

void JSONCoding<BeginSyncResponse>::encode(JSONEncodingNode& n, const BeginSyncResponse& v) {
    n.makeObject();
    n.encode("session", v.session);
}
BeginSyncResponse JSONCoding<BeginSyncResponse>::decode(const JSONDecodingNode& n) {
    return BeginSyncResponse{n.decode<SyncSessionDetails>("session")};
}

void JSONCoding<CompleteSyncRequest>::encode(JSONEncodingNode& n, const CompleteSyncRequest& v) {
    n.makeObject();
    n.encode("session_id", v.sessionId);
    n.encode("is_user_cancelled", v.isUserCancelled);
}
CompleteSyncRequest JSONCoding<CompleteSyncRequest>::decode(const JSONDecodingNode& n) {
    auto id = n.decode<UUID>("session_id");
    auto cancelled = n.decode<bool>("is_user_cancelled");
    return CompleteSyncRequest{id, cancelled};
}

} // namespace Foundation
