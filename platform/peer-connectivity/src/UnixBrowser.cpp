/*
 * Runs the browser side on the strand. Starting opens a RendezvousWatch and lists the folder; each
 * socket name of the service type, other than this peer's own, is probed by connecting and sending
 * a browse frame. The advertiser's first reply names the peer, whom the delegate is told of as
 * found. The presence connection stays open, and its close reports the peer lost. An invitation
 * reuses the socket path learned during probing, opens a second connection, and is settled once,
 * by the reply, the close or the time-out.
 */
#include "UnixBrowser.hpp"

#include <dirent.h>

#include <boost/asio/steady_timer.hpp>

#include "ControlMessages.hpp"
#include "SessionTransport.hpp"
#include "UnixLink.hpp"

namespace PeerConnectivity::detail {

namespace {

// One invitation on its way: settled once, by the answer, the connection's end or the time-out.
struct Invitation : Closable {
    Invitation(const std::shared_ptr<NetworkCore>& core, std::shared_ptr<FramedConnection> c)
        : connection(std::move(c)), timer(core->strand) {}
    // Marks the invitation settled before closing, so the timer and connection handlers report
    // nothing during shutdown.
    void abort() override {
        settled = true;
        timer.cancel();
        connection->abort();
    }
    std::shared_ptr<FramedConnection> connection;
    boost::asio::steady_timer timer;
    bool settled = false;
};

} // namespace

UnixBrowser::UnixBrowser(std::shared_ptr<NetworkCore> core, PeerID me, std::string serviceType)
    : core_(std::move(core)), me_(std::move(me)), serviceType_(std::move(serviceType)) {}

UnixBrowser::~UnixBrowser() {
    // May run on any thread: the strand closes what this browser held.
    boost::asio::post(core_->strand, [watch = std::move(watch_), presences = std::move(presences_)] {
        if (watch) watch->close();
        for (auto& [name, p] : presences) p.connection->closeOnStrand();
    });
}

void UnixBrowser::setDelegate(std::weak_ptr<NearbyServiceBrowserDelegate> d) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(d);
}

std::shared_ptr<NearbyServiceBrowserDelegate> UnixBrowser::delegate() {
    if (core_->silent()) return nullptr; // the network has gone: nobody hears from it
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void UnixBrowser::startBrowsingForPeers() {
    core_->run([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startOnStrand();
    });
}

void UnixBrowser::stopBrowsingForPeers() {
    core_->run([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stopOnStrand();
    });
}

void UnixBrowser::invitePeer(const PeerID& peer, std::shared_ptr<Session> session,
                             std::optional<Foundation::Data> context, std::chrono::milliseconds timeout) {
    // A null session is dropped before any work is queued, and nothing is reported for it.
    if (!session) return;
    core_->run([weak = weak_from_this(), peer, session, context = std::move(context), timeout] {
        if (auto self = weak.lock()) self->inviteOnStrand(peer, session, context, timeout);
    });
}

void UnixBrowser::startOnStrand() {
    // A start while already watching does nothing; stopOnStrand resets watch_.
    if (watch_) return;
    auto fail = [&](const PeerConnectivityError& e) {
        if (auto d = delegate()) d->browserDidNotStartBrowsingForPeers(*this, e);
    };
    if (!isValidServiceType(serviceType_)) {
        return fail({PeerConnectivityError::Code::invalidParameter, "invalid service type \"" + serviceType_ + "\""});
    }
    if (auto ok = prepareRendezvousDirectory(core_->directory); !ok) return fail(ok.error());
    auto watch = RendezvousWatch::open(core_, core_->directory);
    if (!watch) return fail(watch.error());
    watch_ = std::move(*watch);
    std::weak_ptr<UnixBrowser> weak = weak_from_this();
    // Watch before listing, so that nothing that appears in between is missed.
    watch_->watch(
        [weak](const std::string& name) {
            if (auto self = weak.lock()) self->probe(name);
        },
        [weak] {
            if (auto self = weak.lock()) self->scan();
        });
    scan();
}

void UnixBrowser::stopOnStrand() {
    if (watch_) {
        watch_->close();
        watch_.reset();
    }
    auto presences = std::move(presences_);
    presences_.clear();
    for (auto& [name, p] : presences) p.connection->closeOnStrand();
}

// An unreadable folder gives an empty list. Names are collected and the folder is closed before
// probing; probe rejects names such as "." and ".." along with any other name that is not of this
// service type.
void UnixBrowser::scan() {
    std::vector<std::string> names;
    if (auto* d = ::opendir(core_->directory.c_str())) {
        while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    for (const auto& n : names) probe(n);
}

// "<service type>.<IDENTITY>", not our own, not already known.
void UnixBrowser::probe(const std::string& name) {
    // Names reported after stop are ignored.
    if (!watch_) return;
    const auto identity = identityInSocketName(name, serviceType_);
    // A name already in presences_ is not probed again, whether it is still connecting or already
    // announced.
    if (!identity || *identity == me_.identity() || presences_.contains(name)) return;
    const auto path = core_->directory + "/" + name;
    auto connection = FramedConnection::make(core_);
    // The entry is added before connecting, so a second event for the same name during the connect
    // is skipped.
    presences_[name] = Presence{connection, *identity, std::nullopt};
    std::weak_ptr<UnixBrowser> weak = weak_from_this();
    connection->connect(path, [weak, name, path, identity = *identity,
                               connection](std::expected<void, PeerConnectivityError> connected) {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->presences_.find(name);
        // Stop may have removed the entry, or a later probe of the same name may have replaced it;
        // comparing connections keeps a stale connect result from acting.
        if (it == self->presences_.end() || it->second.connection != connection) return;
        if (!connected) {
            self->presences_.erase(it); // a stale socket, or not ours
            return;
        }
        // known_ is filled on connect, before any announcement, and presenceClosed does not clear
        // it; invitations look up paths here by identity.
        self->known_[identity] = path;
        connection->begin(
            [weak, name](Frame frame) {
                if (auto s = weak.lock()) s->presenceFrame(name, frame);
            },
            [weak, name] {
                if (auto s = weak.lock()) s->presenceClosed(name);
            });
        // The browse frame tells the advertiser that this connection is a presence, not an
        // invitation.
        connection->sendOnStrand(FrameKind::browse, {});
    });
}

void UnixBrowser::presenceFrame(const std::string& name, const Frame& frame) {
    auto it = presences_.find(name);
    // Only the first announcement counts; later frames on a named presence are ignored.
    if (it == presences_.end() || it->second.peer) return;
    auto announced = decodeControl<AnnouncedPeer>(frame);
    // A reply that does not decode, or that names an identity other than the one in the socket
    // name, ends the presence without any report.
    if (!announced || announced->identity != it->second.identity) {
        it->second.connection->closeOnStrand();
        presences_.erase(it);
        return;
    }
    PeerID peer(announced->displayName, announced->identity);
    it->second.peer = peer;
    if (auto d = delegate()) d->browserFoundPeer(*this, peer, announced->discoveryInfo);
}

void UnixBrowser::presenceClosed(const std::string& name) {
    auto it = presences_.find(name);
    if (it == presences_.end()) return;
    auto peer = it->second.peer;
    presences_.erase(it);
    // Lost is reported only for peers that were found; a presence that closed before announcing
    // leaves silently.
    if (peer) {
        if (auto d = delegate()) d->browserLostPeer(*this, *peer);
    }
}

void UnixBrowser::inviteOnStrand(const PeerID& peer, const std::shared_ptr<Session>& session,
                                 const std::optional<Foundation::Data>& context, std::chrono::milliseconds timeout) {
    // The session records the pending invitation first, so that failed() below reports
    // notConnected for it.
    SessionTransport::invitationPending(*session, peer);
    std::weak_ptr<Session> weakSession = session;
    auto failed = [weakSession, peer] {
        if (auto s = weakSession.lock()) SessionTransport::invitationFailed(*s, peer);
    };
    auto known = known_.find(peer.identity());
    // An identity never reached by a probe fails at once.
    if (known == known_.end()) return failed();

    auto invitation = std::make_shared<Invitation>(core_, FramedConnection::make(core_));
    // Tracked so that shutdown aborts it.
    core_->track(invitation);
    // Settles the invitation once; true for the one caller that settles it.
    auto settle = [invitation] {
        // Whichever comes first of the answer, the close, a failed connect or the time-out settles
        // the invitation; later ones get false and do nothing.
        if (invitation->settled) return false;
        invitation->settled = true;
        invitation->timer.cancel();
        return true;
    };
    // One time-out covers both connecting and waiting for the answer.
    invitation->timer.expires_after(timeout);
    invitation->timer.async_wait([invitation, settle, failed](const boost::system::error_code& e) {
        // e is set when settle() cancelled the timer, so an answered invitation does not also time
        // out.
        if (e || !settle()) return;
        invitation->connection->closeOnStrand();
        failed();
    });
    const auto invite = encodeControl(InvitePayload{me_.identity(), me_.displayName(), context});
    std::weak_ptr<FramedConnection> weakConnection = invitation->connection;
    invitation->connection->connect(known->second, [invitation, settle, failed, weakSession, weakConnection, peer,
                                                    invite](std::expected<void, PeerConnectivityError> connected) {
        if (!connected) {
            if (settle()) failed();
            return;
        }
        auto& connection = invitation->connection;
        connection->begin(
            [settle, failed, weakSession, weakConnection, peer](Frame frame) {
                if (!settle()) return;
                auto c = weakConnection.lock();
                auto s = weakSession.lock();
                // Any reply but accept counts as a refusal, and a connection or session that is
                // gone also fails the invitation.
                if (frame.kind != static_cast<std::uint8_t>(FrameKind::accept) || !c || !s) {
                    if (c) c->closeOnStrand();
                    return failed();
                }
                // On accept, this same connection becomes the session's link to the peer.
                joinSession(c, s, peer);
            },
            [settle, failed] {
                if (settle()) failed();
            });
        // The invite is sent after begin, so its reply already has a handler.
        connection->sendOnStrand(FrameKind::invite, invite.span());
    });
}

} // namespace PeerConnectivity::detail
