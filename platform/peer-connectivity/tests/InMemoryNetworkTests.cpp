/*
 * Tests the in-memory network with a Mac browser and a Phone advertiser on the same service type,
 * each side using one Recorder as delegate for both its discovery object and its session.
 * runUntilIdle runs all queued work and advance moves simulated time, so each test drives the
 * network in plain steps and then compares the recorded lines with take().
 */
#include <gtest/gtest.h>

#include "PeerConnectivity/InMemoryNetwork.hpp"
#include "Recorder.hpp"

using namespace PeerConnectivity;
using namespace PeerConnectivityTests;
using Strings = std::vector<std::string>;

namespace {

// Both sessions are built before SetUp, and phoneSide accepts invitations into phoneSession unless
// a test clears acceptInto.
struct Pair : ::testing::Test {
    std::shared_ptr<InMemoryNetwork> net = InMemoryNetwork::create();
    PeerID mac{"Mac"};
    PeerID phone{"Phone"};
    std::shared_ptr<Recorder> macSide = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> phoneSide = std::make_shared<Recorder>();
    std::shared_ptr<NearbyServiceBrowser> browser = net->makeBrowser(mac, "snvl-discover");
    // The discovery info {k: v} is what shows up as "k=v" in the browser's found lines.
    std::shared_ptr<NearbyServiceAdvertiser> advertiser = net->makeAdvertiser(phone, {{"k", "v"}}, "snvl-discover");
    std::shared_ptr<Session> macSession = net->makeSession(mac);
    std::shared_ptr<Session> phoneSession = net->makeSession(phone);

    void SetUp() override {
        browser->setDelegate(macSide);
        advertiser->setDelegate(phoneSide);
        macSession->setDelegate(macSide);
        phoneSession->setDelegate(phoneSide);
        phoneSide->acceptInto = phoneSession;
    }
    // Runs discovery and one invitation, then empties both logs so the test sees only its own
    // events. Whether the peers end up connected depends on how the recorders are set.
    void connect() {
        advertiser->startAdvertisingPeer();
        browser->startBrowsingForPeers();
        net->runUntilIdle();
        browser->invitePeer(phone, macSession, std::nullopt, std::chrono::seconds(35));
        net->runUntilIdle();
        macSide->take();
        phoneSide->take();
    }
};

TEST_F(Pair, BrowserSeesAdvertiserComeAndGoButNotOtherServicesOrItself) {
    auto other = net->makeAdvertiser(PeerID("Other"), {}, "other-service");
    auto self = net->makeAdvertiser(mac, {}, "snvl-discover");
    other->startAdvertisingPeer();
    self->startAdvertisingPeer();
    browser->startBrowsingForPeers();
    net->runUntilIdle();
    // Nothing is found yet: one advertiser uses another service type and the other carries the
    // browser's own peer id.
    EXPECT_EQ(macSide->take(), Strings{});
    advertiser->startAdvertisingPeer();
    net->runUntilIdle();
    EXPECT_EQ(macSide->take(), Strings{"found Phone k=v"});
    advertiser->stopAdvertisingPeer();
    net->runUntilIdle();
    EXPECT_EQ(macSide->take(), Strings{"lost Phone"});
    advertiser->startAdvertisingPeer();
    // Released before the network runs, so the found and lost lines for this advertising period
    // arrive in the same run.
    advertiser.reset(); // going away counts as lost
    net->runUntilIdle();
    EXPECT_EQ(macSide->take(), (Strings{"found Phone k=v", "lost Phone"}));
}

TEST_F(Pair, AcceptedInvitationConnectsBothSidesAndKeepsMessageBoundaries) {
    advertiser->startAdvertisingPeer();
    browser->startBrowsingForPeers();
    net->runUntilIdle();
    macSide->take();
    browser->invitePeer(phone, macSession, Foundation::Data::fromString("hi"), std::chrono::seconds(35));
    net->runUntilIdle();
    // The in-memory network offers no certificate, and each Recorder accepts by default, so both
    // sides go from connecting to connected.
    EXPECT_EQ(phoneSide->take(),
              (Strings{"invited by Mac ctx=hi", "Mac connecting", "no certificate", "Mac connected"}));
    EXPECT_EQ(macSide->take(), (Strings{"Phone connecting", "no certificate", "Phone connected"}));
    EXPECT_EQ(macSession->connectedPeers(), std::vector<PeerID>{phone});

    ASSERT_TRUE(macSession->send(Foundation::Data::fromString("one"), {phone}, SessionSendDataMode::reliable));
    // An empty message is still delivered as a message of its own, with size 0, between "one" and
    // "three".
    ASSERT_TRUE(macSession->send(Foundation::Data{}, {phone}, SessionSendDataMode::reliable));
    ASSERT_TRUE(macSession->send(Foundation::Data::fromString("three"), {phone}, SessionSendDataMode::reliable));
    net->runUntilIdle();
    ASSERT_EQ(phoneSide->received.size(), 3u);
    EXPECT_EQ(phoneSide->received[0].toString(), "one");
    EXPECT_EQ(phoneSide->received[1].size(), 0u);
    EXPECT_EQ(phoneSide->received[2].toString(), "three");
}

TEST_F(Pair, DeclinedTimedOutAndUnknownInvitationsEndNotConnected) {
    advertiser->startAdvertisingPeer();
    browser->startBrowsingForPeers();
    net->runUntilIdle();
    macSide->take();

    // With acceptInto null, Recorder answers invitations with false and no session.
    phoneSide->acceptInto = nullptr;
    browser->invitePeer(phone, macSession, std::nullopt, std::chrono::seconds(35));
    net->runUntilIdle();
    EXPECT_EQ(macSide->take(), Strings{"Phone notConnected"});

    phoneSide->holdInvitations = true;
    browser->invitePeer(phone, macSession, std::nullopt, std::chrono::seconds(35));
    net->runUntilIdle();
    // The invitation's timeout is 35 s, so after 34 s it is still pending and nothing is reported.
    // One more second reaches 35 s and it ends notConnected.
    net->advance(std::chrono::seconds(34));
    net->runUntilIdle();
    EXPECT_EQ(macSide->take(), Strings{});
    net->advance(std::chrono::seconds(1));
    net->runUntilIdle();
    EXPECT_EQ(macSide->take(), Strings{"Phone notConnected"});
    // A late acceptance finds the invitation over.
    phoneSide->held.at(0)(true, phoneSession);
    net->runUntilIdle();
    EXPECT_TRUE(macSession->connectedPeers().empty());
    EXPECT_TRUE(phoneSession->connectedPeers().empty());

    // No advertiser ever announced "Nobody", so the invitation ends notConnected at once, with no
    // timeout.
    browser->invitePeer(PeerID("Nobody"), macSession, std::nullopt, std::chrono::seconds(35));
    net->runUntilIdle();
    EXPECT_EQ(macSide->take(), Strings{"Nobody notConnected"});
}

TEST_F(Pair, RefusedCertificateAndDisconnectEndTheConnection) {
    // The Mac refuses the certificate check, so connect() leaves neither session with a connected
    // peer.
    macSide->acceptCertificates = false;
    connect();
    EXPECT_TRUE(macSession->connectedPeers().empty());
    EXPECT_TRUE(phoneSession->connectedPeers().empty());

    macSide->acceptCertificates = true;
    browser->invitePeer(phone, macSession, std::nullopt, std::chrono::seconds(35));
    net->runUntilIdle();
    ASSERT_EQ(macSession->connectedPeers(), std::vector<PeerID>{phone});
    macSide->take();
    phoneSide->take();
    // A disconnect by one side is reported on both sides, and later sends to that peer fail with
    // notConnected.
    phoneSession->disconnect();
    net->runUntilIdle();
    EXPECT_EQ(macSide->take(), Strings{"Phone notConnected"});
    EXPECT_EQ(phoneSide->take(), Strings{"Mac notConnected"});
    auto sent = macSession->send(Foundation::Data::fromString("x"), {phone}, SessionSendDataMode::reliable);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, PeerConnectivityError::Code::notConnected);
}

TEST_F(Pair, OversizeSendsAndBadServiceTypesAreRefused) {
    connect();
    // One byte over maximumMessageSize is refused by send itself, before anything reaches the
    // network.
    Foundation::Data big(Session::maximumMessageSize + 1, 'x');
    auto sent = macSession->send(big, {phone}, SessionSendDataMode::reliable);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, PeerConnectivityError::Code::messageTooLarge);

    auto bad = net->makeBrowser(mac, "Bad_Type");
    bad->setDelegate(macSide);
    bad->startBrowsingForPeers();
    // The bad type fails when it starts and the configured failure hits the second browser. The
    // recorder logs each failure by its numeric code, the bad type's first.
    net->setBrowsingFailure(PeerConnectivityError{PeerConnectivityError::Code::unavailable, "off"});
    browser->startBrowsingForPeers();
    net->runUntilIdle();
    EXPECT_EQ(macSide->take(), (Strings{"browse failed 2", "browse failed 3"}));
    // Accepted names are lowercase letters, digits and single inner hyphens. The rejected cases
    // include an empty name, edge or doubled hyphens, uppercase, a dot and a 16-character name.
    for (auto s : {"snvl-discover", "a", "abc-123"}) EXPECT_TRUE(isValidServiceType(s)) << s;
    for (auto s : {"", "-a", "a-", "a--b", "UPPER", "sixteen-chars-xx", "a.b"})
        EXPECT_FALSE(isValidServiceType(s)) << s;
}

} // namespace
