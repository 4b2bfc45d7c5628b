#pragma once
// The application's own socket: what stands in for the platform's events from other programs.
// The desktop player asks for a sync with the event class 'SnvT' and id 'SnvB' carrying a
// property list (XML or binary) of SonavelConnectBridgeInfo; a second launch of the application
// asks the running one to come forward with the reopen event ('aevt', 'rapp').
//
// One message per connection: a 12-byte head (the event class, the event id and the payload's
// length, each a 32-bit big-endian integer) and the payload. The server answers one byte, 0,
// once it has taken the message, then closes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Sonavel_Transfer/base/FourCharCode.hpp"

namespace Sonavel_Transfer {

inline constexpr FourCharCode connectBridgeEventClass = 0x536E7654;  // 'SnvT'
inline constexpr FourCharCode connectBridgeEventID = 0x536E7642;     // 'SnvB'
inline constexpr FourCharCode coreEventClass = 0x61657674;           // 'aevt'
inline constexpr FourCharCode reopenApplicationEventID = 0x72617070; // 'rapp'

inline constexpr std::size_t appMessageHeadSize = 12;
// Bridge descriptions are a few hundred bytes; anything longer is refused unread.
inline constexpr std::size_t maxAppMessagePayload = 64 * 1024;

struct AppMessage {
    FourCharCode eventClass = 0;
    FourCharCode eventID = 0;
    std::vector<std::uint8_t> payload;
    bool operator==(const AppMessage&) const = default;
};

struct AppMessageHead {
    FourCharCode eventClass = 0;
    FourCharCode eventID = 0;
    std::uint32_t payloadSize = 0;
};

std::vector<std::uint8_t> encodeAppMessage(const AppMessage& message);
// The head; an error when the payload would be larger than the limit.
std::expected<AppMessageHead, std::string> decodeAppMessageHead(std::span<const std::uint8_t, appMessageHeadSize> head);

// What a message asks of the application.
struct SyncRequest {
    std::string socketPath;
    bool operator==(const SyncRequest&) const = default;
};
struct ReopenRequest {
    bool operator==(const ReopenRequest&) const = default;
};
// Another event, a sync event without a payload or with one that is not a bridge description:
// nothing to do, and nothing is logged.
struct IgnoredMessage {
    bool operator==(const IgnoredMessage&) const = default;
};
using AppRequest = std::variant<SyncRequest, ReopenRequest, IgnoredMessage>;

AppRequest interpret(const AppMessage& message);

// Where the socket lives: $XDG_RUNTIME_DIR/sonavel-transfer (a folder of ours, 0700), or, with no
// usable XDG_RUNTIME_DIR, /tmp/sonavel-transfer-<uid>. Nothing is created here.
std::filesystem::path appSocketDirectory();
inline constexpr std::string_view appSocketName = "app.socket";
inline constexpr std::string_view appLockName = "app.lock";

// Sends one message to the application listening at `socketPath` and waits (at most `timeout`
// milliseconds) for its answer. The listener must run as this user (checked with SO_PEERCRED
// before a byte is sent).
std::expected<void, std::string> sendAppMessage(const std::filesystem::path& socketPath, const AppMessage& message,
                                                int timeoutMilliseconds = 5000);

} // namespace Sonavel_Transfer
