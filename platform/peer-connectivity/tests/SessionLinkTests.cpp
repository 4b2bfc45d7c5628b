// A session's bookkeeping of its links, driven directly as a network implementation would.

#include <gtest/gtest.h>

#include <cstddef>
#include <new>

#include <boost/asio/io_context.hpp>

#include "SessionTransport.hpp"

using namespace PeerConnectivity;

namespace {

// Records only the kind of each frame sent, and each close, into a log owned by the test, which
// must outlive the link.
struct ScriptedLink : detail::Link {
    explicit ScriptedLink(std::vector<std::string>& l) : log(l) {}
    void send(detail::LinkFrame kind, Foundation::Data) override {
        log.push_back(kind == detail::LinkFrame::ready ? "ready" : "data");
    }
    void close() override { log.push_back("close"); }
    std::vector<std::string>& log;
};

// Keeps each certificate handler unanswered so the test can answer late, and in any order.
struct HoldingDelegate : SessionDelegate {
    std::vector<std::string> events;
    std::vector<std::function<void(bool)>> decisions;
    void sessionPeerDidChangeState(Session&, const PeerID& p, SessionState s) override {
        // Indexed by the state's integer value, so the array order must follow the enumerators'
        // values.
        static const char* words[] = {"notConnected", "connecting", "connected"};
        events.push_back(p.displayName() + " " + words[static_cast<int>(s)]);
    }
    void sessionDidReceiveData(Session&, const Foundation::Data&, const PeerID&) override {}
    void sessionDidReceiveCertificate(Session&, const std::optional<std::vector<Foundation::Data>>&, const PeerID&,
                                      std::function<void(bool)> handler) override {
        decisions.push_back(std::move(handler));
    }
};

// The second link of a peer is made in the very memory of the first, as an allocator may
// well do once the first is gone: a decision still queued for the first must not reach it.
TEST(SessionLinks, ALateDecisionForAClosedLinkDoesNotReachALinkAtTheSameAddress) {
    boost::asio::io_context queue;
    // An io_context stops once poll runs out of work, so restart is needed before each later poll.
    // poll runs the ready handlers without blocking.
    auto drain = [&] {
        queue.restart();
        queue.poll();
    };
    auto session = std::make_shared<Session>(PeerID("Mac"), queue.get_executor());
    auto delegate = std::make_shared<HoldingDelegate>();
    session->setDelegate(delegate);
    const PeerID phone("Phone");

    // Both links are built in this stack buffer. The deleter only runs the destructor, because the
    // storage was never allocated.
    alignas(ScriptedLink) std::byte storage[sizeof(ScriptedLink)];
    auto placed = [&](std::vector<std::string>& log) {
        return std::shared_ptr<detail::Link>(new (storage) ScriptedLink(log), [](detail::Link* l) { l->~Link(); });
    };

    std::vector<std::string> firstLog, secondLog;
    auto first = placed(firstLog);
    // The id is read before the link is moved into the session, and it is later compared with the
    // second link's id.
    const auto firstId = first->id();
    detail::SessionTransport::linkOpened(*session, phone, std::move(first));
    detail::SessionTransport::linkClosed(*session, firstId); // gone before our decision
    // Each opened link brings one certificate request to the delegate, and closing the link does
    // not withdraw it.
    ASSERT_EQ(delegate->decisions.size(), 1u);

    auto second = placed(secondLog);
    // The second link really does sit at the first one's address, which is the case under test.
    ASSERT_EQ(static_cast<void*>(second.get()), static_cast<void*>(storage));
    const auto secondId = second->id();
    // Distinct ids at the same address are what let the session tell the late answers apart from
    // the second link's answer.
    EXPECT_NE(secondId, firstId);
    detail::SessionTransport::linkOpened(*session, phone, std::move(second));
    ASSERT_EQ(delegate->decisions.size(), 2u);
    drain();
    EXPECT_EQ(delegate->events,
              (std::vector<std::string>{"Phone connecting", "Phone notConnected", "Phone connecting"}));
    delegate->events.clear();

    // The first link's answers, late: neither a no nor a yes touches the second link.
    delegate->decisions[0](false);
    delegate->decisions[0](true);
    drain();
    EXPECT_TRUE(secondLog.empty());
    EXPECT_TRUE(delegate->events.empty());
    EXPECT_TRUE(session->connectedPeers().empty());

    // The second link's own answer still counts.
    delegate->decisions[1](true);
    drain();
    EXPECT_EQ(secondLog, std::vector<std::string>{"ready"});
    // The peer's ready frame, arriving on the second link's id, is what completes the connection.
    detail::SessionTransport::frameReceived(*session, secondId, detail::LinkFrame::ready, {});
    EXPECT_EQ(delegate->events, std::vector<std::string>{"Phone connected"});
    EXPECT_EQ(session->connectedPeers(), std::vector<PeerID>{phone});
    EXPECT_TRUE(firstLog.empty());

    // Disconnects and drains queued work before the io_context and the storage leave scope.
    session->disconnect();
    drain();
}

TEST(SessionLinks, FramesAndEndsOfAnotherLinkAreIgnored) {
    boost::asio::io_context queue;
    auto session = std::make_shared<Session>(PeerID("Mac"), queue.get_executor());
    auto delegate = std::make_shared<HoldingDelegate>();
    session->setDelegate(delegate);
    std::vector<std::string> log;
    auto link = std::make_shared<ScriptedLink>(log);
    const auto id = link->id();
    detail::SessionTransport::linkOpened(*session, PeerID("Phone"), link);
    delegate->events.clear();
    // id + 1000 matches no link the session holds, so neither the frame nor the close changes any
    // state.
    detail::SessionTransport::frameReceived(*session, id + 1000, detail::LinkFrame::ready, {});
    detail::SessionTransport::linkClosed(*session, id + 1000);
    EXPECT_TRUE(delegate->events.empty());
    detail::SessionTransport::linkClosed(*session, id);
    EXPECT_EQ(delegate->events, std::vector<std::string>{"Phone notConnected"});
}

} // namespace
