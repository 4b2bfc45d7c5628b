/*
 * Turns every browser, advertiser and session delegate call into a text line in one mutex-guarded
 * list. Tests on the in-memory network drive it to idle and read the whole list with take(). Tests
 * on the socket network get calls on loop threads, so they block in waitFor or waitForAll until
 * the wanted lines appear. The fields set before a test decide how invitations and certificate
 * checks are answered.
 */
#pragma once
// Records every delegate call as a line, for tests on either network.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "PeerConnectivity/PeerNetwork.hpp"

namespace PeerConnectivityTests {

using namespace PeerConnectivity;

// Returns "?" only for a value outside the three enumerators.
inline std::string stateWord(SessionState s) {
    switch (s) {
    case SessionState::notConnected: return "notConnected";
    case SessionState::connecting: return "connecting";
    case SessionState::connected: return "connected";
    }
    return "?";
}

class Recorder : public NearbyServiceBrowserDelegate, public NearbyServiceAdvertiserDelegate, public SessionDelegate {
public:
    // What to do with invitations: accept into this session (null: decline).
    std::shared_ptr<Session> acceptInto;
    // Passed straight to every certificate handler. False makes the connection fail.
    bool acceptCertificates = true;
    // Payloads in arrival order, appended under the mutex before the matching "data from" line is
    // added.
    std::vector<Foundation::Data> received;

    // Each info pair is appended as " key=value", so {k: v} gives "found Phone k=v" and empty info
    // gives just "found Phone".
    void browserFoundPeer(NearbyServiceBrowser&, const PeerID& p, const DiscoveryInfo& info) override {
        std::string i;
        for (const auto& [k, v] : info) i += " " + k + "=" + v;
        add("found " + p.displayName() + i);
    }
    void browserLostPeer(NearbyServiceBrowser&, const PeerID& p) override { add("lost " + p.displayName()); }
    void browserDidNotStartBrowsingForPeers(NearbyServiceBrowser&, const PeerConnectivityError& e) override {
        add("browse failed " + std::to_string(static_cast<int>(e.code)));
    }
    void advertiserDidReceiveInvitationFromPeer(NearbyServiceAdvertiser&, const PeerID& p,
                                                const std::optional<Foundation::Data>& ctx,
                                                InvitationHandler h) override {
        add("invited by " + p.displayName() + (ctx ? " ctx=" + ctx->toString() : ""));
        // A held handler goes unanswered until the test calls it from held, which lets a test
        // answer after a timeout.
        if (holdInvitations) {
            std::lock_guard lock(mutex_);
            held.push_back(std::move(h));
            return;
        }
        // Accepts exactly when acceptInto is set, and passes that session along.
        h(acceptInto != nullptr, acceptInto);
    }
    void advertiserDidNotStartAdvertisingPeer(NearbyServiceAdvertiser&, const PeerConnectivityError& e) override {
        add("advertise failed " + std::to_string(static_cast<int>(e.code)));
    }
    void sessionPeerDidChangeState(Session&, const PeerID& p, SessionState s) override {
        add(p.displayName() + " " + stateWord(s));
    }
    void sessionDidReceiveData(Session&, const Foundation::Data& d, const PeerID& p) override {
        {
            std::lock_guard lock(mutex_);
            received.push_back(d);
        }
        add("data from " + p.displayName() + " " + std::to_string(d.size()));
    }
    void sessionDidReceiveCertificate(Session&, const std::optional<std::vector<Foundation::Data>>& cert, const PeerID&,
                                      std::function<void(bool)> handler) override {
        // The line only tells whether a certificate chain came with the call. The handler is
        // answered at once.
        add(cert ? "certificate" : "no certificate");
        handler(acceptCertificates);
    }

    bool holdInvitations = false;
    std::vector<InvitationHandler> held;

    // Returns every line recorded so far and leaves the list empty. The clear gives the moved-from
    // vector a known empty state.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        auto out = std::move(events_);
        events_.clear();
        return out;
    }
    // Waits (generously) until the line has been recorded; consumes events up to it.
    bool waitFor(const std::string& line, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        // The predicate runs under the lock each time add notifies. On timeout it returns false
        // and leaves the events untouched.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (std::size_t i = 0; i < events_.size(); ++i) {
                if (events_[i] == line) {
                    // Drops the match and everything before it. With events [a, b, c], waiting for
                    // b leaves [c], so a later wait cannot match an older line.
                    events_.erase(events_.begin(), events_.begin() + static_cast<long>(i) + 1);
                    return true;
                }
            }
            return false;
        });
    }

    // Waits until each of the lines has been recorded, in any order; consumes events up to the
    // last of them.
    bool waitForAll(const std::vector<std::string>& lines, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            // last is one past the latest match. If lines x and y sit at positions 2 and 0, last
            // is 3 and the first three events are dropped.
            std::size_t last = 0;
            for (const auto& line : lines) {
                auto it = std::find(events_.begin(), events_.end(), line);
                if (it == events_.end()) return false;
                last = std::max(last, static_cast<std::size_t>(it - events_.begin()) + 1);
            }
            events_.erase(events_.begin(), events_.begin() + static_cast<long>(last));
            return true;
        });
    }

private:
    // Notifies after the lock is released, so waiters woken by cv_ can take the mutex at once.
    void add(std::string line) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(line));
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

} // namespace PeerConnectivityTests
