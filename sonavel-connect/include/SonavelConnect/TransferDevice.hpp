#pragma once
// A target phone: owns its client and asks it for access tokens. The transfer engine grows
// this class (status, name, disk space, polling); the token request is what the token
// manager relies on.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/NSError.hpp"
#include "Foundation/Published.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectionStatus.hpp"
#include "SonavelConnect/PublishedObject.hpp"
#include "SonavelConnect/TaskRequest.hpp"
#include "SonavelConnect/TransferError.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "SonavelConnectModels/SongContent.hpp"
#include "SonavelConnectModels/TokenScope.hpp"

namespace SonavelConnect {

// A token from the peer that may not go into a header (characters outside the token alphabet).
struct InvalidTokenError {};
Foundation::NSError toNSError(const InvalidTokenError& error);

class ClientTask;

// The error of an upload the phone did not answer with 200: domain
// "co.quillstream.sonavel-transfer", code -28922, "Non-200 status code".
Foundation::NSError non200StatusCodeError();

class TransferDevice : public std::enable_shared_from_this<TransferDevice>, public PublishedObject {
public:
    using TokenResult = std::expected<std::string, TransferError>;
    using TokenCompletion = std::function<void(TokenResult)>;

    explicit TransferDevice(std::shared_ptr<ConnectClient> client) : client_(std::move(client)) {}
    virtual ~TransferDevice() = default;
    TransferDevice(const TransferDevice&) = delete;
    TransferDevice& operator=(const TransferDevice&) = delete;

    const std::shared_ptr<ConnectClient>& client() const { return client_; }

    // POST "/v0/token" through the client; returns at once. The completion is called once,
    // on a decoding thread (never the main thread): with the token, or with sessionUnavailable
    // for a 503 answer, or internal wrapping any other failure (an ill-formed token included).
    // The device stays alive until the request has ended.
    virtual void requestToken(const std::string& deviceName, const std::set<SonavelConnectModels::TokenScope>& scopes,
                              TokenCompletion completion);

    // ---- The observable phone ----
    // State lives on the main queue: construct, read and write it there.

    // A device that polls "/v0/info" once a second from now until it is destroyed (or
    // stopPolling()), and has started one connection check (status connecting).
    static std::shared_ptr<TransferDevice> make(std::shared_ptr<ConnectClient> client, std::string name,
                                                std::string identifier);
    // Builds the device without starting anything; start() begins polling and connecting
    // (subclasses call it once they are made, as make() does).
    TransferDevice(std::shared_ptr<ConnectClient> client, std::string name, std::string identifier);
    void start();
    // Ends the one-second poll when `owner` is the one that last resumed it (or none has): no
    // tick asks the phone any more (a request already sent still ends and is applied). What a
    // stopped manager does to its device, which something (a drop on its way) may keep for long
    // after its window let go of it; a manager stopped once another has taken the device (its
    // last owner let go late) leaves the newer manager's poll alone.
    void stopPolling(const void* owner);
    // Polls again, from one second on, when stopPolling() ended the poll, and makes `owner` the
    // poll's owner; a device never started stays so.
    void resumePolling(const void* owner);
    bool isPolling() const { return connectionTimer_.isActive(); }

    const std::string& identifier() const { return identifier_; }

    ConnectionStatus status() const { return status_.value(); }
    // Signals objectWillChange, assigns the status (its publisher emits), then signals
    // objectDidChange.
    void setStatus(ConnectionStatus status);
    Foundation::AnyPublisher<ConnectionStatus, Foundation::Never> statusPublisher() const {
        return status_.publisher();
    }
    std::string name() const { return name_.value(); }
    Foundation::AnyPublisher<std::string, Foundation::Never> namePublisher() const { return name_.publisher(); }
    std::string appName() const { return appName_.value(); }
    Foundation::AnyPublisher<std::string, Foundation::Never> appNamePublisher() const { return appName_.publisher(); }
    std::int64_t availableDiskSpace() const { return availableDiskSpace_.value(); }
    Foundation::AnyPublisher<std::int64_t, Foundation::Never> availableDiskSpacePublisher() const {
        return availableDiskSpace_.publisher();
    }
    const PublishedObjectPublisher& objectDidChange() const override { return objectDidChange_; }
    // Sent before every assignment of status, name, appName or availableDiskSpace, before
    // that property's own publisher emits the new value.
    const PublishedObjectPublisher& objectWillChange() const { return objectWillChange_; }
    // Whether the application may offer to reconnect after the connection is lost.
    virtual bool canReconnect() const { return false; }
    // Why the last "/v0/info" request (connection check or poll) failed; cleared by an answer
    // that decodes. What a tool shows when the phone cannot be reached.
    const std::optional<Foundation::Error>& lastConnectionError() const { return lastConnectionError_; }
    // The last info the phone sent; never cleared. Its name and app name, like name() and
    // appName(), are as Foundation::sanitizedName() leaves them: one line of at most 255
    // characters without controls or bidirectional overrides, whatever the phone sent.
    const std::optional<SonavelConnectModels::DeviceInfo>& info() const { return info_; }
    std::set<std::string> supportedFileExtensions() const;

    // Later requests go through `client`; the running poll keeps its own.
    virtual void replaceClient(std::shared_ptr<ConnectClient> client) { client_ = std::move(client); }

    // Asks "/v0/info" now; a 200 answer that decodes connects, anything else disconnects.
    void connect();
    // GET "/v0/resolve-albums": album identifiers to the phone's identifiers. The completion
    // runs once, off the main queue.
    using ResolveAlbumsResult = std::expected<std::map<std::string, std::string>, TransferError>;
    void resolveAlbums(const std::vector<SonavelConnectModels::AlbumContent>& content, const std::string& token,
                       std::function<void(ResolveAlbumsResult)> completion);
    // POST "/v0/transfer" with the request's streamed body. Success only for a 200 answer;
    // otherwise the RequestError, or non200StatusCodeError(). The completion runs once, off
    // the main queue; the returned task cancels the upload.
    using TransferResult = std::expected<void, Foundation::Error>;
    std::shared_ptr<ClientTask> transfer(const TaskRequest& request, const std::string& token,
                                         std::function<void(TransferResult)> completion);

protected:
    // Stores the info and its fields, signals, then becomes connected.
    void applyInfo(const SonavelConnectModels::DeviceInfo& info);

private:
    void startPolling();
    void pollTick();

    std::shared_ptr<ConnectClient> client_;
    std::string identifier_;
    Foundation::Published<ConnectionStatus> status_{ConnectionStatus::disconnected};
    Foundation::Published<std::string> name_;
    Foundation::Published<std::string> appName_{std::string("unknown")};
    Foundation::Published<std::int64_t> availableDiskSpace_{-1};
    PublishedObjectPublisher objectDidChange_;
    PublishedObjectPublisher objectWillChange_;
    std::optional<SonavelConnectModels::DeviceInfo> info_;
    std::optional<Foundation::Error> lastConnectionError_;
    Foundation::Cancellable connectionTimer_;
    std::shared_ptr<ConnectClient> pollClient_;
    bool pollInFlight_ = false;
    bool pollStopped_ = false;
    const void* pollOwner_ = nullptr; // compared only, never followed
};

} // namespace SonavelConnect
