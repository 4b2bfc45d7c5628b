#pragma once
// The phone app's side of pairing: advertises the pairing service, accepts (or declines) an
// invitation, answers the computer's pairing request with an identifier and a token pair, and
// checks the computer's acknowledgement.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DeviceDiscovery/PairingMessages.hpp"
#include "PeerConnectivity/PeerNetwork.hpp"

namespace FakePhonePairing {

struct Options {
    std::string displayName = "Fake Phone";
    Foundation::UUID identifier; // a new one unless given
    DeviceDiscovery::PushToken token{"fake-user-token", "fake-device-token"};
    std::string ackValue = "fake-ack";
    bool declineInvitations = false;
    std::string serviceType = "snvl-discover";
};

class FakePhone : public PeerConnectivity::NearbyServiceAdvertiserDelegate,
                  public PeerConnectivity::SessionDelegate,
                  public std::enable_shared_from_this<FakePhone> {
public:
    using Log = std::function<void(const std::string& line)>;
    // Told once: true after a correct acknowledgement, false when pairing cannot succeed.
    using Finished = std::function<void(bool paired)>;

    // The network must outlive the phone; the phone does not keep it.
    static std::shared_ptr<FakePhone> create(PeerConnectivity::PeerNetwork& network, Options options, Log log,
                                             Finished finished);
    void start();
    void stop();
    const PeerConnectivity::PeerID& peerId() const { return peerId_; }

    void advertiserDidReceiveInvitationFromPeer(PeerConnectivity::NearbyServiceAdvertiser& advertiser,
                                                const PeerConnectivity::PeerID& peer,
                                                const std::optional<Foundation::Data>& context,
                                                PeerConnectivity::InvitationHandler handler) override;
    void advertiserDidNotStartAdvertisingPeer(PeerConnectivity::NearbyServiceAdvertiser& advertiser,
                                              const PeerConnectivity::PeerConnectivityError& error) override;
    void sessionPeerDidChangeState(PeerConnectivity::Session& session, const PeerConnectivity::PeerID& peer,
                                   PeerConnectivity::SessionState state) override;
    void sessionDidReceiveData(PeerConnectivity::Session& session, const Foundation::Data& data,
                               const PeerConnectivity::PeerID& peer) override;

private:
    FakePhone(PeerConnectivity::PeerNetwork& network, Options options, Log log, Finished finished);
    void finish(bool paired);

    Options options_;
    Log log_;
    Finished finished_;
    PeerConnectivity::PeerID peerId_;
    std::shared_ptr<PeerConnectivity::NearbyServiceAdvertiser> advertiser_;
    std::shared_ptr<PeerConnectivity::Session> session_;
    // Callback queue only.
    std::optional<Foundation::UUID> computerId_;
    bool finishedOnce_ = false;
};

} // namespace FakePhonePairing
