#pragma once
// Services announced from the test's own process through the Avahi client library, for suites
// that run inside a namespace of their own (AvahiNamespace.hpp): one entry group each (a group
// holds few records), all on one Avahi thread. A suite using it links avahi-client.

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace TestSupport {

class AvahiCrowd {
public:
    AvahiCrowd() {
        poll_ = avahi_threaded_poll_new();
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr, nullptr, &error);
        if (!client_) ADD_FAILURE() << "no Avahi client: " << avahi_strerror(error);
        avahi_threaded_poll_start(poll_);
    }
    ~AvahiCrowd() {
        avahi_threaded_poll_stop(poll_);
        if (client_) avahi_client_free(client_); // frees its groups
        avahi_threaded_poll_free(poll_);
    }
    AvahiCrowd(const AvahiCrowd&) = delete;
    AvahiCrowd& operator=(const AvahiCrowd&) = delete;

    // Announces "<prefix> <i>" of `type` for i in [0, count), each on `port`.
    bool announce(const std::string& prefix, int count, std::uint16_t port,
                  const std::string& type = "_snvl-connect._tcp") {
        if (!client_) return false;
        avahi_threaded_poll_lock(poll_);
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            auto* group = avahi_entry_group_new(client_, nullptr, nullptr);
            const auto name = prefix + " " + std::to_string(i);
            ok = group &&
                 avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                               name.c_str(), type.c_str(), nullptr, nullptr, port, nullptr) == 0 &&
                 avahi_entry_group_commit(group) == 0;
            if (!ok) ADD_FAILURE() << "cannot announce " << name << ": " << avahi_strerror(avahi_client_errno(client_));
        }
        avahi_threaded_poll_unlock(poll_);
        return ok;
    }

private:
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
};

// The threads of this process now.
inline std::size_t threadCount() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

} // namespace TestSupport
