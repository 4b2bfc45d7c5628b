/*
 * Runs DeviceDiscovery against an in-memory network and a main queue that runs only when told to,
 * with scripted phones on the other side, settings kept in a map and a delegate that records every
 * report. drain steps the network and the main queue until neither has work, so each test decides
 * exactly when invitations, state changes and messages are delivered. The tests then compare the
 * texts each phone received, the delegate's reports, the device list, the console lines and the
 * change announcements. The identity tests check how the computer's UUID is kept in settings.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "DeviceDiscovery/DeviceDiscovery.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "PeerConnectivity/InMemoryNetwork.hpp"

using namespace DeviceDiscovery;
using PeerConnectivity::InMemoryNetwork;
using PeerConnectivity::PeerID;
using PeerConnectivity::Session;
using PeerConnectivity::SessionState;
using Strings = std::vector<std::string>;
using DD = ::DeviceDiscovery::DeviceDiscovery;

namespace {

// Settings held in a map for the tests; set never fails.
class MemoryDefaults : public Defaults {
public:
    std::map<std::string, std::string> values;
    std::optional<std::string> string(const std::string& key) override {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    std::expected<void, std::string> set(const std::string& key, const std::string& value) override {
        values[key] = value;
        return {};
    }
};

// Records every pairing report, in order.
struct DelegateRecorder : DeviceDiscoveryDelegate {
    struct Pairing {
        PeerID peer;
        Foundation::UUID identifier;
        PushToken token;
    };
    std::vector<Pairing> pairings;
    void deviceDiscovery(const PeerID& peer, const Foundation::UUID& identifier, const PushToken& token) override {
        pairings.push_back({peer, identifier, token});
    }
};

// The phone's side, scripted: advertises, answers invitations and pairing requests as told.
struct ScriptedPhone : PeerConnectivity::NearbyServiceAdvertiserDelegate, PeerConnectivity::SessionDelegate {
    PeerID peer;
    Foundation::UUID identifier;
    PushToken token;
    std::shared_ptr<PeerConnectivity::NearbyServiceAdvertiser> advertiser;
    std::shared_ptr<Session> session;
    // accept and decline answer an invitation at once; hold keeps the handler in held so the test
    // can answer it later.
    enum class Invitations { accept, decline, hold } invitations = Invitations::accept;
    // When false, pairing requests are recorded but not answered.
    bool answerRequests = true;
    std::vector<PeerConnectivity::InvitationHandler> held;
    std::vector<std::string> received; // JSON texts
    std::vector<std::optional<Foundation::Data>> contexts;
    std::vector<SessionState> states;
    // The inviting computer, learned from the invitation and used as the target of every send.
    std::optional<PeerID> computer;

    // The token comes from the name: "Phone" gives user-Phone and device-Phone; identifier is
    // default-constructed.
    ScriptedPhone(InMemoryNetwork& net, std::string name, std::string ack = "ack")
        : peer(std::move(name)), token{"user-" + peer.displayName(), "device-" + peer.displayName()},
          ackValue(std::move(ack)) {
        advertiser = net.makeAdvertiser(peer, {}, "snvl-discover");
        session = net.makeSession(peer);
    }
    // Delegates are set here rather than in the constructor because they need the owning
    // shared_ptr; phone() passes it.
    void start(const std::shared_ptr<ScriptedPhone>& self) {
        advertiser->setDelegate(self);
        session->setDelegate(self);
        advertiser->startAdvertisingPeer();
    }
    void advertiserDidReceiveInvitationFromPeer(PeerConnectivity::NearbyServiceAdvertiser&, const PeerID& from,
                                                const std::optional<Foundation::Data>& context,
                                                PeerConnectivity::InvitationHandler handler) override {
        computer = from;
        contexts.push_back(context);
        // The handler is kept, not yet answered.
        if (invitations == Invitations::hold) return held.push_back(std::move(handler));
        handler(invitations == Invitations::accept, session);
    }
    void advertiserDidNotStartAdvertisingPeer(PeerConnectivity::NearbyServiceAdvertiser&,
                                              const PeerConnectivity::PeerConnectivityError&) override {}
    void sessionPeerDidChangeState(Session&, const PeerID&, SessionState s) override { states.push_back(s); }
    void sessionDidReceiveData(Session&, const Foundation::Data& data, const PeerID&) override {
        received.push_back(data.toString());
        // Only messages that decode as a pairing request get a response; acknowledgements are just
        // recorded.
        if (answerRequests && decodeMessage<PairingRequest_V0>(data)) respond();
    }
    // Sends a pairing response with this phone's identifier, token and ack value, whether or not
    // one was asked for.
    void respond() { sendRaw(encodeMessage(PairingResponse_V0{identifier, token, ackValue}).value()); }
    void sendRaw(const Foundation::Data& d) {
        // Needs computer to be set, that is, an invitation must have arrived first.
        ASSERT_TRUE(session->send(d, {*computer}, PeerConnectivity::SessionSendDataMode::reliable));
    }
    std::string ackValue;
};

struct Discovery : ::testing::Test {
    std::shared_ptr<InMemoryNetwork> net = InMemoryNetwork::create();
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
    std::vector<std::string> console;
    std::shared_ptr<DelegateRecorder> delegate = std::make_shared<DelegateRecorder>();
    std::shared_ptr<DD> discovery;
    int willChangeCount = 0;
    Foundation::Cancellable willChangeSubscription;

    DD::Environment environment() {
        // Network, defaults, main queue, console and a 35 s invitation timeout, in that order.
        return {net, defaults, main, [this](const std::string& line) { console.push_back(line); },
                std::chrono::seconds(35)};
    }
    void SetUp() override {
        discovery = DD::create("Mac", "snvl-discover", environment());
        discovery->setDelegate(delegate);
        // Counts every objectWillChange announcement.
        willChangeSubscription = discovery->objectWillChange.subscribe([this] { ++willChangeCount; });
    }
    void drain() {
        // Runs one network step when there is one, otherwise one main-queue step, and stops when
        // both are idle.
        while (net->runOne() || main->runOne()) {
        }
    }
    std::shared_ptr<ScriptedPhone> phone(const std::string& name, std::string ack = "ack") {
        auto p = std::make_shared<ScriptedPhone>(*net, name, std::move(ack));
        p->start(p);
        return p;
    }
    // Returns the console lines so far and clears them.
    Strings takeConsole() { return std::exchange(console, {}); }
    // Also expects every listed device to be connected.
    Strings deviceNames() {
        Strings out;
        for (const auto& d : discovery->devices.value()) {
            out.push_back(d->displayName());
            EXPECT_EQ(d->status.value(), DD::ConnectionState::connected);
        }
        return out;
    }
    std::string requestJSON() {
        // The exact request text: the type, a message with this computer's upper-case identifier,
        // and version 0.
        return R"({"type":"co.quillstream.device-discovery.pairing-request","message":{"deviceIdentifier":")" +
               discovery->deviceId().uuidString() + R"("},"version":0})";
    }
    std::string ackJSON(const std::string& ack) {
        // The acknowledgement text puts the phone's ack value before the computer's identifier.
        return R"({"type":"co.quillstream.device-discovery.pairing-complete","message":{"ackValue":")" + ack +
               R"(","deviceIdentifier":")" + discovery->deviceId().uuidString() + R"("},"version":0})";
    }
};

TEST_F(Discovery, APhoneIsFoundInvitedAskedAcknowledgedAndReported) {
    auto p = phone("Phone", "ack-42");
    EXPECT_FALSE(discovery->isSearching.value());
    discovery->startBrowsing();
    EXPECT_TRUE(discovery->isSearching.value());
    drain();

    // One invitation, sent without a context.
    ASSERT_EQ(p->contexts.size(), 1u);
    EXPECT_EQ(p->contexts[0], std::nullopt);
    // The request first, then the acknowledgement with the value the phone chose.
    EXPECT_EQ(p->received, (Strings{requestJSON(), ackJSON("ack-42")}));
    ASSERT_EQ(delegate->pairings.size(), 1u);
    EXPECT_EQ(delegate->pairings[0].peer, p->peer);
    EXPECT_EQ(delegate->pairings[0].identifier, p->identifier);
    EXPECT_EQ(delegate->pairings[0].token, (PushToken{"user-Phone", "device-Phone"}));
    EXPECT_EQ(deviceNames(), Strings{"Phone"});
    // The peer line comes from the callback queue, the state word from the main queue.
    const auto d = p->peer.description();
    EXPECT_EQ(takeConsole(), (Strings{d, d, "connecting", "connected"}));

    // It stays listed until it leaves.
    p->session->disconnect();
    drain();
    EXPECT_EQ(deviceNames(), Strings{});
    EXPECT_EQ(takeConsole(), (Strings{d, "notConnected"}));
    // Leaving unlists the phone but does not take back the pairing report.
    EXPECT_EQ(delegate->pairings.size(), 1u);
}

TEST_F(Discovery, LostPeersArePrintedAndChangeNothing) {
    auto p = phone("Phone");
    discovery->startBrowsing();
    drain();
    takeConsole();
    p->advertiser->stopAdvertisingPeer();
    drain();
    // Losing the peer prints one line and leaves the list alone.
    EXPECT_EQ(takeConsole(), Strings{"lost peer " + p->peer.description()});
    EXPECT_EQ(deviceNames(), Strings{"Phone"});
}

TEST_F(Discovery, ARefusedInvitationListsNothingAndTheReturningPhoneIsInvitedAgain) {
    auto p = phone("Phone");
    p->invitations = ScriptedPhone::Invitations::decline;
    discovery->startBrowsing();
    drain();
    EXPECT_EQ(deviceNames(), Strings{});
    // A declined invitation ends the session with a not-connected report.
    EXPECT_EQ(takeConsole(), (Strings{p->peer.description(), "notConnected"}));
    EXPECT_TRUE(delegate->pairings.empty());

    p->invitations = ScriptedPhone::Invitations::accept;
    // Advertising again gets the phone found again; its old session was forgotten, so it is
    // invited afresh.
    p->advertiser->stopAdvertisingPeer();
    p->advertiser->startAdvertisingPeer();
    drain();
    EXPECT_EQ(deviceNames(), Strings{"Phone"});
    EXPECT_EQ(delegate->pairings.size(), 1u);
}

TEST_F(Discovery, AnUnansweredInvitationTimesOutAfterThirtyFiveSeconds) {
    auto p = phone("Phone");
    p->invitations = ScriptedPhone::Invitations::hold;
    discovery->startBrowsing();
    drain();
    // At 34999 ms the invitation is still open.
    net->advance(std::chrono::milliseconds(34999));
    drain();
    EXPECT_EQ(takeConsole(), Strings{});
    net->advance(std::chrono::milliseconds(1));
    drain();
    // At 35000 ms it times out, and the session reports not connected.
    EXPECT_EQ(takeConsole(), (Strings{p->peer.description(), "notConnected"}));
    // Accepting too late connects nothing.
    p->held.at(0)(true, p->session);
    drain();
    // The computer has forgotten that session, so the late accept lists nothing and sends no
    // request.
    EXPECT_EQ(deviceNames(), Strings{});
    EXPECT_TRUE(p->received.empty());
}

TEST_F(Discovery, ARepeatedResponseIsAcknowledgedAndReportedOnce) {
    auto p = phone("Phone");
    discovery->startBrowsing();
    drain();
    takeConsole();
    // A second copy of the response, sent after pairing.
    p->respond();
    drain();
    // Still only one acknowledgement.
    EXPECT_EQ(p->received, (Strings{requestJSON(), ackJSON("ack")}));
    EXPECT_EQ(delegate->pairings.size(), 1u);
    EXPECT_EQ(takeConsole(), Strings{"ignored an unrequested pairing response from " + p->peer.description()});
}

TEST_F(Discovery, AResponseNobodyAskedForIsIgnored) {
    // The phone joins, answers at once without waiting for a request and leaves before the
    // computer has asked: the request cannot go out, so the response was not asked for.
    auto p = phone("Phone");
    p->answerRequests = false;
    discovery->startBrowsing();
    // Steps until the phone sees itself connected, before the computer has handled its own
    // connected report.
    while (main->runOne() || net->runOne()) {
        if (!p->states.empty() && p->states.back() == SessionState::connected) break;
    }
    ASSERT_EQ(p->states.back(), SessionState::connected);
    p->respond();
    p->session->disconnect();
    // Settling the network first queues the computer's connected, response and not-connected work
    // in that order; at connected, its request finds the session gone, so pairing stays idle and
    // the response is refused.
    net->runUntilIdle();
    drain();
    EXPECT_TRUE(p->received.empty());
    EXPECT_TRUE(delegate->pairings.empty());
    const auto d = p->peer.description();
    Strings words;
    for (const auto& l : takeConsole()) {
        // Peer lines are dropped because they are printed as network steps run, in between the
        // state words.
        if (l != d) words.push_back(l);
    }
    EXPECT_EQ(words, (Strings{"connecting", "connected", "ignored an unrequested pairing response from " + d,
                              "notConnected"}));
}

TEST_F(Discovery, TwoPhonesFoundTogetherEachPairInTheirOwnSession) {
    auto a = phone("A", "ack-a");
    auto b = phone("B", "ack-b");
    a->invitations = ScriptedPhone::Invitations::hold;
    b->invitations = ScriptedPhone::Invitations::hold;
    discovery->startBrowsing();
    drain();
    ASSERT_EQ(a->held.size(), 1u);
    ASSERT_EQ(b->held.size(), 1u);
    // The first phone joins only after the second was found and invited.
    a->held[0](true, a->session);
    drain();
    b->held[0](true, b->session);
    drain();
    // Each phone got its own request and its own acknowledgement.
    EXPECT_EQ(a->received, (Strings{requestJSON(), ackJSON("ack-a")}));
    EXPECT_EQ(b->received, (Strings{requestJSON(), ackJSON("ack-b")}));
    ASSERT_EQ(delegate->pairings.size(), 2u);
    EXPECT_EQ(delegate->pairings[0].peer, a->peer);
    EXPECT_EQ(delegate->pairings[0].token.user, "user-A");
    EXPECT_EQ(delegate->pairings[1].peer, b->peer);
    // Listed in the order the phones joined.
    EXPECT_EQ(deviceNames(), (Strings{"A", "B"}));

    // One leaving keeps the other listed.
    a->session->disconnect();
    drain();
    EXPECT_EQ(deviceNames(), Strings{"B"});
}

TEST_F(Discovery, APhoneThatLeavesMidPairingIsDroppedAndPairsWhenItComesBack) {
    auto p = phone("Phone");
    p->answerRequests = false;
    discovery->startBrowsing();
    drain();
    // The request was sent but not answered, yet the phone is listed while pairing is unfinished.
    EXPECT_EQ(p->received, Strings{requestJSON()});
    EXPECT_EQ(deviceNames(), Strings{"Phone"});
    p->session->disconnect();
    drain();
    EXPECT_EQ(deviceNames(), Strings{});
    EXPECT_TRUE(delegate->pairings.empty());

    // Back again, in a fresh session of its own.
    p->answerRequests = true;
    // The old session is disconnected, so the phone needs a new one with itself as delegate before
    // it advertises again.
    p->session = net->makeSession(p->peer);
    p->session->setDelegate(p);
    p->advertiser->stopAdvertisingPeer();
    p->advertiser->startAdvertisingPeer();
    drain();
    EXPECT_EQ(delegate->pairings.size(), 1u);
    EXPECT_EQ(deviceNames(), Strings{"Phone"});
}

TEST_F(Discovery, APhoneFoundAgainKeepsItsSession) {
    auto p = phone("Phone");
    p->invitations = ScriptedPhone::Invitations::hold;
    discovery->startBrowsing();
    drain();
    // Found again while the invitation is pending, and again once connected.
    p->advertiser->stopAdvertisingPeer();
    p->advertiser->startAdvertisingPeer();
    drain();
    // Found again while the invitation is pending: the stored session blocks a second invitation.
    EXPECT_EQ(p->held.size(), 1u);
    p->held[0](true, p->session);
    drain();
    EXPECT_EQ(delegate->pairings.size(), 1u);
    // Browsing again finds the connected phone once more, and it is not invited again.
    discovery->stopBrowsing();
    discovery->startBrowsing();
    drain();
    EXPECT_EQ(p->held.size(), 1u);
    EXPECT_EQ(p->received, (Strings{requestJSON(), ackJSON("ack")}));
    EXPECT_EQ(deviceNames(), Strings{"Phone"});
    EXPECT_EQ(delegate->pairings.size(), 1u);
}

TEST_F(Discovery, DataThatIsNotAPairingResponseIsPrintedAndDropped) {
    auto p = phone("Phone");
    p->answerRequests = false;
    discovery->startBrowsing();
    drain();
    takeConsole();
    // A request, an acknowledgement, non-JSON text, and data one byte over the size limit.
    const Foundation::Data bad[] = {
        encodeMessage(PairingRequest_V0{p->identifier}).value(),
        encodeMessage(PairingCompleteAck_V0{"x", p->identifier}).value(),
        Foundation::Data::fromString("garbage"),
        Foundation::Data(maximumPairingMessageSize + 1, ' '),
    };
    for (const auto& d : bad) p->sendRaw(d);
    drain();
    const auto lines = takeConsole();
    // One printed line for each; the text of the third is not checked.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("Type mismatch"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Type mismatch"), std::string::npos) << lines[1];
    EXPECT_NE(lines[3].find("exceeds the limit"), std::string::npos) << lines[3];
    // None of them drew an answer.
    EXPECT_EQ(p->received, Strings{requestJSON()});
    EXPECT_TRUE(delegate->pairings.empty());
    // The session stays: a proper response still pairs.
    p->respond();
    drain();
    EXPECT_EQ(delegate->pairings.size(), 1u);
}

TEST_F(Discovery, WithoutADelegateTheResponseIsStillAcknowledged) {
    // An empty pointer clears the delegate.
    discovery->setDelegate({});
    auto p = phone("Phone");
    discovery->startBrowsing();
    drain();
    EXPECT_EQ(p->received, (Strings{requestJSON(), ackJSON("ack")}));
}

TEST_F(Discovery, SearchingFollowsStartStopAndAFailureToStart) {
    willChangeCount = 0;
    discovery->startBrowsing();
    discovery->stopBrowsing();
    EXPECT_FALSE(discovery->isSearching.value());
    // One announcement for each change of isSearching.
    EXPECT_EQ(willChangeCount, 2);
    net->setBrowsingFailure(PeerConnectivity::PeerConnectivityError{
        PeerConnectivity::PeerConnectivityError::Code::unavailable, "no radio"});
    discovery->startBrowsing();
    // The failure is reported later, so searching stays on until the network runs.
    EXPECT_TRUE(discovery->isSearching.value());
    drain();
    EXPECT_FALSE(discovery->isSearching.value());
    // The error's description is printed as it is.
    EXPECT_EQ(takeConsole(), Strings{"PeerConnectivityError.unavailable: no radio"});
}

TEST_F(Discovery, TheDeviceListAnnouncesChangesAndStatuses) {
    auto p = phone("Phone");
    discovery->startBrowsing();
    std::vector<std::vector<std::string>> lists;
    // The subscriber hears the current list at once, then each new one.
    auto listSubscription = discovery->devices.subscribe([&](const std::vector<std::shared_ptr<DD::Device>>& list) {
        std::vector<std::string> names;
        for (const auto& d : list) names.push_back(d->displayName());
        lists.push_back(names);
    });
    willChangeCount = 0;
    drain();
    EXPECT_EQ(willChangeCount, 1); // the append
    ASSERT_EQ(discovery->devices.value().size(), 1u);
    std::vector<DD::ConnectionState> statuses;
    auto statusSubscription =
        discovery->devices.value()[0]->status.subscribe([&](DD::ConnectionState s) { statuses.push_back(s); });
    // Subscribing to status hears the current value at once.
    EXPECT_EQ(statuses, std::vector<DD::ConnectionState>{DD::ConnectionState::connected});
    p->session->disconnect();
    drain();
    EXPECT_EQ(willChangeCount, 2);
    EXPECT_EQ(statuses.size(), 1u); // removed, not marked
    // Empty at subscription, then the phone appended, then removed.
    EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{}, {"Phone"}, {}}));
}

TEST(DiscoveryIdentity, IsKeptUnderTheDefaultsKeyInUpperCase) {
    auto net = InMemoryNetwork::create();
    auto defaults = std::make_shared<MemoryDefaults>();
    auto make = [&] {
        // Each instance gets its own queue and no invitation timeout; only the shared defaults
        // carry over between them.
        return DD::create(
            "Mac", "snvl-discover",
            {net, defaults, std::make_shared<Foundation::ManualMainQueue>(), [](const std::string&) {}, {}});
    };
    // Missing: made and stored.
    auto first = make()->deviceId();
    EXPECT_EQ(defaults->values.at("co.quillstream.device-discovery"), first.uuidString());
    // A second instance reads the stored identity back.
    EXPECT_EQ(make()->deviceId(), first);
    // Lower case: the same identity, stored back in upper case.
    defaults->values["co.quillstream.device-discovery"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(make()->deviceId().uuidString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(defaults->values["co.quillstream.device-discovery"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
    // Not a UUID: replaced.
    defaults->values["co.quillstream.device-discovery"] = "hello";
    auto fresh = make()->deviceId();
    // Text that is not a UUID is replaced, and the new identity is stored.
    EXPECT_EQ(defaults->values["co.quillstream.device-discovery"], fresh.uuidString());
    EXPECT_NE(fresh.uuidString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

TEST(DiscoveryIdentity, IsKeptInTheSettingsFile) {
    char tmpl[] = "/tmp/dd-identity-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    auto net = InMemoryNetwork::create();
    auto defaults = std::make_shared<FileDefaults>(dir + "/defaults.json");
    auto id =
        DD::create("Mac", "snvl-discover",
                   {net, defaults, std::make_shared<Foundation::ManualMainQueue>(), [](const std::string&) {}, {}})
            ->deviceId();
    // A new FileDefaults on the same path reads the identity from the file.
    EXPECT_EQ(FileDefaults(dir + "/defaults.json").string("co.quillstream.device-discovery"), id.uuidString());
    std::filesystem::remove_all(dir);
}

} // namespace
