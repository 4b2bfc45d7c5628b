#pragma once
// A peer-to-peer medium inside one process, for deterministic tests. Its callback queue is an
// io_context that no thread runs: the test drains it (runOne, runUntilIdle), so work runs in
// FIFO order on the test's thread. Invitation time-outs run on a virtual clock that only
// advance() moves. Nothing happens on another thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "PeerConnectivity/PeerNetwork.hpp"

namespace PeerConnectivity {

class InMemoryNetwork : public PeerNetwork, public std::enable_shared_from_this<InMemoryNetwork> {
public:
    static std::shared_ptr<InMemoryNetwork> create();
    ~InMemoryNetwork() override;

    std::shared_ptr<Session> makeSession(const PeerID& myPeerID) override;
    std::shared_ptr<NearbyServiceBrowser> makeBrowser(const PeerID& myPeerID, const std::string& serviceType) override;
    std::shared_ptr<NearbyServiceAdvertiser> makeAdvertiser(const PeerID& myPeerID, DiscoveryInfo info,
                                                            const std::string& serviceType) override;

    // The callback queue.
    Executor callbackQueue();
    bool runOne();
    std::size_t runUntilIdle();
    // Moves the virtual clock on; due time-outs are queued (run them with runUntilIdle).
    void advance(std::chrono::milliseconds duration);
    // Browsers started while this is set fail to start with it.
    void setBrowsingFailure(std::optional<PeerConnectivityError> error);

    struct State;

private:
    InMemoryNetwork();
    std::shared_ptr<State> state_;
};

} // namespace PeerConnectivity
