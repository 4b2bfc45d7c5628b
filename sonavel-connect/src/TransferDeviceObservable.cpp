// The observable side of TransferDevice: status, identity, the one-second "/v0/info" poll,
// connection checks, album resolution and uploads.

// GCC 12 at -O3 reports moved-from std::expected payloads as maybe uninitialized (a false
// positive in its inlined shared_ptr and map copies).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <chrono>

#include "Foundation/MainQueue.hpp"
#include "Foundation/Text.hpp"
#include "SonavelConnect/ClientTask.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferRequests.hpp"

namespace SonavelConnect {

namespace M = SonavelConnectModels;

namespace {

// The phone's info with its names made fit to show and to log, on the decoding thread: whatever
// the phone called itself, the main queue, the views and the log see one short line.
M::DeviceInfo withShownNames(M::DeviceInfo info) {
    info.name = Foundation::sanitizedName(info.name);
    info.appName = Foundation::sanitizedName(info.appName);
    return info;
}

} // namespace

// transfer() gives this error for any upload whose response has no head or a status other than
// 200. The same text is set both as the description and under NSLocalizedDescriptionKey.
Foundation::NSError non200StatusCodeError() {
    return Foundation::NSError(
        "co.quillstream.sonavel-transfer", -28922, "Non-200 status code",
        Foundation::UserInfo{{Foundation::NSLocalizedDescriptionKey, std::string("Non-200 status code")}});
}

// Polling and the first connect need shared_from_this and weak_from_this, which work only once a
// shared_ptr owns the device. That is why start() runs here and not in the constructor.
std::shared_ptr<TransferDevice> TransferDevice::make(std::shared_ptr<ConnectClient> client, std::string name,
                                                     std::string identifier) {
    auto device = std::make_shared<TransferDevice>(std::move(client), std::move(name), std::move(identifier));
    device->start();
    return device;
}

TransferDevice::TransferDevice(std::shared_ptr<ConnectClient> client, std::string name, std::string identifier)
    : client_(std::move(client)), identifier_(std::move(identifier)), name_(std::move(name)) {}

// connectionTimer_ doubles as the started flag, so a second start() does nothing. Polling is set
// up first, then one immediate info request is sent so the status need not wait for the first
// tick.
void TransferDevice::start() {
    if (connectionTimer_) return;
    startPolling();
    connect();
}

// Clears the stopped flag and takes a fresh copy of client_ for the poll. The timer holds only a
// weak pointer, so it never keeps the device alive, and a tick after the device has gone does
// nothing.
void TransferDevice::startPolling() {
    pollStopped_ = false;
    pollClient_ = client_;
    std::weak_ptr<TransferDevice> weak = weak_from_this();
    connectionTimer_ = Foundation::MainQueue::current()->scheduleRepeatingTimer(std::chrono::seconds(1), [weak] {
        if (auto device = weak.lock()) device->pollTick();
    });
}

// Only the owner that last resumed polling may stop it; with no owner recorded, any caller can.
// For example, A resumes, then B resumes: A's stopPolling(A) then returns without cancelling.
void TransferDevice::stopPolling(const void* owner) {
    if (!connectionTimer_ || (pollOwner_ && owner != pollOwner_)) return;
    connectionTimer_.cancel();
    // The poll's client goes too; the request in flight keeps what it needs until it ends.
    pollClient_.reset();
    pollStopped_ = true;
}

// The owner is recorded even while polling runs, so a stop from an earlier owner is ignored
// afterwards. The timer restarts only if stopPolling had cancelled it.
void TransferDevice::resumePolling(const void* owner) {
    pollOwner_ = owner;
    if (pollStopped_) startPolling();
}

// Observers hear willChange before the value is set and didChange after it.
void TransferDevice::setStatus(ConnectionStatus status) {
    objectWillChange_.send();
    status_ = status;
    objectDidChange_.send();
}

// Empty until the first info reply has been applied.
std::set<std::string> TransferDevice::supportedFileExtensions() const {
    return info_ ? info_->supportedFileExtensions : std::set<std::string>{};
}

// Every successful reply clears the last connection error. The status is set only when it differs
// from connected, so a poll each second does not publish a status change each second.
void TransferDevice::applyInfo(const M::DeviceInfo& info) {
    info_ = info;
    lastConnectionError_.reset();
    objectWillChange_.send();
    name_ = info.name;
    objectWillChange_.send();
    appName_ = info.appName;
    objectWillChange_.send();
    availableDiskSpace_ = info.availableDiskSpace;
    objectDidChange_.send();
    if (status() != ConnectionStatus::connected) setStatus(ConnectionStatus::connected);
}

void TransferDevice::pollTick() {
    // One request at a time: ticks that come while one is outstanding start nothing.
    if (pollInFlight_ || !pollClient_) return;
    // Cleared only in the main-queue post below, on success and failure alike. A reply that never
    // arrives therefore stops all later ticks.
    pollInFlight_ = true;
    std::weak_ptr<TransferDevice> weak = weak_from_this();
    // The result goes back to the queue current at tick time, and device state is changed only
    // there.
    auto main = Foundation::MainQueue::current();
    const auto deliver = [weak, main](std::expected<M::DeviceInfo, Foundation::Error> info) {
        main->post([weak, info = std::move(info)] {
            auto device = weak.lock();
            if (!device) return;
            device->pollInFlight_ = false;
            if (info) {
                device->applyInfo(*info);
            } else {
                device->lastConnectionError_ = info.error();
                if (device->status() != ConnectionStatus::disconnected)
                    device->setStatus(ConnectionStatus::disconnected);
            }
        });
    };
    // This copy keeps the client alive for the request even if stopPolling resets pollClient_
    // meanwhile.
    auto client = pollClient_;
    client->send(ClientRequest::info(), [client, deliver](RequestOutcome outcome) {
        // The body alone counts here, whatever the status code.
        const auto* response = outcome.response();
        // A missing response or body gives the request's own error if there is one, and
        // missingData otherwise. A non-200 answer with a decodable body still counts as success.
        if (!response || !response->body) {
            if (const auto* error = outcome.error())
                deliver(std::unexpected(Foundation::Error(*error)));
            else
                deliver(std::unexpected(Foundation::Error(ResponseDecodingError::missingData())));
            return;
        }
        client->decodeJSON<M::DeviceInfo>(
            Foundation::JSONDecoder(), *response->body,
            [deliver](std::expected<M::DeviceInfo, Foundation::DecodingError> r) {
                if (r)
                    deliver(withShownNames(std::move(*r)));
                else
                    deliver(std::unexpected(Foundation::Error(ResponseDecodingError::decodingFailure(r.error()))));
            });
    });
}

// Only a disconnected device moves to connecting; a connected one stays connected while the check
// runs.
void TransferDevice::connect() {
    if (status() == ConnectionStatus::disconnected) setStatus(ConnectionStatus::connecting);
    auto main = Foundation::MainQueue::current();
    auto self = shared_from_this();
    auto client = client_;
    // self is captured strongly, so the device outlives the request even if every other owner lets
    // it go.
    client->send(ClientRequest::info(), [self, main](RequestOutcome outcome) mutable {
        std::weak_ptr<TransferDevice> weak = self;
        // The strong reference is let go on the main queue, so the device never ends on a
        // network thread; the decoding goes on only while someone else still holds it.
        main->post([weak, main, strong = std::move(self), outcome = std::move(outcome)]() mutable {
            // Dropping the only strong reference first means that, if no one else holds the
            // device, it ends here on the main queue and the lock below fails.
            strong.reset();
            auto device = weak.lock();
            if (!device) return;
            // The request's own error says more than the folded TransferError.
            std::optional<Foundation::Error> requestError;
            if (const auto* error = outcome.error()) requestError = Foundation::Error(*error);
            // The decoded result is posted to the main queue again before it touches the device.
            device->client_->decodeResult<M::DeviceInfo>(
                outcome, [weak, main, requestError](std::expected<M::DeviceInfo, TransferError> r) {
                    if (r) *r = withShownNames(std::move(*r));
                    main->post([weak, requestError, r = std::move(r)] {
                        auto device = weak.lock();
                        if (!device) return;
                        if (r) {
                            device->applyInfo(*r);
                            return;
                        }
                        // When the request itself failed, its error is kept in preference to the
                        // TransferError that decodeResult folded it into.
                        device->lastConnectionError_ = requestError ? *requestError : Foundation::Error(r.error());
                        if (device->status() != ConnectionStatus::disconnected)
                            device->setStatus(ConnectionStatus::disconnected);
                    });
                });
        });
    });
}

void TransferDevice::resolveAlbums(const std::vector<M::AlbumContent>& content, const std::string& token,
                                   std::function<void(ResolveAlbumsResult)> completion) {
    auto client = client_;
    client->send(resolveAlbumsRequest(content, token),
                 [client, completion = std::move(completion)](RequestOutcome outcome) {
                     client->decodeResult<M::ResolveAlbumsResponse>(
                         outcome, [completion](std::expected<M::ResolveAlbumsResponse, TransferError> r) {
                             if (!r) {
                                 completion(std::unexpected(r.error()));
                                 return;
                             }
                             // Only each match's id is kept, keyed by the album key the response
                             // used.
                             std::map<std::string, std::string> ids;
                             for (const auto& [album, match] : r->resolvedAlbums) ids[album] = match.id;
                             completion(std::move(ids));
                         });
                 });
}

// Returns the client's task for the upload. A request error is reported first. Any response
// without a head, or with a status other than 200 (204, for example), fails with
// non200StatusCodeError. Success completes with an empty value.
std::shared_ptr<ClientTask> TransferDevice::transfer(const TaskRequest& request, const std::string& token,
                                                     std::function<void(TransferResult)> completion) {
    return client_->send(transferRequest(request.urlRequest, request.stream, token),
                         [completion = std::move(completion)](RequestOutcome outcome) {
                             if (const auto* error = outcome.error()) {
                                 completion(std::unexpected(Foundation::Error(*error)));
                                 return;
                             }
                             const auto* response = outcome.response();
                             if (!response || !response->head || response->head->status != 200) {
                                 completion(std::unexpected(Foundation::Error(non200StatusCodeError())));
                                 return;
                             }
                             completion({});
                         });
}

} // namespace SonavelConnect
