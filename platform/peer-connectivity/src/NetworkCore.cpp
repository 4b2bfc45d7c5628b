/*
 * Holds a network's executor, strand and rendezvous folder, and weak references to every Closable
 * it tracks. Shutdown raises the silenced flag at once, then aborts each live tracked resource
 * once on the strand.
 */
#include "NetworkCore.hpp"

#include <algorithm>

namespace PeerConnectivity::detail {

NetworkCore::NetworkCore(std::shared_ptr<Foundation::EventLoopGroup> g, std::string dir)
    : group(std::move(g)), strand(boost::asio::make_strand(group->executor())), directory(std::move(dir)) {}

void NetworkCore::track(const std::shared_ptr<Closable>& resource) {
    if (tracked_.size() >= purgeAt_) {
        std::erase_if(tracked_, [](const auto& w) { return w.expired(); });
        // Expired entries are purged only when the list reaches purgeAt_. Example: 40 live left
        // after a purge sets the next at 80; fewer than 32 live sets it at 64.
        purgeAt_ = std::max<std::size_t>(64, tracked_.size() * 2);
    }
    tracked_.push_back(resource);
}

void NetworkCore::shutdownAsync(std::function<void()> done) {
    // Set before posting, so the flag is visible from any thread before the strand gets to
    // shutdown().
    silenced.store(true, std::memory_order_release);
    boost::asio::post(strand, [self = shared_from_this(), done = std::move(done)] {
        self->shutdown();
        if (done) done();
    });
}

void NetworkCore::shutdown() {
    if (stopped) return;
    stopped = true;
    // Moved out first, so anything tracked while aborting goes to a fresh list rather than the one
    // being walked.
    auto tracked = std::move(tracked_);
    tracked_.clear();
    for (auto& w : tracked) {
        if (auto r = w.lock()) r->abort();
    }
}

} // namespace PeerConnectivity::detail
