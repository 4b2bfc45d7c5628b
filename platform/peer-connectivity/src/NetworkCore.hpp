#pragma once
// What every part of one Unix-socket network shares: the loop group it runs on, the one strand
// that owns all of its state (and runs every delegate call), the rendezvous folder, and the
// resources to close when the network goes away.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "Foundation/EventLoopGroup.hpp"

namespace PeerConnectivity::detail {

// A socket, listener, watch or timer that the network closes when it shuts down.
struct Closable {
    virtual ~Closable() = default;
    // Strand only. Closes at once, with no callback to anyone.
    virtual void abort() = 0;
};

struct NetworkCore : std::enable_shared_from_this<NetworkCore> {
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    NetworkCore(std::shared_ptr<Foundation::EventLoopGroup> group, std::string directory);

    const std::shared_ptr<Foundation::EventLoopGroup> group;
    const Strand strand;
    const std::string directory;

    // Runs work on the strand later, unless the network has shut down by then.
    template <class Work>
    void run(Work work) {
        boost::asio::post(strand, [self = shared_from_this(), work = std::move(work)]() mutable {
            if (!self->stopped && !self->silent()) work();
        });
    }

    // Set (from any thread) as the network goes away, before its strand has shut it down: from
    // then on no delegate hears from it and no session from a peer.
    std::atomic<bool> silenced{false};
    bool silent() const { return silenced.load(std::memory_order_acquire); }

    // Strand only.
    bool stopped = false;
    void track(const std::shared_ptr<Closable>& resource);
    // Closes every tracked resource still open; work run() queues from now on is dropped.
    void shutdown();
    // Silences the network at once and shuts it down on its strand without waiting; `done`
    // runs there once it has. Any thread.
    void shutdownAsync(std::function<void()> done);

private:
    std::vector<std::weak_ptr<Closable>> tracked_;
    std::size_t purgeAt_ = 64;
};

} // namespace PeerConnectivity::detail
