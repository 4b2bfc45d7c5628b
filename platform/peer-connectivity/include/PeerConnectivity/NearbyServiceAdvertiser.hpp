#pragma once
// Makes this peer findable under one service type and receives invitations. Delegate calls
// arrive on the network's callback queue; the delegate is held weakly.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Data.hpp"
#include "PeerConnectivity/NearbyServiceBrowser.hpp"
#include "PeerConnectivity/PeerConnectivityError.hpp"
#include "PeerConnectivity/PeerID.hpp"

namespace PeerConnectivity {

class NearbyServiceAdvertiser;
class Session;

// Answers one invitation, once, from any thread: accept into the session, or decline.
using InvitationHandler = std::function<void(bool accept, std::shared_ptr<Session> session)>;

class NearbyServiceAdvertiserDelegate {
public:
    virtual ~NearbyServiceAdvertiserDelegate() = default;
    virtual void advertiserDidReceiveInvitationFromPeer(NearbyServiceAdvertiser& advertiser, const PeerID& peer,
                                                        const std::optional<Foundation::Data>& context,
                                                        InvitationHandler handler) = 0;
    virtual void advertiserDidNotStartAdvertisingPeer(NearbyServiceAdvertiser& advertiser,
                                                      const PeerConnectivityError& error) = 0;
};

class NearbyServiceAdvertiser {
public:
    virtual ~NearbyServiceAdvertiser() = default;
    virtual const PeerID& myPeerID() const = 0;
    virtual const std::string& serviceType() const = 0;
    virtual void setDelegate(std::weak_ptr<NearbyServiceAdvertiserDelegate> delegate) = 0;
    virtual void startAdvertisingPeer() = 0;
    virtual void stopAdvertisingPeer() = 0;
};

} // namespace PeerConnectivity
