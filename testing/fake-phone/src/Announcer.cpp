/*
 * Publishes the service "_snvl-connect._tcp" under a given name and port through the Avahi daemon,
 * and makes start block until the daemon gives a final answer. start checks the name, builds a
 * threaded poll and a client whose state callback, once the client is running, creates, fills and
 * commits an entry group. The group callback turns the group's final state into an outcome. Both
 * callbacks run on the poll thread and report through settle, which records one outcome and wakes
 * start; the destructor stops that thread before freeing the client.
 */
#include "Announcer.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace FakePhone {

// Shared between the thread in start and the Avahi poll thread; mutex guards only outcome.
struct Announcer::Impl {
    std::string name;
    std::uint16_t port = 0;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;

    std::mutex mutex;
    std::condition_variable settled;
    std::optional<std::string> outcome; // empty text: established

    // The first outcome wins and later ones are dropped, so a failure reported after the group was
    // established cannot replace it. Waiters are notified after the lock is released.
    void settle(std::string text) {
        {
            std::lock_guard lock(mutex);
            if (outcome) return;
            outcome = std::move(text);
        }
        settled.notify_all();
    }

    // The group check makes publishing happen once even if the client reports running again. Every
    // failure along the way settles with the daemon's error text.
    void publish(AvahiClient* c) {
        if (group) return;
        group = avahi_entry_group_new(c, &Impl::onGroup, this);
        if (!group) return settle(std::string("cannot make an entry group: ") + avahi_strerror(avahi_client_errno(c)));
        const int rc =
            avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                          name.c_str(), "_snvl-connect._tcp", nullptr, nullptr, port, nullptr);
        if (rc < 0) return settle(std::string("cannot add the service: ") + avahi_strerror(rc));
        if (const int committed = avahi_entry_group_commit(group); committed < 0)
            return settle(std::string("cannot commit the service: ") + avahi_strerror(committed));
    }

    static void onClient(AvahiClient* c, AvahiClientState state, void* context) {
        auto* self = static_cast<Impl*>(context);
        if (state == AVAHI_CLIENT_S_RUNNING) self->publish(c);
        if (state == AVAHI_CLIENT_FAILURE)
            self->settle(std::string("the Avahi daemon failed: ") + avahi_strerror(avahi_client_errno(c)));
    }

    // Only the final states settle. Registering or uncommitted states are ignored, and the caller
    // keeps waiting for the next state.
    static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<Impl*>(context);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: self->settle(""); break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->settle("the name \"" + self->name + "\" is taken on the network");
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->settle(std::string("announcing failed: ") +
                         avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
            break;
        default: break;
        }
    }
};

std::expected<std::unique_ptr<Announcer>, std::string> Announcer::start(const std::string& name, std::uint16_t port,
                                                                        int waitSeconds) {
    // An empty name is refused before Avahi sees it.
    if (name.empty() || !avahi_is_valid_service_name(name.c_str()))
        return std::unexpected("not a valid service name: \"" + name + "\"");
    std::unique_ptr<Announcer> announcer(new Announcer());
    announcer->impl_ = std::make_unique<Impl>();
    auto& impl = *announcer->impl_;
    impl.name = name;
    impl.port = port;
    impl.poll = avahi_threaded_poll_new();
    // On every early return the half-built announcer is destroyed, and its destructor releases
    // whatever poll or client was made.
    if (!impl.poll) return std::unexpected(std::string("cannot make the Avahi event loop"));
    int error = 0;
    impl.client =
        avahi_client_new(avahi_threaded_poll_get(impl.poll), AvahiClientFlags(0), &Impl::onClient, &impl, &error);
    if (!impl.client) return std::unexpected(std::string("cannot reach the Avahi daemon: ") + avahi_strerror(error));
    if (avahi_threaded_poll_start(impl.poll) < 0) return std::unexpected(std::string("cannot start the Avahi thread"));
    std::unique_lock lock(impl.mutex);
    // The predicate also covers an outcome settled before the wait begins, and spurious wakeups.
    if (!impl.settled.wait_for(lock, std::chrono::seconds(waitSeconds), [&] { return impl.outcome.has_value(); }))
        return std::unexpected(std::string("the Avahi daemon did not establish the service in time"));
    if (!impl.outcome->empty()) return std::unexpected(*impl.outcome);
    return announcer;
}

// Stopping the poll thread first keeps callbacks from running while the client and poll are freed.
Announcer::~Announcer() {
    if (!impl_ || !impl_->poll) return;
    avahi_threaded_poll_stop(impl_->poll);
    if (impl_->client) avahi_client_free(impl_->client); // withdraws the group with it
    avahi_threaded_poll_free(impl_->poll);
}

} // namespace FakePhone
