// The resolver over the Avahi daemon: one session shared by every Wi-Fi client while any holds
// it; per connection attempt, one Avahi service resolver for each address family, so that a
// phone with both an IPv6 and an IPv4 address gets both tried (one resolver for either family
// gives whichever answers first).
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "wifi/AvahiSession.hpp"
#include "wifi/AvahiText.hpp"
#include "Sonavel_Transfer/wifi/ServiceResolver.hpp"

namespace Sonavel_Transfer {

namespace {

// Once one family has answered, how long the other one still has: an answer of both together
// is usual, and a family the phone lacks would otherwise be waited for until Avahi gives up.
constexpr unsigned otherFamilyGraceMilliseconds = 50;

class AvahiDaemonResolver final : public ServiceResolver, public std::enable_shared_from_this<AvahiDaemonResolver> {
public:
    struct Request {
        Completion completion;
        AvahiDaemonResolver* owner = nullptr;
        std::array<::AvahiServiceResolver*, 2> resolvers{}; // IPv6, IPv4; null once answered
        std::optional<ResolvedService> found;
        std::optional<ServiceDiscoveryError> failure;
        AvahiTimeout* grace = nullptr;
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
                release(*request);
                request->completion(std::unexpected(Foundation::Error(*reason)));
                delete request;
            }
        });
        if (!session) return false;
        session_ = std::move(*session);
        return true;
    }

    Foundation::Cancellable resolve(const ServiceEndpoint& service, Completion completion) override {
        auto* request = new Request;
        request->completion = std::move(completion);
        request->owner = this;
        std::optional<ServiceDiscoveryError> failure;
        session_->withClient([&](AvahiClient* client) {
            if (!client) {
                failure = ServiceDiscoveryError{ServiceDiscoveryError::Kind::daemonUnavailable, "not connected"};
                return;
            }
            const std::array<AvahiProtocol, 2> families{AVAHI_PROTO_INET6, AVAHI_PROTO_INET};
            for (std::size_t i = 0; i < families.size(); ++i) {
                request->resolvers[i] =
                    avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.name().c_str(),
                                               service.type().c_str(), service.domain().c_str(), families[i],
                                               AvahiLookupFlags(0), &AvahiDaemonResolver::onResolved, request);
            }
            // One family is enough to go on with; neither is a failure.
            if (!request->resolvers[0] && !request->resolvers[1]) {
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
            // Handles are dropped on the connection's strand, never on the Avahi thread.
            self->session_->withClient([&](AvahiClient*) {
                if (self->live_.erase(request) == 0) return; // already answered
                self->release(*request);
                delete request;
            });
        });
    }

private:
    // Frees what the request still holds on the Avahi side. With the Avahi lock held.
    void release(Request& request) {
        for (auto*& resolver : request.resolvers) {
            if (resolver) avahi_service_resolver_free(resolver);
            resolver = nullptr;
        }
        if (request.grace) session_->pollApi()->timeout_free(request.grace);
        request.grace = nullptr;
    }

    // Ends the request with what it found, or with the first failure. On the Avahi thread.
    void finish(Request* request) {
        live_.erase(request);
        release(*request);
        Result result =
            request->found
                ? Result(std::move(*request->found))
                : Result(std::unexpected(Foundation::Error(request->failure.value_or(ServiceDiscoveryError{}))));
        auto completion = std::move(request->completion);
        delete request;
        completion(std::move(result));
    }

    static void onGraceOver(AvahiTimeout*, void* context) {
        auto* request = static_cast<Request*>(context);
        auto* self = request->owner;
        if (!self->live_.contains(request)) return;
        self->session_->pollApi()->timeout_free(request->grace);
        request->grace = nullptr;
        self->finish(request);
    }

    static void onResolved(::AvahiServiceResolver* resolver, AvahiIfIndex interfaceIndex, AvahiProtocol,
                           AvahiResolverEvent event, const char*, const char*, const char*, const char* hostName,
                           const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                           void* context) {
        auto* request = static_cast<Request*>(context);
        auto* self = request->owner;
        if (!self->live_.contains(request)) return;
        auto slot = std::find(request->resolvers.begin(), request->resolvers.end(), resolver);
        if (slot == request->resolvers.end()) return;
        if (event == AVAHI_RESOLVER_FOUND && address) {
            auto text = detail::addressText(*address, interfaceIndex);
            if (!request->found) {
                request->found = ResolvedService{hostName ? hostName : "", {}, port, detail::txtEntries(txt)};
            }
            if (std::find(request->found->addresses.begin(), request->found->addresses.end(), text) ==
                request->found->addresses.end())
                request->found->addresses.push_back(std::move(text));
        } else if (!request->failure) {
            request->failure =
                detail::AvahiSession::errorFor(avahi_client_errno(avahi_service_resolver_get_client(resolver)));
        }
        avahi_service_resolver_free(resolver);
        *slot = nullptr;
        const bool allAnswered =
            std::all_of(request->resolvers.begin(), request->resolvers.end(), [](auto* r) { return r == nullptr; });
        if (allAnswered) {
            self->finish(request);
        } else if (request->found && !request->grace) {
            struct timeval when;
            avahi_elapse_time(&when, otherFamilyGraceMilliseconds, 0);
            const AvahiPoll* api = self->session_->pollApi();
            request->grace = api->timeout_new(api, &when, &AvahiDaemonResolver::onGraceOver, request);
            if (!request->grace) self->finish(request);
        }
    }

    std::unique_ptr<detail::AvahiSession> session_;
    std::set<Request*> live_; // under the Avahi lock
};

} // namespace

std::shared_ptr<ServiceResolver> ServiceResolver::avahi() {
    static std::mutex mutex;
    static auto& shared = *new std::weak_ptr<AvahiDaemonResolver>;
    std::lock_guard lock(mutex);
    if (auto existing = shared.lock()) return existing;
    auto made = std::make_shared<AvahiDaemonResolver>();
    if (!made->open()) return nullptr;
    shared = made;
    return made;
}

} // namespace Sonavel_Transfer
