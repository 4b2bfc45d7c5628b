#pragma once
// A session joins this peer with the peers that accepted an invitation into it, or into whose
// invitation it was given. Data messages keep their boundaries and arrive in order.
//
// Delegate calls arrive on the network's callback queue (see PeerNetwork), one at a time, in
// the order the events happened. The delegate is held weakly. send(), connectedPeers() and
// disconnect() may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "Foundation/Data.hpp"
#include "PeerConnectivity/PeerConnectivityError.hpp"
#include "PeerConnectivity/PeerID.hpp"

namespace PeerConnectivity {

// Where delegate calls run: a serial executor (a strand of the network loop group, or a
// queue a test drives). Work posted to it runs later, one item at a time, in order.
using Executor = boost::asio::any_io_executor;

enum class SessionState : int { notConnected = 0, connecting = 1, connected = 2 };
enum class SessionSendDataMode { reliable, unreliable };

class Session;

class SessionDelegate {
public:
    virtual ~SessionDelegate() = default;
    virtual void sessionPeerDidChangeState(Session& session, const PeerID& peer, SessionState state) = 0;
    virtual void sessionDidReceiveData(Session& session, const Foundation::Data& data, const PeerID& peer) = 0;
    // Decides whether the peer may join. The stand-in has no security identities, so the
    // certificate is always absent; without a delegate the peer is accepted.
    virtual void sessionDidReceiveCertificate(Session& session,
                                              const std::optional<std::vector<Foundation::Data>>& certificate,
                                              const PeerID& peer, std::function<void(bool accept)> handler) {
        (void)session, (void)certificate, (void)peer;
        handler(true);
    }
};

namespace detail {
struct Link;
struct SessionTransport;
} // namespace detail

class Session : public std::enable_shared_from_this<Session> {
public:
    // The largest data message a session sends or takes.
    static constexpr std::size_t maximumMessageSize = 1024 * 1024;

    // queueOwner keeps what the callback queue runs on alive for as long as the session lives
    // (the network's loop), so a session may outlive its network.
    Session(PeerID myPeerID, Executor callbackQueue, std::shared_ptr<const void> queueOwner = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const PeerID& myPeerID() const { return myPeerID_; }
    std::vector<PeerID> connectedPeers() const;
    void setDelegate(std::weak_ptr<SessionDelegate> delegate);

    // Sends one message to each of the peers; every one of them must be connected.
    std::expected<void, PeerConnectivityError> send(const Foundation::Data& data, const std::vector<PeerID>& peers,
                                                    SessionSendDataMode mode);
    // Leaves the session: every peer is reported as not connected.
    void disconnect();

private:
    friend struct detail::SessionTransport;
    struct Member {
        PeerID peer;
        std::shared_ptr<detail::Link> link;
        bool accepted = false;  // our certificate decision was yes
        bool peerReady = false; // the peer's decision was yes
        bool connected = false;
    };

    std::shared_ptr<SessionDelegate> delegate() const;
    void report(const PeerID& peer, SessionState state);

    PeerID myPeerID_;
    std::shared_ptr<const void> queueOwner_; // outlives callbackQueue_
    Executor callbackQueue_;
    mutable std::mutex mutex_;
    std::weak_ptr<SessionDelegate> delegate_;
    std::vector<Member> members_;
    std::set<PeerID> pendingInvitations_;
    bool disconnected_ = false;
};

} // namespace PeerConnectivity
