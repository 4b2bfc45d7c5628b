#pragma once
// One connection to the Avahi daemon: a threaded poll (Avahi's own event thread) and a client
// on it. When the daemon is not there, or goes away, the session keeps trying to reach it
// again and tells its owner each time the client's state changes, so that browsers and
// resolvers are made anew once the daemon is back.
//
// Private to this library: it carries Avahi's headers.

#include <functional>
#include <memory>
#include <mutex>

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include "Sonavel_Transfer/wifi/ServiceResolver.hpp"

namespace Sonavel_Transfer::detail {

class AvahiSession {
public:
    // Called on the Avahi thread with its lock held: `client` is running (usable) or null
    // (gone, with the reason).
    using StateHandler = std::function<void(AvahiClient* client, const ServiceDiscoveryError* reason)>;

    // Starts the Avahi thread. Fails only when the thread cannot be made.
    static std::expected<std::unique_ptr<AvahiSession>, Foundation::Error> start(StateHandler handler);
    ~AvahiSession(); // stops the thread, then frees the client and the poll
    AvahiSession(const AvahiSession&) = delete;
    AvahiSession& operator=(const AvahiSession&) = delete;

    // Runs `work` on the caller's thread with the Avahi lock held, with the running client or
    // null. Never call it on the Avahi thread (its callbacks hold the lock already).
    void withClient(const std::function<void(AvahiClient*)>& work);

    static ServiceDiscoveryError errorFor(int avahiError);

    // The poll's interface, for timeouts on the Avahi thread (with the lock held).
    const AvahiPoll* pollApi() const;

private:
    explicit AvahiSession(StateHandler handler);
    void connect(); // Avahi thread or before the thread starts
    void scheduleRetry();
    static void onClientState(AvahiClient* client, AvahiClientState state, void* self);

    StateHandler handler_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    bool running_ = false; // client_ reached the running state
    bool reportedDown_ = false;
    bool inNew_ = false; // inside avahi_client_new
};

} // namespace Sonavel_Transfer::detail
