/*
 * Maps Avahi error codes onto the library's discovery errors, and those onto NSError values. It
 * also runs AvahiSession: a threaded poll carrying one client, made once before the thread starts
 * and made again whenever it fails. running_ and reportedDown_ together let the owner's handler
 * hear only changes between usable and unusable. When even the bus cannot be reached, a one-second
 * timeout tries again; a daemon lost with the bus up gets a new client at once.
 */
#include "wifi/AvahiSession.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

#include <sys/time.h>

#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include "SystemLog/SystemLog.hpp"

namespace Sonavel_Transfer {

// Codes 1 to 4 follow the kinds in order, and a detail goes in parentheses: notFound with detail
// "x" gives code 3, "The service could not be resolved (x)".
Foundation::NSError toNSError(const ServiceDiscoveryError& error) {
    using Kind = ServiceDiscoveryError::Kind;
    std::string text;
    std::int64_t code = 0;
    switch (error.kind) {
    case Kind::daemonUnavailable:
        code = 1;
        text = "The Avahi daemon is not available";
        break;
    case Kind::disconnected:
        code = 2;
        text = "The connection to the Avahi daemon was lost";
        break;
    case Kind::notFound:
        code = 3;
        text = "The service could not be resolved";
        break;
    case Kind::failed:
        code = 4;
        text = "The Avahi daemon refused the request";
        break;
    }
    if (!error.detail.empty()) text += " (" + error.detail + ")";
    return Foundation::NSError("Sonavel_Transfer.ServiceDiscoveryError", code, text);
}

} // namespace Sonavel_Transfer

namespace Sonavel_Transfer::detail {

namespace {

// How long to wait before trying again when even the message bus cannot be reached (with the
// bus up, the client itself waits for the daemon).
constexpr unsigned retryMilliseconds = 1000;

} // namespace

// Avahi's own message always becomes the detail; any code not listed counts as failed.
ServiceDiscoveryError AvahiSession::errorFor(int avahiError) {
    using Kind = ServiceDiscoveryError::Kind;
    Kind kind = Kind::failed;
    switch (avahiError) {
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DBUS_ERROR:
    case AVAHI_ERR_BAD_STATE: kind = Kind::daemonUnavailable; break;
    case AVAHI_ERR_DISCONNECTED: kind = Kind::disconnected; break;
    case AVAHI_ERR_TIMEOUT:
    case AVAHI_ERR_NOT_FOUND: kind = Kind::notFound; break;
    default: break;
    }
    return ServiceDiscoveryError{kind, avahi_strerror(avahiError)};
}

AvahiSession::AvahiSession(StateHandler handler) : handler_(std::move(handler)) {}

// A client that cannot be made yet does not fail start: connect reports it and arms a retry. On
// either failure below, the session is dropped and its destructor frees what was made.
std::expected<std::unique_ptr<AvahiSession>, Foundation::Error> AvahiSession::start(StateHandler handler) {
    std::unique_ptr<AvahiSession> session(new AvahiSession(std::move(handler)));
    session->poll_ = avahi_threaded_poll_new();
    if (!session->poll_) {
        return std::unexpected(Foundation::Error(
            ServiceDiscoveryError{ServiceDiscoveryError::Kind::failed, "cannot make the Avahi event loop"}));
    }
    session->connect(); // the thread does not run yet: no lock needed
    if (avahi_threaded_poll_start(session->poll_) < 0) {
        return std::unexpected(Foundation::Error(
            ServiceDiscoveryError{ServiceDiscoveryError::Kind::failed, "cannot start the Avahi event thread"}));
    }
    return session;
}

AvahiSession::~AvahiSession() {
    // A null poll_ means start failed before anything was made.
    if (!poll_) return;
    avahi_threaded_poll_stop(poll_);
    // The thread has ended: nothing else touches the client now.
    if (client_) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
}

const AvahiPoll* AvahiSession::pollApi() const { return avahi_threaded_poll_get(poll_); }

// The Avahi thread is kept out while work runs, so client_ cannot be freed or replaced under it. A
// client that exists but has not reached running is handed over as null.
void AvahiSession::withClient(const std::function<void(AvahiClient*)>& work) {
    avahi_threaded_poll_lock(poll_);
    work(running_ ? client_ : nullptr);
    avahi_threaded_poll_unlock(poll_);
}

void AvahiSession::connect() {
    int error = 0;
    // NO_FAIL: with the bus up but the daemon away, the client waits for the daemon to appear.
    inNew_ = true;
    // While inNew_ is set, a FAILURE callback from inside this call reports but leaves the client
    // to avahi_client_new.
    AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                         &AvahiSession::onClientState, this, &error);
    inNew_ = false;
    client_ = made;
    if (client_) return;
    // Only the first failure since the client last ran is logged and reported; each later one just
    // arms another retry.
    if (!reportedDown_) {
        reportedDown_ = true;
        auto reason = errorFor(error);
        AppLog::avahi.error("cannot reach the Avahi daemon: " + reason.detail);
        handler_(nullptr, &reason);
    }
    scheduleRetry();
}

// A one-shot timeout: its callback frees itself, and it makes a client only if none exists by
// then.
void AvahiSession::scheduleRetry() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    struct timeval when;
    avahi_elapse_time(&when, retryMilliseconds, 0);
    api->timeout_new(
        api, &when,
        [](AvahiTimeout* timeout, void* self) {
            auto* session = static_cast<AvahiSession*>(self);
            const AvahiPoll* a = avahi_threaded_poll_get(session->poll_);
            a->timeout_free(timeout);
            if (!session->client_) session->connect();
        },
        this);
}

// Repeated states in a row are absorbed by running_ and reportedDown_, so each up or down reaches
// the handler once.
void AvahiSession::onClientState(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<AvahiSession*>(context);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        // Browsing and resolving work in all three; the host name does not matter to us.
        if (!self->running_) {
            self->running_ = true;
            self->reportedDown_ = false;
            AppLog::avahi.info("connected to the Avahi daemon");
            self->handler_(client, nullptr);
        }
        break;
    case AVAHI_CLIENT_CONNECTING:
        // A running client dropping is reported as disconnected. When nothing has been reported
        // yet, a first client that starts out connecting is reported as daemonUnavailable.
        if (self->running_ || !self->reportedDown_) {
            const bool wasRunning = self->running_;
            self->running_ = false;
            self->reportedDown_ = true;
            ServiceDiscoveryError reason{wasRunning ? ServiceDiscoveryError::Kind::disconnected
                                                    : ServiceDiscoveryError::Kind::daemonUnavailable,
                                         "waiting for the daemon"};
            AppLog::avahi.notice("waiting for the Avahi daemon");
            self->handler_(nullptr, &reason);
        }
        break;
    case AVAHI_CLIENT_FAILURE: {
        const int error = avahi_client_errno(client);
        auto reason = errorFor(error);
        const bool report = self->running_ || !self->reportedDown_;
        self->running_ = false;
        self->reportedDown_ = true;
        AppLog::avahi.error("Avahi client failed: " + reason.detail);
        if (report) self->handler_(nullptr, &reason);
        // Inside avahi_client_new, which then gives null and frees the client itself.
        if (self->inNew_) break;
        // A lost daemon: make a new client at once, which waits for it to come back.
        avahi_client_free(client);
        self->client_ = nullptr;
        // DISCONNECTED means the bus answered, so a NO_FAIL client can wait for the daemon now;
        // any other error waits retryMilliseconds first.
        if (error == AVAHI_ERR_DISCONNECTED)
            self->connect();
        else
            self->scheduleRetry();
        break;
    }
    }
}

} // namespace Sonavel_Transfer::detail
