/*
 * Browses for one service type and domain through its own AvahiSession, and turns Avahi's browse
 * and resolve callbacks into merged BrowseChanges and state reports. Each sighting (a service on
 * one interface and protocol) gets a resolver that lives as long as the sighting, and both feed
 * the BrowseMerger. The merger's results and the state are copied under a mutex for readers on
 * other threads. When the session reports its client gone, every Avahi object is dropped and every
 * service reported removed; when it returns, a fresh browser is made.
 */
#include "Sonavel_Transfer/wifi/BonjourBrowser.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <map>
#include <mutex>

#include "wifi/AvahiSession.hpp"
#include "wifi/AvahiText.hpp"
#include "Sonavel_Transfer/wifi/BrowseMerger.hpp"
#include "SystemLog/SystemLog.hpp"

namespace Sonavel_Transfer {

// Everything below runs on the Avahi thread with its lock held, except the snapshot readers.
struct BonjourBrowser::Impl {
    // Context for a resolver callback: impl leads back to the browser, while service and where
    // name the merger entry. It is held by unique_ptr, so its address stays fixed while the
    // resolver uses it.
    struct Sighting {
        Impl* impl;
        ServiceEndpoint service;
        BrowseMerger::Sighting where;
        ::AvahiServiceResolver* resolver = nullptr;
    };
    using SightingKey = std::pair<ServiceEndpoint, BrowseMerger::Sighting>;

    std::string type;
    std::string domain;
    ChangesHandler onChanges;
    StateHandler onState;
    std::unique_ptr<detail::AvahiSession> session;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    // Keyed by service and where, so one service seen on two interfaces or protocols is two
    // entries.
    std::map<SightingKey, std::unique_ptr<Sighting>> sightings;
    BrowseMerger merger;

    // Guards only state and results, the copies read from other threads.
    mutable std::mutex snapshotMutex;
    State state = State::setup;
    std::vector<BrowseResult> results;

    // Stored before the handler runs, so a handler calling state() sees the new value.
    void setState(State s, std::optional<Foundation::Error> error) {
        {
            std::lock_guard lock(snapshotMutex);
            state = s;
        }
        if (onState) onState(s, error);
    }

    // An empty list touches neither the snapshot nor the handler.
    void emit(BrowseChanges changes) {
        if (changes.empty()) return;
        {
            std::lock_guard lock(snapshotMutex);
            results = merger.results();
        }
        for (const auto& change : changes) {
            const char* kind = change.kind == BrowseChange::Kind::added     ? "added"
                               : change.kind == BrowseChange::Kind::removed ? "removed"
                                                                            : "changed";
            AppLog::bonjour.debug(std::string("service ") + kind + ": " + describe(change.result.endpoint));
        }
        if (onChanges) onChanges(changes);
    }

    void dropAvahiObjects() {
        for (auto& [key, sighting] : sightings) {
            if (sighting->resolver) avahi_service_resolver_free(sighting->resolver);
        }
        sightings.clear();
        if (browser) avahi_service_browser_free(browser);
        browser = nullptr;
    }

    // Null means the client is gone: its objects are dropped, every service is reported removed,
    // then the state becomes waiting. If a browser cannot be made on a running client, the state
    // is failed until the session reports again.
    void clientChanged(AvahiClient* running, const ServiceDiscoveryError* reason) {
        client = running;
        if (!running) {
            dropAvahiObjects();
            emit(merger.removeAll());
            setState(State::waiting, Foundation::Error(*reason));
            return;
        }
        browser = avahi_service_browser_new(running, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), domain.c_str(),
                                            AvahiLookupFlags(0), &Impl::onBrowse, this);
        if (!browser) {
            auto error = detail::AvahiSession::errorFor(avahi_client_errno(running));
            AppLog::bonjour.error("cannot browse for " + type + " in " + domain + ": " + error.detail);
            setState(State::failed, Foundation::Error(error));
            return;
        }
        AppLog::bonjour.info("browsing for " + type + " in " + domain);
        setState(State::ready, std::nullopt);
    }

    static void onBrowse(AvahiServiceBrowser* b, AvahiIfIndex interfaceIndex, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* serviceType, const char* serviceDomain,
                         AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<Impl*>(context);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            ServiceEndpoint service(name, serviceType, serviceDomain);
            BrowseMerger::Sighting where{interfaceIndex, protocol};
            SightingKey key{service, where};
            // A sighting already held is ignored, so the merger counts each one once.
            if (self->sightings.contains(key)) return;
            auto sighting = std::make_unique<Sighting>(Sighting{self, service, where, nullptr});
            // The merger hears of the sighting before resolving starts, so the service is listed
            // even if no resolver can be made.
            self->emit(self->merger.appeared(service, where));
            // The resolver stays for as long as the sighting, and reports every change of it.
            sighting->resolver =
                avahi_service_resolver_new(self->client, interfaceIndex, protocol, name, serviceType, serviceDomain,
                                           protocol, AvahiLookupFlags(0), &Impl::onResolve, sighting.get());
            // The sighting is kept without a resolver, so a later REMOVE still finds it.
            if (!sighting->resolver) {
                AppLog::bonjour.error("cannot resolve " + describe(service) + ": " +
                                      avahi_strerror(avahi_client_errno(self->client)));
            }
            self->sightings.emplace(std::move(key), std::move(sighting));
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            ServiceEndpoint service(name, serviceType, serviceDomain);
            BrowseMerger::Sighting where{interfaceIndex, protocol};
            auto it = self->sightings.find(SightingKey{service, where});
            if (it != self->sightings.end()) {
                if (it->second->resolver) avahi_service_resolver_free(it->second->resolver);
                self->sightings.erase(it);
            }
            // Passed on even for a sighting not held.
            self->emit(self->merger.disappeared(service, where));
            break;
        }
        // The browser and sightings are kept; only a client change clears them.
        case AVAHI_BROWSER_FAILURE: {
            auto error = detail::AvahiSession::errorFor(avahi_client_errno(avahi_service_browser_get_client(b)));
            AppLog::bonjour.error("browsing failed: " + error.detail);
            self->setState(State::failed, Foundation::Error(error));
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
        }
    }

    static void onResolve(::AvahiServiceResolver*, AvahiIfIndex interfaceIndex, AvahiProtocol, AvahiResolverEvent event,
                          const char*, const char*, const char*, const char* hostName, const AvahiAddress* address,
                          uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* context) {
        auto* sighting = static_cast<Sighting*>(context);
        auto* self = sighting->impl;
        // One address per answer, since a sighting is tied to one interface and protocol. A
        // failure or an answer without an address marks the sighting unresolved, and the resolver
        // stays.
        if (event == AVAHI_RESOLVER_FOUND && address) {
            ResolvedService found{hostName ? hostName : "",
                                  {detail::addressText(*address, interfaceIndex)},
                                  port,
                                  detail::txtEntries(txt)};
            self->emit(self->merger.resolved(sighting->service, sighting->where, std::move(found)));
        } else {
            self->emit(self->merger.unresolved(sighting->service, sighting->where));
        }
    }
};

// Both pass through ServiceEndpoint so they take the form it gives endpoints seen in callbacks.
BonjourBrowser::BonjourBrowser(std::string type, std::string domain)
    : type_(ServiceEndpoint("", std::move(type), "").type()),
      domain_(ServiceEndpoint("", "", std::move(domain)).domain()) {}

// The Avahi thread stops before the rest of impl_ goes, so no callback reaches freed maps.
BonjourBrowser::~BonjourBrowser() {
    if (impl_) impl_->session.reset();
}

// Handlers are copied into Impl at start(), so setting one afterwards has no effect.
void BonjourBrowser::setBrowseResultsChangedHandler(ChangesHandler handler) { changesHandler_ = std::move(handler); }
void BonjourBrowser::setStateUpdateHandler(StateHandler handler) { stateHandler_ = std::move(handler); }

// The handlers are copied before the session starts, since its first report can come at once.
void BonjourBrowser::start() {
    if (started_) return;
    started_ = true;
    impl_ = std::make_unique<Impl>();
    impl_->type = type_;
    impl_->domain = domain_;
    impl_->onChanges = changesHandler_;
    impl_->onState = stateHandler_;
    Impl* impl = impl_.get();
    auto session = detail::AvahiSession::start(
        [impl](AvahiClient* client, const ServiceDiscoveryError* reason) { impl->clientChanged(client, reason); });
    if (!session) {
        impl->setState(State::failed, session.error());
        return;
    }
    impl->session = std::move(*session);
}

void BonjourBrowser::cancel() {
    if (!started_) started_ = true; // a cancelled browser never starts
    // Before start() there is no impl_ to tear down.
    if (!impl_ || state() == State::cancelled) return;
    impl_->session.reset(); // waits for the Avahi thread; no handler runs after this
    impl_->browser = nullptr;
    impl_->sightings.clear();
    // No changes are emitted, and results keep their last snapshot.
    impl_->setState(State::cancelled, std::nullopt);
}

BonjourBrowser::State BonjourBrowser::state() const {
    // Without impl_, started_ tells a cancel before start (cancelled) from a browser never started
    // (setup).
    if (!impl_) return started_ ? State::cancelled : State::setup;
    std::lock_guard lock(impl_->snapshotMutex);
    return impl_->state;
}

std::vector<BrowseResult> BonjourBrowser::browseResults() const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->snapshotMutex);
    return impl_->results;
}

} // namespace Sonavel_Transfer
