#pragma once
// The browser of the Unix-socket network: watches the rendezvous folder for advertisers of its
// service type, keeps a presence connection to each (found when it announces itself, lost when
// it closes) and opens a further connection for each invitation.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FramedConnection.hpp"
#include "NetworkCore.hpp"
#include "PeerConnectivity/NearbyServiceBrowser.hpp"
#include "RendezvousDirectory.hpp"

namespace PeerConnectivity::detail {

class UnixBrowser : public NearbyServiceBrowser, public std::enable_shared_from_this<UnixBrowser> {
public:
    UnixBrowser(std::shared_ptr<NetworkCore> core, PeerID me, std::string serviceType);
    ~UnixBrowser() override;

    const PeerID& myPeerID() const override { return me_; }
    const std::string& serviceType() const override { return serviceType_; }
    void setDelegate(std::weak_ptr<NearbyServiceBrowserDelegate> delegate) override;
    void startBrowsingForPeers() override;
    void stopBrowsingForPeers() override;
    void invitePeer(const PeerID& peer, std::shared_ptr<Session> session, std::optional<Foundation::Data> context,
                    std::chrono::milliseconds timeout) override;

private:
    struct Presence {
        std::shared_ptr<FramedConnection> connection;
        std::string identity;       // as its socket's name gives it
        std::optional<PeerID> peer; // once it announced itself
    };

    std::shared_ptr<NearbyServiceBrowserDelegate> delegate();
    // Strand only.
    void startOnStrand();
    void stopOnStrand();
    void scan();
    void probe(const std::string& name);
    void presenceFrame(const std::string& name, const Frame& frame);
    void presenceClosed(const std::string& name);
    void inviteOnStrand(const PeerID& peer, const std::shared_ptr<Session>& session,
                        const std::optional<Foundation::Data>& context, std::chrono::milliseconds timeout);

    const std::shared_ptr<NetworkCore> core_;
    const PeerID me_;
    const std::string serviceType_;
    std::mutex mutex_;
    std::weak_ptr<NearbyServiceBrowserDelegate> delegate_;
    // Strand only.
    std::shared_ptr<RendezvousWatch> watch_;
    std::map<std::string, Presence> presences_; // by socket name
    std::map<std::string, std::string> known_;  // identity -> socket path
};

} // namespace PeerConnectivity::detail
