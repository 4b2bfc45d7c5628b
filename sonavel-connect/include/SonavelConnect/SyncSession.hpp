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
    bool isUserCancelled = false;
};

} // namespace SonavelConnect

namespace Foundation {

template <>
struct JSONCoding<SonavelConnect::SyncSessionType> {
    static void encode(JSONEncodingNode& n, SonavelConnect::SyncSessionType v);
    static SonavelConnect::SyncSessionType decode(const JSONDecodingNode& n);
};
template <>
struct JSONCoding<SonavelConnect::SyncItemType> {
    static void encode(JSONEncodingNode& n, SonavelConnect::SyncItemType v);
    static SonavelConnect::SyncItemType decode(const JSONDecodingNode& n);
};
template <>
struct JSONCoding<SonavelConnect::SyncItem> {
    static void encode(JSONEncodingNode& n, const SonavelConnect::SyncItem& v);
    static SonavelConnect::SyncItem decode(const JSONDecodingNode& n);
};
template <>
struct JSONCoding<SonavelConnect::SyncSession> {
    static void encode(JSONEncodingNode& n, const SonavelConnect::SyncSession& v);
    static SonavelConnect::SyncSession decode(const JSONDecodingNode& n);
};
template <>
struct JSONCoding<SonavelConnect::SyncSessionDetails> {
    static void encode(JSONEncodingNode& n, const SonavelConnect::SyncSessionDetails& v);
    static SonavelConnect::SyncSessionDetails decode(const JSONDecodingNode& n);
};
template <>
struct JSONCoding<SonavelConnect::SyncSessionResponse> {
    static void encode(JSONEncodingNode& n, const SonavelConnect::SyncSessionResponse& v);
    static SonavelConnect::SyncSessionResponse decode(const JSONDecodingNode& n);
};
template <>
struct JSONCoding<SonavelConnect::BeginSyncRequest> {
    static void encode(JSONEncodingNode& n, const SonavelConnect::BeginSyncRequest& v);
    static SonavelConnect::BeginSyncRequest decode(const JSONDecodingNode& n);
};
template <>
struct JSONCoding<SonavelConnect::BeginSyncResponse> {
    static void encode(JSONEncodingNode& n, const SonavelConnect::BeginSyncResponse& v);
    static SonavelConnect::BeginSyncResponse decode(const JSONDecodingNode& n);
};
template <>
struct JSONCoding<SonavelConnect::CompleteSyncRequest> {
    static void encode(JSONEncodingNode& n, const SonavelConnect::CompleteSyncRequest& v);
    static SonavelConnect::CompleteSyncRequest decode(const JSONDecodingNode& n);
};

} // namespace Foundation
