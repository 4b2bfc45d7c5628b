#pragma once
// The client of the desktop player's connect server, reached on a Unix socket in the user's
// Library folder. Every request opens its own connection (Noise IX, then one HTTP/1.1 exchange),
// like every other client. Before a byte is sent the connection is checked: the socket's folder
// must be the user's own and not writable by others, and the process listening must run as the
// user (SO_PEERCRED). A folder or server of another user fails the request.
//
// Made with std::make_shared. Its connections run on the process's network loop group, which
// every bridge client shares: a client costs no thread, however many sync requests arrive.
// Nothing keeps a bridge client between uses.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Error.hpp"
#include "Foundation/NSError.hpp"
#include "Foundation/UUID.hpp"
#include "Noise/KeyPair.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/SyncSession.hpp"
#include "SonavelConnect/TransferError.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "SonavelConnectModels/LibraryLookupResponse.hpp"
#include "SonavelConnectModels/TokenScope.hpp"
#include "Sonavel_Transfer/bridge/LibraryLookupClient.hpp"

namespace Foundation {
class MainQueue;
} // namespace Foundation

namespace Sonavel_Transfer {

// "<Library>/Sonavel/connect", the Library folder being $XDG_DATA_HOME (default
// ~/.local/share); nothing when no home folder can be found. The socket need not exist.
std::optional<std::string> connectSocketPath();

// The desktop player's application name, the only one the bridge talks to.
inline constexpr const char* desktopPlayerAppName = "co.quillstream.sonavel-macos";
inline constexpr const char* bridgeErrorDomain = "co.quillstream.sonavel-transfer-macos";
inline constexpr std::int64_t unexpectedAppErrorCode = -1111;

// Why a bridge connection was refused before any byte went out.
struct BridgeSocketError {
    enum class Kind { folderNotPrivate, serverOfAnotherUser, pathTooLong, timedOut };
    Kind kind;
    std::string detail;
};
Foundation::NSError toNSError(const BridgeSocketError& error);
// The BridgeSocketError inside a request's failure (TransferError → RequestError → cause), if
// that is why it failed.
const BridgeSocketError* bridgeSocketError(const Foundation::Error& error);

// Also the library look-up of the library items and song providers.
class BridgeClient : public SonavelConnect::ConnectClient, public LibraryLookupClient {
public:
    template <class T>
    using Completion = std::function<void(std::expected<T, SonavelConnect::TransferError>)>;

    // `group` null: the process's network loop group.
    BridgeClient(std::string socketPath, Noise::KeyPair keyPair,
                 std::shared_ptr<SonavelConnect::EventLoopGroup> group = nullptr);

    const std::string& socketPath() const { return socketPath_; }

    // Each completion runs exactly once, on a worker thread. No request retries.
    void info(Completion<SonavelConnectModels::DeviceInfo> completion);
    void requestToken(const std::string& deviceName, const std::set<SonavelConnectModels::TokenScope>& scopes,
                      Completion<std::string> completion);
    void syncSessions(const std::string& authToken, Completion<std::vector<SonavelConnect::SyncSession>> completion);
    void beginSyncSession(const Foundation::UUID& sessionId, const std::string& authToken,
                          Completion<SonavelConnect::BeginSyncResponse> completion);
    void libraryLookup(const std::set<std::string>& songs, const std::set<std::string>& albums,
                       const std::set<std::string>& playlists, const std::set<std::string>& collections,
                       const std::string& authToken,
                       Completion<SonavelConnectModels::LibraryLookupResponse> completion) override;

private:
    std::string socketPath_;
};

// What a successful bridge handshake gives: the client, a fresh access token and the pending
// sessions in the server's order.
struct BridgeConnection {
    std::shared_ptr<BridgeClient> client;
    std::string authToken;
    std::vector<SonavelConnect::SyncSession> sessions;
};

// The bridge handshake: "/v0/info" (the app name must be the desktop player's, compared exactly;
// otherwise error -1111 and nothing more is asked), a token for "X" with the scopes sync and
// library:read, then the pending sessions. The completion runs once on `mainQueue`. Writes no
// log line.
void connectToBridge(const std::string& socketPath, Noise::KeyPair keyPair,
                     std::shared_ptr<Foundation::MainQueue> mainQueue,
                     std::function<void(std::expected<BridgeConnection, Foundation::Error>)> completion);

} // namespace Sonavel_Transfer
