#pragma once
// Makes the browsers, advertisers and sessions of one peer-to-peer medium. Every delegate call
// of the objects a network makes arrives on that network's callback queue: serially, in the
// order of events, never inline inside a call the program made.

#include <memory>
#include <string>

#include "PeerConnectivity/NearbyServiceAdvertiser.hpp"
#include "PeerConnectivity/NearbyServiceBrowser.hpp"
#include "PeerConnectivity/Session.hpp"

namespace PeerConnectivity {

class PeerNetwork {
public:
    virtual ~PeerNetwork() = default;
    virtual std::shared_ptr<Session> makeSession(const PeerID& myPeerID) = 0;
    virtual std::shared_ptr<NearbyServiceBrowser> makeBrowser(const PeerID& myPeerID,
                                                              const std::string& serviceType) = 0;
    virtual std::shared_ptr<NearbyServiceAdvertiser> makeAdvertiser(const PeerID& myPeerID, DiscoveryInfo info,
                                                                    const std::string& serviceType) = 0;
};

} // namespace PeerConnectivity
