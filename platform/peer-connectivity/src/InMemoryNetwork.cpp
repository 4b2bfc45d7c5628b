/*
 * Runs browsers, advertisers and session links inside one process on an io_context that no thread
 * runs. The test drives that context with runOne() and runUntilIdle(), and moves a clock with
 * advance(). State is shared by every object the network makes. It holds one mutex, raw pointers
 * to the live browsers and advertisers, and timers keyed by that clock. Starting or stopping
 * either side calls found() or lost() on matching browsers under the mutex. Every delegate and
 * session callback is posted to the context, so nothing reaches them until the test runs it. An
 * invitation goes to the advertiser's delegate with a handler, and the handler or the timeout,
 * whichever comes first, decides the outcome. An accepted invitation creates two cross-wired
 * InMemoryLinks. Destroying the network stops all queuing and drops pending work.
 */
#include "PeerConnectivity/InMemoryNetwork.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "SessionTransport.hpp"

namespace PeerConnectivity {

namespace {
class InMemoryBrowser;
class InMemoryAdvertiser;
} // namespace

// An io_context that no thread runs: the test drives it. Shutting it down drops the work
// still queued, which may hold sessions whose links hold this state.
struct DrivenContext : boost::asio::io_context {
    // A concurrency hint of 1: the context is only ever run from the test's thread.
    DrivenContext() : boost::asio::io_context(1) {}
    // io_context::shutdown() destroys handlers that have not run, without calling them.
    void dropPending() { shutdown(); }
};

struct InMemoryNetwork::State : std::enable_shared_from_this<InMemoryNetwork::State> {
    std::mutex mutex;
    DrivenContext context;
    bool closed = false; // the network is gone: nothing more is queued
    // Time as the network sees it, moved only by advance(); timers compare against it.
    std::chrono::milliseconds now{0};
    // A multimap keeps timers with the same due time; they fire in insertion order.
    std::multimap<std::chrono::milliseconds, std::function<void()>> timers;
    std::optional<PeerConnectivityError> browsingFailure;
    // Registered by makeBrowser()/makeAdvertiser() and erased by the destructors, both under the
    // mutex, so the lists hold only live objects.
    std::vector<InMemoryBrowser*> browsers;
    std::vector<InMemoryAdvertiser*> advertisers;

    void post(std::function<void()> work) {
        std::lock_guard lock(mutex);
        postLocked(std::move(work));
    }
    // Under the mutex.
    void postLocked(std::function<void()> work) {
        // Once the network is destroyed, posted work is dropped without running.
        if (!closed) boost::asio::post(context, std::move(work));
    }
};

namespace {

using State = InMemoryNetwork::State;

struct AdvertiserSnapshot {
    PeerID peer;
    DiscoveryInfo info;
};

// One end of an in-memory session link. send() and close() act on the other end's session, each
// through posted work.
class InMemoryLink : public detail::Link {
public:
    InMemoryLink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Weak references, so a link keeps neither the other end nor its session alive.
    void connect(std::weak_ptr<Session> remoteSession, std::weak_ptr<InMemoryLink> remote) {
        remoteSession_ = std::move(remoteSession);
        remote_ = std::move(remote);
    }
    void send(detail::LinkFrame kind, Foundation::Data payload) override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // The frame is delivered only if both the receiving session and its link still exist when
        // the work runs. It is tagged with the receiving end's id().
        state_->post([session = remoteSession_, remote = remote_, kind, payload = std::move(payload)]() mutable {
            auto s = session.lock();
            auto r = remote.lock();
            if (s && r) detail::SessionTransport::frameReceived(*s, r->id(), kind, std::move(payload));
        });
    }
    // Each end's flag is set under its own mutex, taken one after the other and never together.
    // Whichever side closes first posts linkClosed to the other session; this side's session is
    // not told.
    void close() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
        }
        auto r = remote_.lock();
        if (!r) return;
        {
            std::lock_guard lock(r->mutex_);
            // The other end closed first and has already reported, so this close reports nothing.
            if (r->closed_) return;
            r->closed_ = true;
        }
        state_->post([session = remoteSession_, remote = remote_] {
            auto s = session.lock();
            auto rl = remote.lock();
            if (s && rl) detail::SessionTransport::linkClosed(*s, rl->id());
        });
    }

private:
    std::shared_ptr<State> state_;
    std::mutex mutex_;
    bool closed_ = false;
    std::weak_ptr<Session> remoteSession_;
    std::weak_ptr<InMemoryLink> remote_;
};

class InMemoryAdvertiser : public NearbyServiceAdvertiser, public std::enable_shared_from_this<InMemoryAdvertiser> {
public:
    InMemoryAdvertiser(std::shared_ptr<State> state, PeerID me, DiscoveryInfo info, std::string serviceType)
        : state_(std::move(state)), me_(std::move(me)), info_(std::move(info)), serviceType_(std::move(serviceType)) {}
    ~InMemoryAdvertiser() override;

    const PeerID& myPeerID() const override { return me_; }
    const std::string& serviceType() const override { return serviceType_; }
    void setDelegate(std::weak_ptr<NearbyServiceAdvertiserDelegate> d) override {
        std::lock_guard lock(state_->mutex);
        delegate_ = std::move(d);
    }
    void startAdvertisingPeer() override;
    void stopAdvertisingPeer() override;

    // Under the state's mutex.
    bool advertising = false;
    std::weak_ptr<NearbyServiceAdvertiserDelegate> delegate_;
    const DiscoveryInfo& info() const { return info_; }

    std::shared_ptr<State> state_;

private:
    PeerID me_;
    DiscoveryInfo info_;
    std::string serviceType_;
};

class InMemoryBrowser : public NearbyServiceBrowser, public std::enable_shared_from_this<InMemoryBrowser> {
public:
    InMemoryBrowser(std::shared_ptr<State> state, PeerID me, std::string serviceType)
        : state_(std::move(state)), me_(std::move(me)), serviceType_(std::move(serviceType)) {}
    ~InMemoryBrowser() override {
        std::lock_guard lock(state_->mutex);
        std::erase(state_->browsers, this);
    }

    const PeerID& myPeerID() const override { return me_; }
    const std::string& serviceType() const override { return serviceType_; }
    void setDelegate(std::weak_ptr<NearbyServiceBrowserDelegate> d) override {
        std::lock_guard lock(state_->mutex);
        delegate_ = std::move(d);
    }

    void startBrowsingForPeers() override {
        std::lock_guard lock(state_->mutex);
        // A failure set by setBrowsingFailure() wins over the service-type check. Either is
        // reported even to a browser already browsing.
        if (auto failure = state_->browsingFailure; failure || !isValidServiceType(serviceType_)) {
            auto error = failure ? *failure
                                 : PeerConnectivityError{PeerConnectivityError::Code::invalidParameter,
                                                         "invalid service type \"" + serviceType_ + "\""};
            postToDelegate([error](NearbyServiceBrowser& b, NearbyServiceBrowserDelegate& d) {
                d.browserDidNotStartBrowsingForPeers(b, error);
            });
            return;
        }
        // A second start reports nothing; peers already found stay found.
        if (browsing) return;
        browsing = true;
        for (auto* a : state_->advertisers) {
            // Advertisers already running with the same service type are reported at once.
            if (a->advertising && a->serviceType() == serviceType_) found(a->myPeerID(), a->info());
        }
    }
    void stopBrowsingForPeers() override {
        std::lock_guard lock(state_->mutex);
        browsing = false;
        // Forgetting found peers means a later start reports them again; no lost callbacks are
        // posted here.
        foundPeers.clear();
    }

    void invitePeer(const PeerID& peer, std::shared_ptr<Session> session, std::optional<Foundation::Data> context,
                    std::chrono::milliseconds timeout) override;

    // Under the state's mutex.
    void found(const PeerID& peer, const DiscoveryInfo& info) {
        // Never reports itself. insert() fails for a peer already found, so each peer is reported
        // once per stretch of browsing.
        if (peer == me_ || !foundPeers.insert(peer).second) return;
        postToDelegate([peer, info](NearbyServiceBrowser& b, NearbyServiceBrowserDelegate& d) {
            d.browserFoundPeer(b, peer, info);
        });
    }
    void lost(const PeerID& peer) {
        // Only a peer reported as found can be reported lost.
        if (foundPeers.erase(peer) == 0) return;
        postToDelegate(
            [peer](NearbyServiceBrowser& b, NearbyServiceBrowserDelegate& d) { d.browserLostPeer(b, peer); });
    }

    bool browsing = false;
    std::set<PeerID> foundPeers;

private:
    template <class F>
    void postToDelegate(F f) {
        // A weak self lets work queued for a destroyed browser do nothing. The mutex is released
        // before the delegate runs, so the delegate may call back into the browser, which locks
        // the same non-recursive mutex.
        state_->postLocked([weak = weak_from_this(), f = std::move(f)] {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<NearbyServiceBrowserDelegate> d;
            {
                std::lock_guard lock(self->state_->mutex);
                d = self->delegate_.lock();
            }
            if (d) f(*self, *d);
        });
    }

    std::shared_ptr<State> state_;
    PeerID me_;
    std::string serviceType_;
    std::weak_ptr<NearbyServiceBrowserDelegate> delegate_;
};

InMemoryAdvertiser::~InMemoryAdvertiser() {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->advertisers, this);
    // Tells browsers of its type; lost() skips those that never found it.
    if (advertising) {
        for (auto* b : state_->browsers) {
            if (b->serviceType() == serviceType_) b->lost(me_);
        }
    }
}

void InMemoryAdvertiser::startAdvertisingPeer() {
    std::lock_guard lock(state_->mutex);
    if (!isValidServiceType(serviceType_)) {
        // As with browsing, the failure reaches the delegate only through the context, outside the
        // mutex.
        state_->postLocked([weak = weak_from_this(), st = serviceType_] {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<NearbyServiceAdvertiserDelegate> d;
            {
                std::lock_guard l(self->state_->mutex);
                d = self->delegate_.lock();
            }
            if (d) {
                d->advertiserDidNotStartAdvertisingPeer(
                    *self, {PeerConnectivityError::Code::invalidParameter, "invalid service type \"" + st + "\""});
            }
        });
        return;
    }
    // A second start does not report the peer again.
    if (advertising) return;
    advertising = true;
    for (auto* b : state_->browsers) {
        if (b->browsing && b->serviceType() == serviceType_) b->found(me_, info_);
    }
}

void InMemoryAdvertiser::stopAdvertisingPeer() {
    std::lock_guard lock(state_->mutex);
    if (!advertising) return;
    advertising = false;
    for (auto* b : state_->browsers) {
        // All browsers of the type, browsing or not; lost() ignores a browser that never found
        // this peer.
        if (b->serviceType() == serviceType_) b->lost(me_);
    }
}

// Shared by an invitation's timer and handler: the first to set done decides the outcome, and the
// other does nothing.
struct Invitation {
    std::mutex mutex;
    bool done = false;
};

void InMemoryBrowser::invitePeer(const PeerID& peer, std::shared_ptr<Session> session,
                                 std::optional<Foundation::Data> context, std::chrono::milliseconds timeout) {
    // A null session is ignored without any callback.
    if (!session) return;
    std::lock_guard lock(state_->mutex);
    // Marked pending synchronously, so any failure or link posted below reaches the session after
    // this.
    detail::SessionTransport::invitationPending(*session, peer);
    std::weak_ptr<Session> weakSession = session;
    // The invited advertiser must be advertising, have that peer ID and share the browser's
    // service type.
    auto it = std::find_if(state_->advertisers.begin(), state_->advertisers.end(), [&](InMemoryAdvertiser* a) {
        return a->advertising && a->myPeerID() == peer && a->serviceType() == serviceType_;
    });
    if (it == state_->advertisers.end()) {
        // No such advertiser: the failure is still delivered through the context, not from inside
        // this call.
        state_->postLocked([weakSession, peer] {
            if (auto s = weakSession.lock()) detail::SessionTransport::invitationFailed(*s, peer);
        });
        return;
    }
    auto invitation = std::make_shared<Invitation>();
    // Due at the network's current time plus the timeout; it fires only when advance() reaches
    // that time. Example: invited at 0 with 100 ms, it fires on the advance() that makes now 100
    // or more.
    state_->timers.emplace(state_->now + timeout, [invitation, weakSession, peer] {
        {
            std::lock_guard l(invitation->mutex);
            if (invitation->done) return;
            invitation->done = true;
        }
        if (auto s = weakSession.lock()) detail::SessionTransport::invitationFailed(*s, peer);
    });
    std::weak_ptr<State> weakState = state_;
    // The state is held weakly, so a handler called after the network is gone does nothing.
    InvitationHandler handler = [invitation, weakSession, weakState, inviter = me_,
                                 peer](bool accept, std::shared_ptr<Session> accepting) {
        {
            std::lock_guard l(invitation->mutex);
            if (invitation->done) return;
            invitation->done = true;
        }
        auto state = weakState.lock();
        if (!state) return;
        // A decline and an accept without a session both fail the invitation.
        if (!accept || !accepting) {
            state->post([weakSession, peer] {
                if (auto s = weakSession.lock()) detail::SessionTransport::invitationFailed(*s, peer);
            });
            return;
        }
        auto a = std::make_shared<InMemoryLink>(state); // the inviter's end
        auto b = std::make_shared<InMemoryLink>(state); // the accepting end
        // The inviter sends through a, which delivers to the accepting session tagged with b's id;
        // b delivers to the inviter tagged with a's id.
        a->connect(accepting, b);
        b->connect(weakSession, a);
        state->post([weakSession, peer, a] {
            if (auto s = weakSession.lock()) detail::SessionTransport::linkOpened(*s, peer, a);
        });
        // Each session learns of its own end under the other side's peer ID; the two are posted in
        // this order.
        state->post([weakAccepting = std::weak_ptr<Session>(accepting), inviter, b] {
            if (auto s = weakAccepting.lock()) detail::SessionTransport::linkOpened(*s, inviter, b);
        });
    };
    // If the advertiser or its delegate is gone when this runs, the invitation is declined through
    // the same handler.
    state_->postLocked([weakAdvertiser = (*it)->weak_from_this(), state = state_, inviter = me_, context,
                        handler = std::move(handler)] {
        auto adv = weakAdvertiser.lock();
        if (!adv) return handler(false, nullptr);
        std::shared_ptr<NearbyServiceAdvertiserDelegate> d;
        {
            std::lock_guard l(state->mutex);
            d = adv->delegate_.lock();
        }
        if (!d) return handler(false, nullptr);
        // The delegate is called outside the mutex, so it may call the handler at once or keep it
        // for later.
        d->advertiserDidReceiveInvitationFromPeer(*adv, inviter, context, handler);
    });
}

} // namespace

InMemoryNetwork::InMemoryNetwork() : state_(std::make_shared<State>()) {}
// The timers are moved out under the lock and destroyed when this returns, so none of their
// closures is destroyed while the mutex is held.
InMemoryNetwork::~InMemoryNetwork() {
    // Queued work may hold sessions whose links hold the state: drop it to break the cycle.
    std::multimap<std::chrono::milliseconds, std::function<void()>> timers;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        timers.swap(state_->timers);
    }
    state_->context.dropPending();
}

std::shared_ptr<InMemoryNetwork> InMemoryNetwork::create() {
    return std::shared_ptr<InMemoryNetwork>(new InMemoryNetwork());
}

std::shared_ptr<Session> InMemoryNetwork::makeSession(const PeerID& me) {
    // Sessions call back on the network's context and hold the state, so links can be made for
    // them.
    return std::make_shared<Session>(me, callbackQueue(), state_);
}

std::shared_ptr<NearbyServiceBrowser> InMemoryNetwork::makeBrowser(const PeerID& me, const std::string& serviceType) {
    auto b = std::make_shared<InMemoryBrowser>(state_, me, serviceType);
    std::lock_guard lock(state_->mutex);
    // Registered only after construction, under the mutex that found()/lost() iterate under.
    state_->browsers.push_back(b.get());
    return b;
}

std::shared_ptr<NearbyServiceAdvertiser> InMemoryNetwork::makeAdvertiser(const PeerID& me, DiscoveryInfo info,
                                                                         const std::string& serviceType) {
    auto a = std::make_shared<InMemoryAdvertiser>(state_, me, std::move(info), serviceType);
    std::lock_guard lock(state_->mutex);
    state_->advertisers.push_back(a.get());
    return a;
}

Executor InMemoryNetwork::callbackQueue() { return state_->context.get_executor(); }

bool InMemoryNetwork::runOne() {
    auto& context = state_->context;
    // The context stops whenever it runs out of work; each turn starts it again.
    if (context.stopped()) context.restart();
    // poll_one() runs at most one ready handler and never blocks; false when nothing is ready.
    return context.poll_one() > 0;
}

std::size_t InMemoryNetwork::runUntilIdle() {
    std::size_t n = 0;
    while (runOne()) ++n;
    return n;
}

void InMemoryNetwork::advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(state_->mutex);
    state_->now += duration;
    // Due timers move to the context in due order and run on later runOne() calls, not here.
    while (!state_->timers.empty() && state_->timers.begin()->first <= state_->now) {
        // After the network is closed, this drops the timer's work instead of queuing it.
        state_->postLocked(std::move(state_->timers.begin()->second));
        state_->timers.erase(state_->timers.begin());
    }
}

void InMemoryNetwork::setBrowsingFailure(std::optional<PeerConnectivityError> error) {
    std::lock_guard lock(state_->mutex);
    state_->browsingFailure = std::move(error);
}

} // namespace PeerConnectivity
