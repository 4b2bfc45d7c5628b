#pragma once
// Looks for advertisers of one service type and invites them into sessions. Delegate calls
// arrive on the network's callback queue; the delegate is held weakly.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Data.hpp"
#include "PeerConnectivity/PeerConnectivityError.hpp"
#include "PeerConnectivity/PeerID.hpp"

namespace PeerConnectivity {

using DiscoveryInfo = std::map<std::string, std::string>;
class NearbyServiceBrowser;
class Session;

class NearbyServiceBrowserDelegate {
public:
    virtual ~NearbyServiceBrowserDelegate() = default;
    virtual void browserFoundPeer(NearbyServiceBrowser& browser, const PeerID& peer, const DiscoveryInfo& info) = 0;
    virtual void browserLostPeer(NearbyServiceBrowser& browser, const PeerID& peer) = 0;
    virtual void browserDidNotStartBrowsingForPeers(NearbyServiceBrowser& browser,
                                                    const PeerConnectivityError& error) = 0;
};

class NearbyServiceBrowser {
public:
    virtual ~NearbyServiceBrowser() = default;
    virtual const PeerID& myPeerID() const = 0;
    virtual const std::string& serviceType() const = 0;
    virtual void setDelegate(std::weak_ptr<NearbyServiceBrowserDelegate> delegate) = 0;
    virtual void startBrowsingForPeers() = 0;
    virtual void stopBrowsingForPeers() = 0;
    // Invites a found peer into the session. When the peer accepts, the session reports it as
    // connecting, then connected; when it declines, cannot be reached or does not answer
    // within the time-out, as not connected.
    virtual void invitePeer(const PeerID& peer, std::shared_ptr<Session> session,
                            std::optional<Foundation::Data> context, std::chrono::milliseconds timeout) = 0;
};

// 1 to 15 characters: lower-case ASCII letters, digits and hyphens, not starting or ending
// with a hyphen, no two hyphens in a row.
bool isValidServiceType(const std::string& serviceType);

} // namespace PeerConnectivity
