/*
 * Discovers phones over a peer network and pairs with each one in a session of its own. Network
 * callbacks print and decode at once, but any work that reads or changes sessions_ or devices is
 * posted through onMain to the main queue, which keeps the object alive until that work runs. A
 * found peer is invited into a new session recorded in sessions_. Once that session reports
 * connected, the phone is added to devices and sent a pairing request carrying this computer's
 * stored identity. A matching response is acknowledged with its ack value and passed to the
 * delegate, and a not-connected report unlists the phone and forgets its session.
 */
#include "DeviceDiscovery/DeviceDiscovery.hpp"

#include <algorithm>
#include <mutex>

#include "PeerConnectivity/UnixSocketNetwork.hpp"
#include "DeviceDiscoveryLog.hpp"

namespace DeviceDiscovery {

using PeerConnectivity::PeerID;
using PeerConnectivity::Session;
using PeerConnectivity::SessionState;

namespace {

// The default console: each line goes to the system log at notice level.
void printToSystemLog(const std::string& line) { Log::deviceDiscovery.notice(line); }

const char* stateWord(SessionState state) {
    switch (state) {
    case SessionState::notConnected: return "notConnected";
    case SessionState::connecting: return "connecting";
    case SessionState::connected: return "connected";
    }
    // Reached only for a value outside the three cases; stateChanged drops such a report.
    return nullptr;
}

} // namespace

std::shared_ptr<DeviceDiscovery> DeviceDiscovery::create(const std::string& displayName, const std::string& serviceType,
                                                         Environment environment) {
    // Fills each part the caller left empty, so tests can pass their own network, defaults, queue
    // or console.
    if (!environment.console) environment.console = printToSystemLog;
    if (!environment.network) environment.network = std::make_shared<PeerConnectivity::UnixSocketNetwork>();
    if (!environment.defaults) environment.defaults = std::make_shared<FileDefaults>();
    if (!environment.mainQueue) environment.mainQueue = Foundation::MainQueue::current();
    std::optional<Foundation::UUID> stored;
    // Text that does not parse as a UUID gives nothing, and a newly made UUID takes its place.
    if (auto text = environment.defaults->string(defaultsKey)) stored = Foundation::UUID::fromString(*text);
    const Foundation::UUID deviceId = stored ? *stored : Foundation::UUID();
    // Written back every time, so the stored form is always the canonical upper-case one.
    if (auto ok = environment.defaults->set(defaultsKey, deviceId.uuidString()); !ok) {
        // A failed store is only reported; this run still uses the identity, which may then differ
        // next time.
        environment.console("could not store the pairing identity: " + ok.error());
    }
    PeerID peerId(displayName);
    // The browser is attached only after the shared_ptr exists, because weak_from_this is empty
    // inside the constructor.
    auto self = std::shared_ptr<DeviceDiscovery>(new DeviceDiscovery(deviceId, peerId, std::move(environment)));
    self->browser_ = self->environment_.network->makeBrowser(self->peerId_, serviceType);
    self->browser_->setDelegate(self->weak_from_this());
    return self;
}

DeviceDiscovery::DeviceDiscovery(Foundation::UUID deviceId, PeerID peerId, Environment environment)
    : deviceId_(deviceId), peerId_(std::move(peerId)), environment_(std::move(environment)) {
    // Every assignment to either value announces objectWillChange first; the tests count one
    // announcement per start, stop, append or removal.
    devices.setWillChange([this] { objectWillChange.send(); });
    isSearching.setWillChange([this] { objectWillChange.send(); });
}

DeviceDiscovery::~DeviceDiscovery() = default;

void DeviceDiscovery::startBrowsing() {
    // Set before starting, so a start failure reported later can turn it back off.
    isSearching = true;
    browser_->startBrowsingForPeers();
}

void DeviceDiscovery::stopBrowsing() {
    browser_->stopBrowsingForPeers();
    isSearching = false;
}

void DeviceDiscovery::print(const std::string& line) const { environment_.console(line); }

void DeviceDiscovery::onMain(std::function<void()> work) {
    // Capturing shared_from_this means the this that the posted work captures still points to a
    // live object when it runs.
    environment_.mainQueue->post([self = shared_from_this(), work = std::move(work)] { work(); });
}

// ---- browser callbacks ----

void DeviceDiscovery::browserFoundPeer(PeerConnectivity::NearbyServiceBrowser&, const PeerID& peer,
                                       const PeerConnectivity::DiscoveryInfo&) {
    // Invited on the main queue, where sessions_ is kept.
    onMain([this, peer] { invite(peer, environment_.invitationTimeout); });
}

void DeviceDiscovery::browserLostPeer(PeerConnectivity::NearbyServiceBrowser&, const PeerID& peer) {
    // Only printed: the phone stays listed and its session goes on.
    print("lost peer " + peer.description());
}

void DeviceDiscovery::browserDidNotStartBrowsingForPeers(PeerConnectivity::NearbyServiceBrowser&,
                                                         const PeerConnectivity::PeerConnectivityError& error) {
    print(error.description());
    onMain([this] { isSearching = false; });
}

void DeviceDiscovery::invite(const PeerID& peer, std::chrono::milliseconds timeout) {
    // A phone found again while its session is still being set up or is connected keeps that
    // session: starting over would cut off a pairing in progress. Its session ends with a
    // not-connected report, after which the phone is invited afresh when it is found again.
    if (sessions_.contains(peer)) return;
    auto session = environment_.network->makeSession(peerId_);
    session->setDelegate(weak_from_this());
    sessions_[peer] = PeerSession{session, Pairing::idle};
    // No context is sent, and an unanswered invitation ends after timeout (35 s in the tests).
    browser_->invitePeer(peer, session, std::nullopt, timeout);
}

// ---- session callbacks ----

void DeviceDiscovery::sessionPeerDidChangeState(Session& session, const PeerID& peer, SessionState state) {
    // The peer line is printed right in the callback; the state word is printed later on the main
    // queue.
    print(peer.description());
    // keep holds the session alive until the work runs; s is used only to compare with the session
    // stored for the peer.
    onMain([this, s = &session, keep = session.shared_from_this(), peer, state] { stateChanged(s, peer, state); });
}

void DeviceDiscovery::stateChanged(const Session* session, const PeerID& peer, SessionState state) {
    auto it = sessions_.find(peer);
    // Reports of a session that was replaced since are stale.
    if (it == sessions_.end() || it->second.session.get() != session) return;
    const char* word = stateWord(state);
    if (!word) return;

    ConnectionState status = ConnectionState::notConnected;
    switch (state) {
    case SessionState::notConnected:
    // Both states remove any listed device of this peer and reset pairing, so a reconnect starts
    // with a new request; only notConnected also ends the session below.
    case SessionState::connecting:
        removeDevices(peer);
        print(word);
        it->second.pairing = Pairing::idle;
        status = state == SessionState::connecting ? ConnectionState::connecting : ConnectionState::notConnected;
        break;
    case SessionState::connected: {
        // Copied, appended and assigned back as a whole, so subscribers get one change that
        // carries the new list.
        auto list = devices.value();
        list.push_back(std::make_shared<Device>(peer));
        devices = std::move(list);
        print(word);
        // Marked only when the request went out; a failed send leaves pairing idle, so any
        // response that follows is ignored.
        if (sendPairingRequest(peer)) it->second.pairing = Pairing::requestSent;
        status = ConnectionState::connected;
        break;
    }
    }
    // Devices just removed are no longer in the list, so a not-connected report changes no status
    // and subscribers to a removed device hear nothing.
    for (auto& d : devices.value()) {
        if (d->peerId() == peer) d->status = status;
    }
    // The session is over; a phone that comes back is found and invited again.
    if (state == SessionState::notConnected) sessions_.erase(peer);
}

void DeviceDiscovery::sessionDidReceiveData(Session& session, const Foundation::Data& data, const PeerID& peer) {
    // Decoded before the hop to the main queue; data that is not a pairing response is only
    // printed, and the session stays.
    auto decoded = decodeMessage<PairingResponse_V0>(data);
    if (!decoded) {
        print(decoded.error().description());
        return;
    }
    onMain([this, s = &session, keep = session.shared_from_this(), peer, response = decoded->message] {
        responseReceived(s, peer, response);
    });
}

void DeviceDiscovery::responseReceived(const Session* session, const PeerID& peer, const PairingResponse_V0& response) {
    auto it = sessions_.find(peer);
    // One response per request, and only from a phone that was sent one in its own session.
    if (it == sessions_.end() || it->second.session.get() != session || it->second.pairing != Pairing::requestSent) {
        print("ignored an unrequested pairing response from " + peer.description());
        return;
    }
    // Set before acknowledging, so a repeated response fails the check above and nothing is paired
    // twice.
    it->second.pairing = Pairing::paired;
    (void)sendPairingComplete(peer, response.ackValue);
    // Without a delegate, the acknowledgement is still sent.
    if (auto delegate = delegate_.lock()) {
        delegate->deviceDiscovery(peer, response.deviceIdentifier, response.pushToken);
    }
}

void DeviceDiscovery::sessionDidReceiveCertificate(Session&, const std::optional<std::vector<Foundation::Data>>&,
                                                   const PeerID&, std::function<void(bool)> handler) {
    // Accepts whatever certificates the peer presents, including none.
    handler(true);
}

// ---- sending ----

std::expected<void, Foundation::Error> DeviceDiscovery::sendPairingRequest(const PeerID& peer) {
    // The request carries only this computer's identity; an encoding error comes back as the
    // result.
    auto data = encodeMessage(PairingRequest_V0{deviceId_});
    if (!data) return std::unexpected(Foundation::Error(data.error()));
    return send(peer, *data);
}

std::expected<void, Foundation::Error> DeviceDiscovery::sendPairingComplete(const PeerID& peer,
                                                                            const std::string& ackValue) {
    auto data = encodeMessage(PairingCompleteAck_V0{ackValue, deviceId_});
    if (!data) return std::unexpected(Foundation::Error(data.error()));
    return send(peer, *data);
}

std::expected<void, Foundation::Error> DeviceDiscovery::send(const PeerID& peer, const Foundation::Data& data) {
    auto it = sessions_.find(peer);
    // A peer with no recorded session is skipped and counts as sent.
    if (it == sessions_.end() || !it->second.session) return {};
    // Sent reliably, to this one peer only.
    auto sent = it->second.session->send(data, {peer}, PeerConnectivity::SessionSendDataMode::reliable);
    if (!sent) return std::unexpected(Foundation::Error(sent.error()));
    return {};
}

void DeviceDiscovery::removeDevices(const PeerID& peer) {
    auto list = devices.value();
    // erase_if gives the number removed; when none is removed, devices is not assigned, so nothing
    // is announced.
    if (std::erase_if(list, [&](const auto& d) { return d->peerId() == peer; }) == 0) return;
    devices = std::move(list);
}

} // namespace DeviceDiscovery
