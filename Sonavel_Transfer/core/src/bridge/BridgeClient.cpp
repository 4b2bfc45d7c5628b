/*
 * Connects to the desktop player over a local Unix socket and speaks the SonavelConnect request
 * protocol over it. BridgeTransport checks the socket's folder, the path length and the listening
 * process's user before it hands the connected socket to ConnectClient. Each BridgeClient request
 * method goes through sendAndDecode, which sends a ClientRequest and decodes the answer into a
 * model type. connectToBridge chains info, requestToken and syncSessions, each started only from
 * the previous one's success, and posts a single result (the connection or the first failure) to
 * the main queue. bridgeSocketError digs a BridgeSocketError out of its wrappers, and toNSError
 * turns it into text a caller can show.
 */
#include "Sonavel_Transfer/bridge/BridgeClient.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Foundation/MainQueue.hpp"
#include "Foundation/OwnFolder.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/RequestError.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"
#include "Sonavel_Transfer/base/Paths.hpp"

namespace Sonavel_Transfer {

namespace asio = boost::asio;
using SonavelConnect::ClientRequest;
using SonavelConnect::RequestOutcome;

// An empty library directory gives nullopt rather than the relative path "Sonavel/connect".
std::optional<std::string> connectSocketPath() {
    const auto library = libraryDirectory();
    if (library.empty()) return std::nullopt;
    return (library / "Sonavel" / "connect").string();
}

// Each kind gets a fixed lead-in, and the detail (the path, or the folder checker's message) is
// appended after it. The code is the kind's enum value, so the kind can be recovered from the
// NSError alone.
Foundation::NSError toNSError(const BridgeSocketError& error) {
    using Kind = BridgeSocketError::Kind;
    std::string text;
    switch (error.kind) {
    case Kind::folderNotPrivate: text = "The desktop player's socket folder is not private: "; break;
    case Kind::serverOfAnotherUser: text = "The desktop player's socket is served by another user: "; break;
    case Kind::pathTooLong: text = "The desktop player's socket path is too long: "; break;
    case Kind::timedOut: text = "The desktop player's socket did not accept within 1 second: "; break;
    }
    return Foundation::NSError("Sonavel_Transfer.BridgeSocketError", static_cast<std::int64_t>(error.kind),
                               text + error.detail);
}

// Unwraps recursively through a TransferError's inner error and a RequestError's cause, so the
// socket error is found however many of these wrappers surround it. Returns nullptr when the chain
// ends without one.
const BridgeSocketError* bridgeSocketError(const Foundation::Error& error) {
    if (const auto* direct = error.as<BridgeSocketError>()) return direct;
    if (const auto* transfer = error.as<SonavelConnect::TransferError>(); transfer && transfer->error())
        return bridgeSocketError(*transfer->error());
    if (const auto* request = error.as<SonavelConnect::RequestError>(); request && request->cause())
        return bridgeSocketError(*request->cause());
    return nullptr;
}

namespace {

// The Unix socket of the desktop player, checked before any byte is written: the folder must be
// ours and closed to writers other than us, and the listening process must run as us. Without
// these a local user could pose as the player and choose which of our files get uploaded.
class BridgeTransport : public SonavelConnect::ConnectTransport {
public:
    explicit BridgeTransport(std::string path) : path_(std::move(path)) {}

    asio::awaitable<std::expected<SonavelConnect::TransportSocket, Foundation::Error>>
    connect(asio::any_io_executor executor) override {
        using Failure = std::unexpected<Foundation::Error>;
        // A bare file name has an empty parent, and then the current folder is the one checked.
        const auto folder = std::filesystem::path(path_).parent_path().string();
        if (auto own = Foundation::checkOwnFolder(folder.empty() ? "." : folder, 022); !own) {
            // A missing folder comes back as a plain "no such file" system error, so callers can
            // tell it apart from a folder that is open to others.
            if (own.error().systemError == ENOENT)
                co_return Failure(
                    SonavelConnect::SystemError(std::make_error_code(std::errc::no_such_file_or_directory)));
            co_return Failure(BridgeSocketError{BridgeSocketError::Kind::folderNotPrivate, own.error().message});
        }
        // A path longer than a socket address holds is refused, never cut short.
        if (path_.size() >= sizeof(sockaddr_un::sun_path))
            co_return Failure(BridgeSocketError{BridgeSocketError::Kind::pathTooLong, path_});

        // Shared with the timer's handler, which holds it only weakly: once the coroutine has
        // finished and released it, a late timer does nothing.
        struct Attempt {
            explicit Attempt(const asio::any_io_executor& e) : socket(e), timer(e) {}
            asio::local::stream_protocol::socket socket;
            asio::steady_timer timer;
            bool timedOut = false;
        };
        auto attempt = std::make_shared<Attempt>(executor);
        // One second to connect. If the timer fires first, it marks timedOut and closes the
        // socket, which makes the pending async_connect finish with an error.
        attempt->timer.expires_after(std::chrono::seconds(1));
        attempt->timer.async_wait([weak = std::weak_ptr<Attempt>(attempt)](boost::system::error_code ec) {
            auto a = weak.lock();
            if (ec || !a) return;
            a->timedOut = true;
            boost::system::error_code ignored;
            a->socket.close(ignored);
        });
        boost::system::error_code ec;
        // redirect_error puts a failure into ec instead of throwing it out of the coroutine.
        co_await attempt->socket.async_connect(asio::local::stream_protocol::endpoint(path_),
                                               asio::redirect_error(asio::use_awaitable, ec));
        // Cancelling makes the handler see an error code and return without acting. timedOut is
        // checked before ec because a timeout also leaves ec set by the close.
        attempt->timer.cancel();
        if (attempt->timedOut) co_return Failure(BridgeSocketError{BridgeSocketError::Kind::timedOut, path_});
        if (ec) co_return Failure(SonavelConnect::SystemError(ec));

        // SO_PEERCRED reports the credentials of the process at the other end. Its uid must equal
        // our effective uid, otherwise the socket is dropped before any request is sent.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(attempt->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            co_return Failure(SonavelConnect::SystemError(std::error_code(errno, std::generic_category())));
        if (peer.uid != ::geteuid())
            co_return Failure(BridgeSocketError{BridgeSocketError::Kind::serverOfAnotherUser,
                                                path_ + " (uid " + std::to_string(peer.uid) + ")"});
        // Only a socket that passed every check is moved out to the caller.
        co_return SonavelConnect::TransportSocket(std::move(attempt->socket));
    }

private:
    std::string path_;
};

// Sends `request` and decodes a 200 answer as T; `pick` takes what the caller wants of it.
template <class T, class R, class Pick>
void sendAndDecode(const std::shared_ptr<BridgeClient>& client, const ClientRequest& request,
                   BridgeClient::Completion<R> completion, Pick pick) {
    // The send callback does not own the client. If the client is gone when the answer arrives,
    // the completion still runs, with an internal TransferError, so the caller is always answered.
    std::weak_ptr<BridgeClient> weak = client;
    client->send(request, [weak, completion = std::move(completion), pick](RequestOutcome outcome) mutable {
        auto self = weak.lock();
        if (!self) {
            completion(std::unexpected(SonavelConnect::TransferError::internal(
                Foundation::Error(Foundation::NSError(bridgeErrorDomain, 0, "The bridge client went away.")))));
            return;
        }
        // pick maps the decoded T to what the caller's Completion<R> takes (for example a
        // TokenResponse to its token string). Failures pass through unchanged.
        self->decodeResult<T>(outcome, [completion = std::move(completion),
                                        pick](std::expected<T, SonavelConnect::TransferError> result) {
            if (result)
                completion(pick(std::move(*result)));
            else
                completion(std::unexpected(std::move(result.error())));
        });
    });
}

// The client must already be owned by a shared_ptr. The static cast narrows the base pointer that
// shared_from_this returns back to BridgeClient.
std::shared_ptr<BridgeClient> selfOf(BridgeClient* client) {
    return std::static_pointer_cast<BridgeClient>(client->shared_from_this());
}

} // namespace

// The path is copied into the transport, which connects to it, and also kept in socketPath_.
BridgeClient::BridgeClient(std::string socketPath, Noise::KeyPair keyPair,
                           std::shared_ptr<SonavelConnect::EventLoopGroup> group)
    // Without a group the client runs on the process's shared one: no bridge client has a loop of
    // its own.
    : ConnectClient(std::make_shared<BridgeTransport>(socketPath), std::move(keyPair), std::move(group)),
      socketPath_(std::move(socketPath)) {}

void BridgeClient::info(Completion<SonavelConnectModels::DeviceInfo> completion) {
    sendAndDecode<SonavelConnectModels::DeviceInfo>(selfOf(this), ClientRequest::info(), std::move(completion),
                                                    [](SonavelConnectModels::DeviceInfo i) { return i; });
}

// Of the token answer only the token string reaches the caller.
void BridgeClient::requestToken(const std::string& deviceName, const std::set<SonavelConnectModels::TokenScope>& scopes,
                                Completion<std::string> completion) {
    sendAndDecode<SonavelConnectModels::TokenResponse>(selfOf(this), ClientRequest::token(deviceName, scopes),
                                                       std::move(completion),
                                                       [](SonavelConnectModels::TokenResponse r) { return r.token; });
}

// The session list is moved out of the answer rather than copied.
void BridgeClient::syncSessions(const std::string& authToken,
                                Completion<std::vector<SonavelConnect::SyncSession>> completion) {
    sendAndDecode<SonavelConnect::SyncSessionResponse>(
        selfOf(this), ClientRequest::syncSessions(authToken), std::move(completion),
        [](SonavelConnect::SyncSessionResponse r) { return std::move(r.sessions); });
}

void BridgeClient::beginSyncSession(const Foundation::UUID& sessionId, const std::string& authToken,
                                    Completion<SonavelConnect::BeginSyncResponse> completion) {
    sendAndDecode<SonavelConnect::BeginSyncResponse>(
        selfOf(this), ClientRequest::beginSyncSession(sessionId, authToken), std::move(completion),
        [](SonavelConnect::BeginSyncResponse r) { return r; });
}

void BridgeClient::libraryLookup(const std::set<std::string>& songs, const std::set<std::string>& albums,
                                 const std::set<std::string>& playlists, const std::set<std::string>& collections,
                                 const std::string& authToken,
                                 Completion<SonavelConnectModels::LibraryLookupResponse> completion) {
    sendAndDecode<SonavelConnectModels::LibraryLookupResponse>(
        selfOf(this), ClientRequest::libraryLookup(songs, albums, playlists, collections, authToken),
        std::move(completion), [](SonavelConnectModels::LibraryLookupResponse r) { return r; });
}

// Every step captures the client shared_ptr, so the client lives until finish has run. The first
// failing step ends the chain, and the steps after it are never sent.
void connectToBridge(const std::string& socketPath, Noise::KeyPair keyPair,
                     std::shared_ptr<Foundation::MainQueue> mainQueue,
                     std::function<void(std::expected<BridgeConnection, Foundation::Error>)> completion) {
    using Result = std::expected<BridgeConnection, Foundation::Error>;
    // The answer goes back to the main queue whatever step ended the handshake.
    auto finish = [mainQueue = std::move(mainQueue), completion = std::move(completion)](Result result) mutable {
        mainQueue->post([completion = std::move(completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    };
    auto client = std::make_shared<BridgeClient>(socketPath, std::move(keyPair));
    client->info([client,
                  finish](std::expected<SonavelConnectModels::DeviceInfo, SonavelConnect::TransferError> info) mutable {
        if (!info) return finish(std::unexpected(Foundation::Error(info.error())));
        // A server that reports another app ends the handshake before any token is asked for.
        if (info->appName != desktopPlayerAppName) {
            return finish(std::unexpected(Foundation::Error(Foundation::NSError(
                bridgeErrorDomain, unexpectedAppErrorCode, "Connect server handling unexpected app"))));
        }
        // The token is asked for with the sync and libraryRead scopes, which are what the later
        // session and lookup requests use.
        client->requestToken(
            "X", {SonavelConnectModels::TokenScope::sync, SonavelConnectModels::TokenScope::libraryRead},
            [client, finish](std::expected<std::string, SonavelConnect::TransferError> token) mutable {
                if (!token) return finish(std::unexpected(Foundation::Error(token.error())));
                client->syncSessions(
                    *token, [client, finish, token = *token](
                                std::expected<std::vector<SonavelConnect::SyncSession>, SonavelConnect::TransferError>
                                    sessions) mutable {
                        if (!sessions) return finish(std::unexpected(Foundation::Error(sessions.error())));
                        // The connection carries the same client and token, so later requests
                        // reuse both.
                        finish(BridgeConnection{client, std::move(token), std::move(*sessions)});
                    });
            });
    });
}

} // namespace Sonavel_Transfer
