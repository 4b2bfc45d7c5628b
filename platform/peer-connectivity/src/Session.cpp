/*
 * Implements the public Session and the hooks a network drives through SessionTransport. A mutex
 * guards the member list, the pending invitations, the disconnected flag and the delegate pointer.
 * Methods change that state under the lock, then close links and call the delegate only after
 * releasing it, so delegate code can call back into the session. A member becomes connected only
 * once two flags are set, in either order: accepted, by the local certificate decision, and
 * peerReady, by the peer's ready frame.
 */
#include "PeerConnectivity/Session.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/post.hpp>

#include "SessionTransport.hpp"

namespace PeerConnectivity {

Session::Session(PeerID myPeerID, Executor callbackQueue, std::shared_ptr<const void> queueOwner)
    : myPeerID_(std::move(myPeerID)), queueOwner_(std::move(queueOwner)), callbackQueue_(std::move(callbackQueue)) {}

Session::~Session() {
    // Leaving without a word would keep the peer waiting for a closed session.
    for (auto& m : members_) m.link->close();
}

// Members still waiting on either handshake flag are left out.
std::vector<PeerID> Session::connectedPeers() const {
    std::lock_guard lock(mutex_);
    std::vector<PeerID> out;
    for (const auto& m : members_) {
        if (m.connected) out.push_back(m.peer);
    }
    return out;
}

void Session::setDelegate(std::weak_ptr<SessionDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<SessionDelegate> Session::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void Session::report(const PeerID& peer, SessionState state) {
    if (auto d = delegate()) d->sessionPeerDidChangeState(*this, peer, state);
}

std::expected<void, PeerConnectivityError> Session::send(const Foundation::Data& data, const std::vector<PeerID>& peers,
                                                         SessionSendDataMode) {
    // Every check runs before any frame is sent, so one unknown or unconnected peer fails the
    // whole call and no peer gets the data.
    if (peers.empty())
        return std::unexpected(PeerConnectivityError{PeerConnectivityError::Code::invalidParameter, "no peers"});
    if (data.size() > maximumMessageSize) {
        return std::unexpected(PeerConnectivityError{PeerConnectivityError::Code::messageTooLarge,
                                                     std::to_string(data.size()) + " bytes"});
    }
    // Links are copied under the lock and used after releasing it, so sending never holds mutex_;
    // a link closed in between ignores the send.
    std::vector<std::shared_ptr<detail::Link>> links;
    {
        std::lock_guard lock(mutex_);
        for (const auto& p : peers) {
            auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.peer == p; });
            if (it == members_.end() || !it->connected) {
                return std::unexpected(PeerConnectivityError{PeerConnectivityError::Code::notConnected,
                                                             "peer " + p.displayName() + " is not connected"});
            }
            links.push_back(it->link);
        }
    }
    // Unreliable mode is delivered reliably too: the stand-in's media never drop a message.
    for (auto& l : links) l->send(detail::LinkFrame::data, data);
    return {};
}

// State is swapped out under the lock, and links are closed and peers reported without it.
// disconnected_ stays set, so later linkOpened calls close their links instead of adding members.
void Session::disconnect() {
    std::vector<Member> members;
    std::set<PeerID> pending;
    {
        std::lock_guard lock(mutex_);
        disconnected_ = true;
        members.swap(members_);
        pending.swap(pendingInvitations_);
    }
    std::vector<PeerID> left;
    for (auto& m : members) {
        m.link->close();
        left.push_back(m.peer);
    }
    // Pending invitees are reported here, once each. The swap emptied pendingInvitations_, so a
    // later invitationFailed for them finds nothing to erase and stays silent.
    for (const auto& p : pending) left.push_back(p);
    if (left.empty()) return;
    // Reports go out on the callback queue, and are dropped if the session is gone by then.
    boost::asio::post(callbackQueue_, [weak = weak_from_this(), left] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& p : left) self->report(p, SessionState::notConnected);
    });
}

namespace detail {

Link::Link()
    : id_([] {
          // A process-wide counter that hands out 1, 2, 3 and so on and never 0. Relaxed order is
          // enough because only uniqueness matters.
          static std::atomic<LinkID> next{0};
          return next.fetch_add(1, std::memory_order_relaxed) + 1;
      }()) {}

void SessionTransport::invitationPending(Session& s, const PeerID& peer) {
    std::lock_guard lock(s.mutex_);
    if (!s.disconnected_) s.pendingInvitations_.insert(peer);
}

void SessionTransport::invitationFailed(Session& s, const PeerID& peer) {
    {
        std::lock_guard lock(s.mutex_);
        // Only a peer still pending is reported. One that linkOpened connected, or that disconnect
        // swept up, was already erased and gets no second report.
        if (s.pendingInvitations_.erase(peer) == 0) return;
    }
    s.report(peer, SessionState::notConnected);
}

void SessionTransport::linkOpened(Session& s, const PeerID& peer, std::shared_ptr<Link> link) {
    std::shared_ptr<Link> replaced;
    {
        std::lock_guard lock(s.mutex_);
        // A link opened after disconnect is closed at once and nobody is told.
        if (s.disconnected_) {
            link->close();
            return;
        }
        s.pendingInvitations_.erase(peer);
        auto it = std::find_if(s.members_.begin(), s.members_.end(), [&](const auto& m) { return m.peer == peer; });
        // A new link to the same peer replaces the old one, which closes outside the lock. Lookups
        // by the old link's id no longer find a member.
        if (it != s.members_.end()) {
            replaced = it->link;
            s.members_.erase(it);
        }
        s.members_.push_back(Session::Member{peer, link});
    }
    if (replaced) replaced->close();
    s.report(peer, SessionState::connecting);

    const LinkID key = link->id();
    // decide may be called from any thread; it only posts. The posted work finds the member by
    // key: if link 7 was replaced by link 8 before the answer, the search for 7 fails and the
    // answer is dropped.
    auto decide = [weak = s.weak_from_this(), queue = s.callbackQueue_, key](bool accept) {
        boost::asio::post(queue, [weak, key, accept] {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<Link> l;
            std::optional<PeerID> peer;
            bool nowConnected = false;
            {
                std::lock_guard lock(self->mutex_);
                auto it = std::find_if(self->members_.begin(), self->members_.end(),
                                       [&](const auto& m) { return m.link->id() == key; });
                // A repeated yes is ignored because accepted is already set; a call after a no
                // finds nothing, because the member was erased.
                if (it == self->members_.end() || it->accepted) return;
                l = it->link;
                peer = it->peer;
                if (!accept) {
                    self->members_.erase(it);
                } else {
                    it->accepted = true;
                    nowConnected = it->peerReady;
                    it->connected = nowConnected;
                }
            }
            if (!accept) {
                l->close();
                self->report(*peer, SessionState::notConnected);
                return;
            }
            // The ready frame goes out only after the local yes, so the peer marks this side ready
            // only once it has accepted.
            l->send(LinkFrame::ready, {});
            if (nowConnected) self->report(*peer, SessionState::connected);
        });
    };
    if (auto d = s.delegate()) {
        d->sessionDidReceiveCertificate(s, std::nullopt, peer, std::move(decide));
    } else {
        // Without a delegate the certificate is accepted.
        decide(true);
    }
}

void SessionTransport::frameReceived(Session& s, LinkID link, LinkFrame kind, Foundation::Data payload) {
    std::optional<PeerID> peer;
    bool nowConnected = false;
    bool deliver = false;
    {
        std::lock_guard lock(s.mutex_);
        auto it =
            std::find_if(s.members_.begin(), s.members_.end(), [&](const auto& m) { return m.link->id() == link; });
        if (it == s.members_.end()) return;
        peer = it->peer;
        if (kind == LinkFrame::ready) {
            // A repeated ready frame is ignored, so connected is reported at most once per link.
            if (it->peerReady) return;
            it->peerReady = true;
            nowConnected = it->accepted;
            it->connected = nowConnected;
        } else {
            // A peer sends data only once it is connected, and it connects only after our
            // ready frame; anything earlier is not from a well-behaved peer.
            deliver = it->connected;
        }
    }
    if (nowConnected) s.report(*peer, SessionState::connected);
    if (deliver) {
        if (auto d = s.delegate()) d->sessionDidReceiveData(s, payload, *peer);
    }
}

void SessionTransport::linkClosed(Session& s, LinkID link) {
    std::optional<PeerID> peer;
    {
        std::lock_guard lock(s.mutex_);
        auto it =
            std::find_if(s.members_.begin(), s.members_.end(), [&](const auto& m) { return m.link->id() == link; });
        if (it == s.members_.end()) return;
        peer = it->peer;
        // The member is removed before the report, so connectedPeers and send no longer see it
        // while the delegate runs.
        s.members_.erase(it);
    }
    s.report(*peer, SessionState::notConnected);
}

} // namespace detail
} // namespace PeerConnectivity
