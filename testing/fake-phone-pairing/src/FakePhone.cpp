/*
 * Plays the phone's side of pairing on a PeerNetwork. create() builds the phone and then makes it
 * the weak delegate of its advertiser and session, and start() begins advertising. An invitation
 * is accepted into, or declined from, the phone's one session. Data arriving in that session is
 * tried first as a pairing request, answered with the options' identifier, token pair and ack
 * value, and otherwise as an acknowledgement, which must come after a request, name the computer
 * that sent it and echo the ack value. finish() passes the outcome to Finished at most once.
 */
#include "FakePhonePairing/FakePhone.hpp"

namespace FakePhonePairing {

using namespace DeviceDiscovery;
using PeerConnectivity::PeerID;
using PeerConnectivity::Session;
using PeerConnectivity::SessionState;

std::shared_ptr<FakePhone> FakePhone::create(PeerConnectivity::PeerNetwork& network, Options options, Log log,
                                             Finished finished) {
    // The constructor is private, so the phone is built with new and owned right away;
    // weak_from_this works only once a shared_ptr owns the object, which is why the delegates are
    // set here and not in the constructor.
    auto self =
        std::shared_ptr<FakePhone>(new FakePhone(network, std::move(options), std::move(log), std::move(finished)));
    // Weak delegates, so the advertiser and session do not keep the phone alive.
    self->advertiser_->setDelegate(self->weak_from_this());
    self->session_->setDelegate(self->weak_from_this());
    return self;
}

// peerId_ is built from options_ and then used for the advertiser and session, which needs
// options_ declared before peerId_ and peerId_ before both.
FakePhone::FakePhone(PeerConnectivity::PeerNetwork& network, Options options, Log log, Finished finished)
    : options_(std::move(options)), log_(std::move(log)), finished_(std::move(finished)), peerId_(options_.displayName),
      advertiser_(network.makeAdvertiser(peerId_, {}, options_.serviceType)), session_(network.makeSession(peerId_)) {}

void FakePhone::start() {
    log_("advertising " + options_.serviceType + " as " + peerId_.description());
    advertiser_->startAdvertisingPeer();
}

void FakePhone::stop() {
    advertiser_->stopAdvertisingPeer();
    // Stopping does not call finish, so a pairing still under way reports nothing.
    session_->disconnect();
}

void FakePhone::finish(bool paired) {
    // Later outcomes are dropped, e.g. a second acknowledgement after success.
    if (finishedOnce_) return;
    finishedOnce_ = true;
    if (finished_) finished_(paired);
}

void FakePhone::advertiserDidReceiveInvitationFromPeer(PeerConnectivity::NearbyServiceAdvertiser&, const PeerID& peer,
                                                       const std::optional<Foundation::Data>&,
                                                       PeerConnectivity::InvitationHandler handler) {
    log_("invitation from " + peer.description() + (options_.declineInvitations ? ": declined" : ": accepted"));
    // The handler gets the decision and the session the computer joins.
    handler(!options_.declineInvitations, session_);
}

void FakePhone::advertiserDidNotStartAdvertisingPeer(PeerConnectivity::NearbyServiceAdvertiser&,
                                                     const PeerConnectivity::PeerConnectivityError& error) {
    log_("error: " + error.description());
    finish(false);
}

void FakePhone::sessionPeerDidChangeState(Session&, const PeerID& peer, SessionState state) {
    static constexpr const char* words[] = {"notConnected", "connecting", "connected"};
    const auto i = static_cast<int>(state);
    // The state's number indexes the names; any value outside 0 to 2 is logged as "unknown state".
    log_(peer.description() + " " + (i >= 0 && i < 3 ? words[i] : "unknown state"));
}

void FakePhone::sessionDidReceiveData(Session& session, const Foundation::Data& data, const PeerID& peer) {
    if (auto request = decodeMessage<PairingRequest_V0>(data)) {
        // Each request overwrites the stored computer, so an acknowledgement must match the latest
        // request.
        computerId_ = request->message.deviceIdentifier;
        log_("pairing request from " + computerId_->uuidString());
        auto response = encodeMessage(PairingResponse_V0{options_.identifier, options_.token, options_.ackValue});
        // An encoding failure is logged and the request left unanswered, without ending the
        // pairing.
        if (!response) return log_("error: " + response.error().description());
        if (auto sent = session.send(*response, {peer}, PeerConnectivity::SessionSendDataMode::reliable); !sent) {
            log_("error: " + sent.error().description());
            return finish(false);
        }
        log_("pairing response sent: identifier " + options_.identifier.uuidString());
        return;
    }
    auto ack = decodeMessage<PairingCompleteAck_V0>(data);
    // Data that decodes as neither message is logged with the acknowledgement's decode error.
    if (!ack) return log_("error: unexpected message: " + ack.error().description());
    // An acknowledgement before any request fails, as does one naming another computer or carrying
    // a different ack value.
    if (!computerId_ || ack->message.deviceIdentifier != *computerId_ || ack->message.ackValue != options_.ackValue) {
        log_("error: acknowledgement does not match: ack=" + ack->message.ackValue + " from " +
             ack->message.deviceIdentifier.uuidString());
        return finish(false);
    }
    log_("paired with " + computerId_->uuidString() + " ack=" + ack->message.ackValue);
    finish(true);
}

} // namespace FakePhonePairing
