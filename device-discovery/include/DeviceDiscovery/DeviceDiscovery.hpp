#pragma once
// Finds the phone app nearby and pairs it: browses for the phone's peer-to-peer service,
// invites each phone found into a session of its own, sends the pairing request when the phone
// has joined, acknowledges its response and hands its identifier and token pair to the
// delegate. The computer only browses; it never advertises or answers a pairing request.
//
// Each phone has its own session for as long as that session lives. A pairing response is
// taken once, and only from a phone that was sent a request in its own session; any other
// response is printed and dropped. Data over maximumPairingMessageSize is dropped unparsed.
//
// Threads: the owner creates the object, starts and stops browsing and reads its state on the
// main queue. Peer-to-peer callbacks arrive on the network's callback queue; there the object
// only prints and decodes, and everything else (the sessions, the device list, sending,
// the delegate call) runs on the main queue, in the order the callbacks came.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeviceDiscovery/Defaults.hpp"
#include "DeviceDiscovery/PairingMessages.hpp"
#include "DeviceDiscovery/PushToken.hpp"
#include "Foundation/Error.hpp"
#include "Foundation/MainQueue.hpp"
#include "Foundation/PassthroughSubject.hpp"
#include "Foundation/Published.hpp"
#include "Foundation/UUID.hpp"
#include "PeerConnectivity/PeerNetwork.hpp"

namespace DeviceDiscovery {

// Receives each console line without its newline; may be called from any thread.
using ConsoleSink = std::function<void(const std::string& line)>;

class DeviceDiscoveryDelegate {
public:
    virtual ~DeviceDiscoveryDelegate() = default;
    // Called on the main queue with the paired phone's peer identity, its identifier and its
    // token pair.
    virtual void deviceDiscovery(const PeerConnectivity::PeerID& peer, const Foundation::UUID& identifier,
                                 const PushToken& pushToken) = 0;
};

class DeviceDiscovery : public PeerConnectivity::NearbyServiceBrowserDelegate,
                        public PeerConnectivity::SessionDelegate,
                        public std::enable_shared_from_this<DeviceDiscovery> {
public:
    using PushToken = ::DeviceDiscovery::PushToken;

    enum class ConnectionState { connected, connecting, notConnected };

    // One connected phone. Equal when the peer identities are equal.
    class Device {
    public:
        explicit Device(PeerConnectivity::PeerID peerId) : peerId_(peerId), displayName_(peerId_.displayName()) {}
        const PeerConnectivity::PeerID& peerId() const { return peerId_; }
        const std::string& displayName() const { return displayName_; }
        bool operator==(const Device& other) const { return peerId_ == other.peerId_; }

        // Main queue.
        Foundation::Published<ConnectionState> status{ConnectionState::notConnected};

    private:
        PeerConnectivity::PeerID peerId_;
        std::string displayName_;
    };

    // What the object runs on; each empty field takes the process's own.
    struct Environment {
        std::shared_ptr<PeerConnectivity::PeerNetwork> network; // a UnixSocketNetwork in the default place
        std::shared_ptr<Defaults> defaults;                     // FileDefaults at its default path
        std::shared_ptr<Foundation::MainQueue> mainQueue;       // Foundation::MainQueue::current()
        ConsoleSink console;                                    // the system log
        std::chrono::milliseconds invitationTimeout = std::chrono::seconds(35);
    };

    static constexpr const char* defaultsKey = "co.quillstream.device-discovery";
    static constexpr const char* pairingServiceType = "snvl-discover";
    static constexpr const char* fallbackDisplayName = "Sonavel Transfer macOS";

    // Reads (or makes) the pairing identity and stores it back; browsing does not start.
    static std::shared_ptr<DeviceDiscovery> create(const std::string& displayName, const std::string& serviceType,
                                                   Environment environment);
    ~DeviceDiscovery() override;

    const Foundation::UUID& deviceId() const { return deviceId_; }
    const PeerConnectivity::PeerID& peerId() const { return peerId_; }
    void setDelegate(std::weak_ptr<DeviceDiscoveryDelegate> delegate) { delegate_ = std::move(delegate); }

    // Published on the main queue; only this object assigns them. objectWillChange is sent
    // before every assignment of either.
    // The phones that joined and have not left since, in the order they joined.
    Foundation::Published<std::vector<std::shared_ptr<Device>>> devices;
    // True while browsing.
    Foundation::Published<bool> isSearching{false};
    Foundation::PassthroughSubject<Foundation::Void> objectWillChange;

    void startBrowsing();
    void stopBrowsing();

    // PeerConnectivity callbacks (network callback queue).
    void browserFoundPeer(PeerConnectivity::NearbyServiceBrowser& browser, const PeerConnectivity::PeerID& peer,
                          const PeerConnectivity::DiscoveryInfo& info) override;
    void browserLostPeer(PeerConnectivity::NearbyServiceBrowser& browser,
                         const PeerConnectivity::PeerID& peer) override;
    void browserDidNotStartBrowsingForPeers(PeerConnectivity::NearbyServiceBrowser& browser,
                                            const PeerConnectivity::PeerConnectivityError& error) override;
    void sessionPeerDidChangeState(PeerConnectivity::Session& session, const PeerConnectivity::PeerID& peer,
                                   PeerConnectivity::SessionState state) override;
    void sessionDidReceiveData(PeerConnectivity::Session& session, const Foundation::Data& data,
                               const PeerConnectivity::PeerID& peer) override;
    void sessionDidReceiveCertificate(PeerConnectivity::Session& session,
                                      const std::optional<std::vector<Foundation::Data>>& certificate,
                                      const PeerConnectivity::PeerID& peer, std::function<void(bool)> handler) override;

private:
    DeviceDiscovery(Foundation::UUID deviceId, PeerConnectivity::PeerID peerId, Environment environment);

    enum class Pairing { idle, requestSent, paired };
    struct PeerSession {
        std::shared_ptr<PeerConnectivity::Session> session;
        Pairing pairing = Pairing::idle;
    };

    // Main queue.
    void invite(const PeerConnectivity::PeerID& peer, std::chrono::milliseconds timeout);
    void stateChanged(const PeerConnectivity::Session* session, const PeerConnectivity::PeerID& peer,
                      PeerConnectivity::SessionState state);
    void responseReceived(const PeerConnectivity::Session* session, const PeerConnectivity::PeerID& peer,
                          const PairingResponse_V0& response);
    std::expected<void, Foundation::Error> sendPairingRequest(const PeerConnectivity::PeerID& peer);
    std::expected<void, Foundation::Error> sendPairingComplete(const PeerConnectivity::PeerID& peer,
                                                               const std::string& ackValue);
    std::expected<void, Foundation::Error> send(const PeerConnectivity::PeerID& peer, const Foundation::Data& data);
    void removeDevices(const PeerConnectivity::PeerID& peer);
    void print(const std::string& line) const;
    void onMain(std::function<void()> work);

    Foundation::UUID deviceId_;
    PeerConnectivity::PeerID peerId_;
    Environment environment_;
    std::shared_ptr<PeerConnectivity::NearbyServiceBrowser> browser_;
    std::map<PeerConnectivity::PeerID, PeerSession> sessions_; // one per phone
    std::weak_ptr<DeviceDiscoveryDelegate> delegate_;
};

} // namespace DeviceDiscovery
