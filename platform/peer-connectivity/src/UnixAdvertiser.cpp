/*
 * Runs the advertiser side on the network's strand. Public calls post work through core_->run, and
 * startOnStrand publishes a RendezvousListener under the name built from the service type and this
 * peer's identity. Each accepted connection is read for its first frame. A browse frame keeps the
 * connection as a presence and answers with this peer's announcement; any other frame must decode
 * as an invitation, which goes to the delegate with a handler that takes effect once. An accepted
 * invitation sends accept and hands the connection to joinSession.
 */
#include "UnixAdvertiser.hpp"

#include <atomic>

#include "ControlMessages.hpp"
#include "UnixLink.hpp"

namespace PeerConnectivity::detail {

UnixAdvertiser::UnixAdvertiser(std::shared_ptr<NetworkCore> core, PeerID me, DiscoveryInfo info,
                               std::string serviceType)
    : core_(std::move(core)), me_(std::move(me)), info_(std::move(info)), serviceType_(std::move(serviceType)) {}

UnixAdvertiser::~UnixAdvertiser() {
    // May run on any thread: the strand closes what this advertiser held.
    boost::asio::post(core_->strand, [listener = std::move(listener_), presences = std::move(presences_)] {
        if (listener) listener->close();
        for (auto& c : presences) c->closeOnStrand();
    });
}

void UnixAdvertiser::setDelegate(std::weak_ptr<NearbyServiceAdvertiserDelegate> d) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(d);
}

std::shared_ptr<NearbyServiceAdvertiserDelegate> UnixAdvertiser::delegate() {
    if (core_->silent()) return nullptr; // the network has gone: nobody hears from it
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void UnixAdvertiser::startAdvertisingPeer() {
    core_->run([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startOnStrand();
    });
}

void UnixAdvertiser::stopAdvertisingPeer() {
    core_->run([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stopOnStrand();
    });
}

void UnixAdvertiser::startOnStrand() {
    // A start while already listening does nothing; stopOnStrand resets listener_, so a later
    // start publishes again.
    if (listener_) return;
    // Failures go to the delegate, because start runs later on the strand and cannot return them
    // to the caller.
    auto fail = [&](const PeerConnectivityError& e) {
        if (auto d = delegate()) d->advertiserDidNotStartAdvertisingPeer(*this, e);
    };
    if (!isValidServiceType(serviceType_)) {
        return fail({PeerConnectivityError::Code::invalidParameter, "invalid service type \"" + serviceType_ + "\""});
    }
    if (auto ok = prepareRendezvousDirectory(core_->directory); !ok) return fail(ok.error());
    auto listener =
        RendezvousListener::open(core_, core_->directory + "/" + rendezvousSocketName(serviceType_, me_.identity()));
    if (!listener) return fail(listener.error());
    listener_ = std::move(*listener);
    // A weak pointer, so the listener's callback does not keep the advertiser alive.
    listener_->accept([weak = weak_from_this()](boost::asio::local::stream_protocol::socket socket) {
        if (auto self = weak.lock()) self->accepted(std::move(socket));
    });
}

void UnixAdvertiser::stopOnStrand() {
    if (listener_) {
        listener_->close();
        listener_.reset();
    }
    // The loop walks a moved-out set, so a close handler that erases from presences_ does not
    // change the set being iterated.
    auto presences = std::move(presences_);
    presences_.clear();
    for (auto& c : presences) c->closeOnStrand();
}

void UnixAdvertiser::accepted(boost::asio::local::stream_protocol::socket socket) {
    auto connection = FramedConnection::make(core_, std::move(socket));
    std::weak_ptr<UnixAdvertiser> weak = weak_from_this();
    std::weak_ptr<FramedConnection> weakConnection = connection;
    connection->begin(
        [weak, weakConnection](Frame frame) {
            auto self = weak.lock();
            auto c = weakConnection.lock();
            if (self && c) self->firstFrame(c, frame);
        },
        [weak, weakConnection] {
            auto self = weak.lock();
            // A connection that closes before its first frame is erased too; erasing one that is
            // not in the set does nothing.
            if (auto c = weakConnection.lock(); self && c) self->presences_.erase(c);
        });
}

// A connection says first what it is for: a browser's presence, or one invitation.
void UnixAdvertiser::firstFrame(const std::shared_ptr<FramedConnection>& connection, const Frame& frame) {
    // When advertising has stopped (listener_ empty), a browse frame is not kept as a presence and
    // goes on to invitation decoding.
    if (frame.kind == static_cast<std::uint8_t>(FrameKind::browse) && listener_) {
        presences_.insert(connection);
        connection->setHandlers(
            [](Frame) {},
            [weak = weak_from_this(), weakConnection = std::weak_ptr<FramedConnection>(connection)] {
                auto self = weak.lock();
                if (auto c = weakConnection.lock(); self && c) self->presences_.erase(c);
            });
        connection->sendOnStrand(FrameKind::advertise,
                                 encodeControl(AnnouncedPeer{me_.identity(), me_.displayName(), info_}).span());
        return;
    }
    auto invite = decodeControl<InvitePayload>(frame);
    // A first frame that does not decode as an invitation closes the connection.
    if (!invite) return connection->closeOnStrand();
    PeerID inviter(invite->displayName, invite->identity);
    // Frames after the invitation are ignored and a close is not acted on here; the connection
    // waits for the answer.
    connection->setHandlers([](Frame) {}, [] {});
    auto answered = std::make_shared<std::atomic<bool>>(false);
    InvitationHandler handler = [core = core_, connection, inviter, answered](bool accept,
                                                                              std::shared_ptr<Session> session) {
        // The handler may be called from any thread and more than once; exchange lets only the
        // first call act.
        if (answered->exchange(true)) return;
        core->run([connection, inviter, accept, session] {
            if (connection->isClosed()) return; // the inviter gave up
            if (!accept || !session) {
                connection->sendOnStrand(FrameKind::decline, {});
                connection->closeOnStrand();
                return;
            }
            connection->sendOnStrand(FrameKind::accept, {});
            joinSession(connection, session, inviter);
        });
    };
    auto d = delegate();
    // Without a delegate the invitation is declined at once.
    if (!d) return handler(false, nullptr);
    d->advertiserDidReceiveInvitationFromPeer(*this, inviter, invite->context, std::move(handler));
}

} // namespace PeerConnectivity::detail
