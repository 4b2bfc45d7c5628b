// The resolver over the Avahi daemon: one session shared by every Wi-Fi client while any holds
// it, one Avahi service resolver per connection attempt.
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <mutex>
#include <set>

#include "wifi/AvahiSession.hpp"
#include "wifi/AvahiText.hpp"
#include "Sonavel_Transfer/wifi/ServiceResolver.hpp"

namespace Sonavel_Transfer {

namespace {

class AvahiDaemonResolver final : public ServiceResolver, public std::enable_shared_from_this<AvahiDaemonResolver> {
public:
    struct Request {
        Completion completion;
        AvahiDaemonResolver* owner = nullptr;
        ::AvahiServiceResolver* resolver = nullptr;
    };

    AvahiDaemonResolver() = default;
    ~AvahiDaemonResolver() override {
        session_.reset(); // the thread stops here; the client and its resolvers go with it
        for (auto* request : live_) {
            request->completion(std::unexpected(Foundation::Error(
                ServiceDiscoveryError{ServiceDiscoveryError::Kind::disconnected, "the resolver was closed"})));
            delete request;
        }
    }

    bool open() {
        auto session = detail::AvahiSession::start([this](AvahiClient* client, const ServiceDiscoveryError* reason) {
            if (client) return;
            // The daemon went away: the requests still waiting end now, with the reason.
            for (auto* request : std::exchange(live_, {})) {
                avahi_service_resolver_free(request->resolver);
                request->completion(std::unexpected(Foundation::Error(*reason)));
                delete request;
            }
        });
        if (!session) return false;
        session_ = std::move(*session);
        return true;
    }

    Foundation::Cancellable resolve(const ServiceEndpoint& service, Completion completion) override {
        auto* request = new Request{std::move(completion), this, nullptr};
        std::optional<ServiceDiscoveryError> failure;
        session_->withClient([&](AvahiClient* client) {
            if (!client) {
                failure = ServiceDiscoveryError{ServiceDiscoveryError::Kind::daemonUnavailable, "not connected"};
                return;
            }
            request->resolver =
                avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.name().c_str(),
                                           service.type().c_str(), service.domain().c_str(), AVAHI_PROTO_UNSPEC,
                                           AvahiLookupFlags(0), &AvahiDaemonResolver::onResolved, request);
            if (!request->resolver) {
                failure = detail::AvahiSession::errorFor(avahi_client_errno(client));
                return;
            }
            live_.insert(request);
        });
        if (failure) {
            auto done = std::move(request->completion);
            delete request;
            done(std::unexpected(Foundation::Error(*failure)));
            return {};
        }
        std::weak_ptr<AvahiDaemonResolver> weak = shared_from_this();
        return Foundation::Cancellable([weak, request] {
            auto self = weak.lock();
            if (!self) return;
            auto drop = [&] {
                if (self->live_.erase(request) == 0) return; // already answered
                avahi_service_resolver_free(request->resolver);
                delete request;
            };
            // Handles are dropped on the connection's strand, never on the Avahi thread.
            self->session_->withClient([&](AvahiClient*) { drop(); });
        });
    }

private:
    static void onResolved(::AvahiServiceResolver* resolver, AvahiIfIndex interfaceIndex, AvahiProtocol,
                           AvahiResolverEvent event, const char*, const char*, const char*, const char* hostName,
                           const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                           void* context) {
        auto* request = static_cast<Request*>(context);
        auto* self = request->owner;
        if (self->live_.erase(request) == 0) return;
        Result result = std::unexpected(Foundation::Error(ServiceDiscoveryError{}));
        if (event == AVAHI_RESOLVER_FOUND && address) {
            result = ResolvedService{hostName ? hostName : "",
                                     {detail::addressText(*address, interfaceIndex)},
                                     port,
                                     detail::txtEntries(txt)};
        } else {
            result = std::unexpected(Foundation::Error(
                detail::AvahiSession::errorFor(avahi_client_errno(avahi_service_resolver_get_client(resolver)))));
        }
        avahi_service_resolver_free(resolver);
        auto completion = std::move(request->completion);
        delete request;
        completion(std::move(result));
    }

    std::unique_ptr<detail::AvahiSession> session_;
    std::set<Request*> live_; // under the Avahi lock
};

} // namespace

std::shared_ptr<ServiceResolver> ServiceResolver::avahi() {
    static std::mutex mutex;
    static std::weak_ptr<AvahiDaemonResolver> shared;
    std::lock_guard lock(mutex);
    if (auto existing = shared.lock()) return existing;
    auto made = std::make_shared<AvahiDaemonResolver>();
    if (!made->open()) return nullptr;
    shared = made;
    return made;
}

} // namespace Sonavel_Transfer
