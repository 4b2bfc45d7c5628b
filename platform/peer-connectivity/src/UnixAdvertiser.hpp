#pragma once
// The advertiser of the Unix-socket network: listens in the rendezvous folder, announces itself
// on each browser's presence connection and hands invitations to its delegate.

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "FramedConnection.hpp"
#include "NetworkCore.hpp"
#include "PeerConnectivity/NearbyServiceAdvertiser.hpp"
#include "RendezvousDirectory.hpp"

namespace PeerConnectivity::detail {

class UnixAdvertiser : public NearbyServiceAdvertiser, public std::enable_shared_from_this<UnixAdvertiser> {
public:
    UnixAdvertiser(std::shared_ptr<NetworkCore> core, PeerID me, DiscoveryInfo info, std::string serviceType);
    ~UnixAdvertiser() override;

    const PeerID& myPeerID() const override { return me_; }
    const std::string& serviceType() const override { return serviceType_; }
    void setDelegate(std::weak_ptr<NearbyServiceAdvertiserDelegate> delegate) override;
    void startAdvertisingPeer() override;
    void stopAdvertisingPeer() override;

private:
    std::shared_ptr<NearbyServiceAdvertiserDelegate> delegate();
    // Strand only.
    void startOnStrand();
    void stopOnStrand();
    void accepted(boost::asio::local::stream_protocol::socket socket);
    void firstFrame(const std::shared_ptr<FramedConnection>& connection, const Frame& frame);

    const std::shared_ptr<NetworkCore> core_;
    const PeerID me_;
    const DiscoveryInfo info_;
    const std::string serviceType_;
    std::mutex mutex_;
    std::weak_ptr<NearbyServiceAdvertiserDelegate> delegate_;
    // Strand only.
    std::shared_ptr<RendezvousListener> listener_;
    std::set<std::shared_ptr<FramedConnection>> presences_; // browsers that see us
};

} // namespace PeerConnectivity::detail
