#include "PeerConnectivity/UnixSocketNetwork.hpp"

#include <future>

#include "NetworkCore.hpp"
#include "RendezvousDirectory.hpp"
#include "UnixAdvertiser.hpp"
#include "UnixBrowser.hpp"

namespace PeerConnectivity {

std::string UnixSocketNetwork::defaultRendezvousDirectory() { return detail::defaultRendezvousDirectory(); }

std::expected<void, PeerConnectivityError> UnixSocketNetwork::prepareRendezvousDirectory(const std::string& path) {
    return detail::prepareRendezvousDirectory(path);
}

UnixSocketNetwork::UnixSocketNetwork(std::string rendezvousDirectory, std::shared_ptr<Foundation::EventLoopGroup> group)
    : core_(std::make_shared<detail::NetworkCore>(group ? std::move(group) : Foundation::EventLoopGroup::shared(),
                                                  std::move(rendezvousDirectory))) {}

UnixSocketNetwork::~UnixSocketNetwork() {
    auto core = core_;
    if (core->strand.running_in_this_thread()) {
        core->shutdown();
        return;
    }
    if (core->group->isLoopThread()) {
        // Waiting here could wait for this very thread: the strand finishes on its own.
        boost::asio::post(core->strand, [core] { core->shutdown(); });
        return;
    }
    // Everything queued before this runs first (a farewell close, say); once the strand has
    // shut the network down, nothing of it runs any more.
    std::promise<void> done;
    boost::asio::post(core->strand, [core, &done] {
        core->shutdown();
        done.set_value();
    });
    done.get_future().wait();
}

const std::string& UnixSocketNetwork::rendezvousDirectory() const { return core_->directory; }

Executor UnixSocketNetwork::callbackQueue() { return core_->strand; }

std::shared_ptr<Session> UnixSocketNetwork::makeSession(const PeerID& me) {
    return std::make_shared<Session>(me, callbackQueue(), core_);
}

std::shared_ptr<NearbyServiceBrowser> UnixSocketNetwork::makeBrowser(const PeerID& me, const std::string& serviceType) {
    return std::make_shared<detail::UnixBrowser>(core_, me, serviceType);
}

std::shared_ptr<NearbyServiceAdvertiser> UnixSocketNetwork::makeAdvertiser(const PeerID& me, DiscoveryInfo info,
                                                                           const std::string& serviceType) {
    return std::make_shared<detail::UnixAdvertiser>(core_, me, std::move(info), serviceType);
}

} // namespace PeerConnectivity
