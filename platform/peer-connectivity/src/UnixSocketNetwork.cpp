#include "PeerConnectivity/UnixSocketNetwork.hpp"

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
    if (core_->strand.running_in_this_thread()) {
        core_->silenced.store(true);
        core_->shutdown();
        return;
    }
    // Silent from here on; everything queued before this still runs on the strand first (a
    // farewell close, say), then the network closes its sockets and listeners there. Nothing
    // waits for the strand, so the network may go on any thread, one of its loops included.
    core_->shutdownAsync({});
}

void UnixSocketNetwork::shutdown(std::function<void()> done) { core_->shutdownAsync(std::move(done)); }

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
