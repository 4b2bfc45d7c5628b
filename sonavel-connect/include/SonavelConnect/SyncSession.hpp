/*
 * Declares the desktop player's sync-session kinds, item and session records, and the request and
 * response records of a sync. Specialisations in Foundation give each one its JSON form. The two
 * enums get their own encode and decode, beside the wire texts of rawValue(). Each record lists
 * its fields as wire key and member pair. Two records replace the default decoding because their
 * values must be built from decoded parts.
 */
#pragma once
// The desktop player's sync sessions: the kinds, the records and their JSON.

#include <string>
#include <vector>

#include "Foundation/JSON.hpp"
#include "Foundation/UUID.hpp"

namespace SonavelConnect {

enum class SyncSessionType { transferOnly, interactive };
enum class SyncItemType { song, playlist, albumCollection };

// The wire texts ("transfer_only", "interactive"; "song", "playlist", "collection").
std::string_view rawValue(SyncSessionType type);
std::string_view rawValue(SyncItemType type);
std::optional<SyncSessionType> syncSessionTypeFromRawValue(std::string_view text);
std::optional<SyncItemType> syncItemTypeFromRawValue(std::string_view text);

struct SyncItem {
    SyncItemType type;
    std::string identifier;
    std::string title;
    std::string subtitle;
};

struct SyncSession {
    Foundation::UUID identifier;
    SyncSessionType type;
};

struct SyncSessionDetails {
    Foundation::UUID identifier;
    SyncSessionType type;
    std::vector<SyncItem> items;

    // A new session with a fresh random identifier.
    SyncSessionDetails(SyncSessionType t, std::vector<SyncItem> i) : type(t), items(std::move(i)) {}
    // Only decoding gives a session an identifier of its choosing.
    static SyncSessionDetails decoded(Foundation::UUID id, SyncSessionType t, std::vector<SyncItem> i) {
        // Goes through the public constructor, so a fresh random identifier is made first and then
        // overwritten by `id`.
        SyncSessionDetails d(t, std::move(i));
        d.identifier = id;
        return d;
    }
};

struct SyncSessionResponse {
    std::vector<SyncSession> sessions;
};

struct BeginSyncRequest {
    Foundation::UUID sessionId;
};

struct BeginSyncResponse {
    SyncSessionDetails session;
};

struct CompleteSyncRequest {
    Foundation::UUID sessionId;
    // Defaults to false, so a request built with only a session identifier reports a normal
    // completion.
    bool isUserCancelled = false;
};

} // namespace SonavelConnect

namespace Foundation {

template <>
struct JSONCoding<SonavelConnect::SyncSessionType> {
    // Enums are coded by hand, not as records with fields.
    static void encode(JSONEncodingNode& n, SonavelConnect::SyncSessionType v);
    static SonavelConnect::SyncSessionType decode(const JSONDecodingNode& n);
};
template <>
struct JSONCoding<SonavelConnect::SyncItemType> {
    static void encode(JSONEncodingNode& n, SonavelConnect::SyncItemType v);
    static SonavelConnect::SyncItemType decode(const JSONDecodingNode& n);
};
template <>
struct JSONRecord<SonavelConnect::SyncItem> {
    using T = SonavelConnect::SyncItem;
    // The first string of each field is the JSON key; the member pointer says where the decoded
    // value goes.
    static constexpr auto fields = std::tuple{
        field("type", &T::type),
        field("identifier", &T::identifier),
        field("title", &T::title),
        field("subtitle", &T::subtitle),
    };
};
template <>
struct JSONRecord<SonavelConnect::SyncSession> {
    using T = SonavelConnect::SyncSession;
    static constexpr auto fields = std::tuple{
        field("identifier", &T::identifier),
        field("type", &T::type),
    };
};
template <>
struct JSONRecord<SonavelConnect::SyncSessionDetails> {
    using T = SonavelConnect::SyncSessionDetails;
    // The positions in this tuple are what decode() below reads by index: 0 is identifier, 1 is
    // type, 2 is items. Reordering the fields changes what each index decodes.
    static constexpr auto fields = std::tuple{
        field("identifier", &T::identifier),
        field("type", &T::type),
        field("items", &T::items),
    };
    // Only decoding gives a session an identifier of its choosing.
    static T decode(const JSONDecodingNode& n) {
        // The identifier and type are decoded into locals first, so the items can be moved
        // straight into decoded().
        auto identifier = decodeField<T, 0>(n);
        auto type = decodeField<T, 1>(n);
        return T::decoded(identifier, type, decodeField<T, 2>(n));
    }
};
template <>
struct JSONRecord<SonavelConnect::SyncSessionResponse> {
    using T = SonavelConnect::SyncSessionResponse;
    static constexpr auto fields = std::tuple{
        field("sessions", &T::sessions),
    };
};
template <>
struct JSONRecord<SonavelConnect::BeginSyncRequest> {
    using T = SonavelConnect::BeginSyncRequest;
    static constexpr auto fields = std::tuple{
        field("session_id", &T::sessionId),
    };
};
template <>
struct JSONRecord<SonavelConnect::BeginSyncResponse> {
    using T = SonavelConnect::BeginSyncResponse;
    static constexpr auto fields = std::tuple{
        field("session", &T::session),
    };
    // SyncSessionDetails has no default constructor, so the response is built directly from its
    // decoded session.
    static T decode(const JSONDecodingNode& n) { return T{decodeField<T, 0>(n)}; }
};
template <>
struct JSONRecord<SonavelConnect::CompleteSyncRequest> {
    using T = SonavelConnect::CompleteSyncRequest;
    static constexpr auto fields = std::tuple{
        field("session_id", &T::sessionId),
        field("is_user_cancelled", &T::isUserCancelled),
    };
};

} // namespace Foundation
