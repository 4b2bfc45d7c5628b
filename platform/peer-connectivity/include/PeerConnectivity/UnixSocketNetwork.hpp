#pragma once
// A peer-to-peer medium between processes of the same user on one machine.
//
// Advertisers listen on a Unix socket named "<service type>.<identity>" in a private
// rendezvous directory (mode 0700, owned by the user). Browsers watch that directory, keep a
// presence connection to each advertiser (found when it answers, lost when it closes) and open
// a further connection for each invitation. Every connection is checked to belong to a process
// of the same user. Frames are a 4-byte big-endian length, a kind byte and the payload, so
// messages keep their boundaries; frames over Session::maximumMessageSize + 1 close the
// connection.
//
// The network runs on a loop group (Foundation::EventLoopGroup::shared() unless given one):
// one strand holds all of its state, does its I/O and runs every delegate call (the callback
// queue). Destroying the network (or shutdown()) closes every connection and listener it has,
// on its strand and without waiting for it; no browser or advertiser delegate hears from it
// from that moment, and its sessions hear nothing more from peers.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "PeerConnectivity/PeerNetwork.hpp"

namespace Foundation {
class EventLoopGroup;
} // namespace Foundation

namespace PeerConnectivity {

namespace detail {
struct NetworkCore;
} // namespace detail

class UnixSocketNetwork : public PeerNetwork {
public:
    // "$XDG_RUNTIME_DIR/sonavel-peer-connectivity", or "/tmp/sonavel-peer-connectivity-<uid>"
    // when XDG_RUNTIME_DIR is unset or not absolute.
    static std::string defaultRendezvousDirectory();
    // Creates the directory (0700) if needed and checks that it is a real directory of this
    // user that nobody else can enter.
    static std::expected<void, PeerConnectivityError> prepareRendezvousDirectory(const std::string& path);

    // A null group means the process's shared one.
    explicit UnixSocketNetwork(std::string rendezvousDirectory = defaultRendezvousDirectory(),
                               std::shared_ptr<Foundation::EventLoopGroup> group = nullptr);
    ~UnixSocketNetwork() override;
    UnixSocketNetwork(const UnixSocketNetwork&) = delete;
    UnixSocketNetwork& operator=(const UnixSocketNetwork&) = delete;

    // Silences the network at once and closes everything it has on its strand; `done` runs there
    // once it is closed. The network is of no further use. Any thread; waits for nothing.
    void shutdown(std::function<void()> done = {});

    const std::string& rendezvousDirectory() const;
    // The strand of the network's state, on which every delegate call runs.
    Executor callbackQueue();

    std::shared_ptr<Session> makeSession(const PeerID& myPeerID) override;
    std::shared_ptr<NearbyServiceBrowser> makeBrowser(const PeerID& myPeerID, const std::string& serviceType) override;
    std::shared_ptr<NearbyServiceAdvertiser> makeAdvertiser(const PeerID& myPeerID, DiscoveryInfo info,
                                                            const std::string& serviceType) override;

private:
    std::shared_ptr<detail::NetworkCore> core_;
};

} // namespace PeerConnectivity
