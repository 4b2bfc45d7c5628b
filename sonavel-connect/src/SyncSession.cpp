/*
 * Maps the session and item kinds to and from their string raw values, and reads and writes the
 * bridge info as a property list. Each kind's pairs are written once as a macro and handed to the
 * Foundation helpers, so the plain functions and the JSON coding specializations share one table.
 * Decoding bridge info goes from bytes to a property list, then to a dictionary, then to a string
 * under "socketPath". Each failing step returns a DecodingError with its own kind, key or expected
 * type. propertyList() writes that same single key back.
 */
#include "SonavelConnect/SyncSession.hpp"

#include "SonavelConnect/SonavelConnectBridgeInfo.hpp"

namespace SonavelConnect {

// A macro rather than a named constant, so the same brace list can be passed as an initializer to
// each template helper; transferOnly travels as "transfer_only".
#define SESSION_TYPES                                                                                                  \
    {                                                                                                                  \
        {SyncSessionType::transferOnly, "transfer_only"}, { SyncSessionType::interactive, "interactive" }              \
    }
// albumCollection's raw value is "collection", not its case name. Changing a string here changes
// both what JSON carries and what the from-raw-value functions accept.
#define ITEM_TYPES                                                                                                     \
    {                                                                                                                  \
        {SyncItemType::song, "song"}, {SyncItemType::playlist, "playlist"}, {                                          \
            SyncItemType::albumCollection, "collection"                                                                \
        }                                                                                                              \
    }

std::string_view rawValue(SyncSessionType type) { return Foundation::rawValue<SyncSessionType>(type, SESSION_TYPES); }
std::string_view rawValue(SyncItemType type) { return Foundation::rawValue<SyncItemType>(type, ITEM_TYPES); }
// The result is optional: text matching no pair in the table, such as "transferOnly", gives no
// value.
std::optional<SyncSessionType> syncSessionTypeFromRawValue(std::string_view text) {
    return Foundation::fromRawValue<SyncSessionType>(text, SESSION_TYPES);
}
std::optional<SyncItemType> syncItemTypeFromRawValue(std::string_view text) {
    return Foundation::fromRawValue<SyncItemType>(text, ITEM_TYPES);
}

// Bytes that do not parse fail as dataCorrupted, with the parser's message appended. Parsed bytes
// go on to the PropertyList overload, which checks the shape.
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
    // One error value is filled in by whichever check fails first: not a dictionary, no socketPath
    // key, or a socketPath that is not a string. Only the missing-key case sets key; only the
    // wrong-type member sets codingPath.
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
    // For example, a number stored under socketPath gives typeMismatch with codingPath
    // [socketPath] and type "String".
    if (!member->string()) {
        e.kind = Foundation::DecodingError::Kind::typeMismatch;
        e.codingPath = {Foundation::CodingKey::key("socketPath")};
        e.type = "String";
        e.debugDescription = "Expected to decode String but found something else instead.";
        return std::unexpected(e);
    }
    // Any keys other than socketPath are ignored.
    SonavelConnectBridgeInfo info;
    info.socketPath_ = *member->string();
    return info;
}

Foundation::PropertyList SonavelConnectBridgeInfo::propertyList() const {
    // Feeding this result back to decode yields the same socketPath.
    return Foundation::PropertyList(Foundation::PropertyList::Dictionary{{"socketPath", socketPath_}});
}

} // namespace SonavelConnect

namespace Foundation {

using namespace SonavelConnect;

// Written as the raw string (for example "interactive"), and read back by decode through the same
// SESSION_TYPES table.
void JSONCoding<SyncSessionType>::encode(JSONEncodingNode& n, SyncSessionType v) { n.encodeString(rawValue(v)); }
SyncSessionType JSONCoding<SyncSessionType>::decode(const JSONDecodingNode& n) {
    return decodeRawValue<SyncSessionType>(n, "SyncSessionType", SESSION_TYPES);
}

void JSONCoding<SyncItemType>::encode(JSONEncodingNode& n, SyncItemType v) { n.encodeString(rawValue(v)); }
SyncItemType JSONCoding<SyncItemType>::decode(const JSONDecodingNode& n) {
    return decodeRawValue<SyncItemType>(n, "SyncItemType", ITEM_TYPES);
}

} // namespace Foundation
