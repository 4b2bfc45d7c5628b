#pragma once
// Fixtures for tests that talk to a real peer over loopback sockets.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "FakeDesktopPlayer/NoiseTestServer.hpp"
#include "SonavelConnect/ClientTask.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "ConnectFixtures.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/SendAndWait.hpp"
#include "TestSupport/TempDir.hpp"

namespace SonavelConnect::ConnectFixtures {

inline Noise::KeyPair makeKeyPair() { return TestSupport::newKeyPair(); }

// A short Unix socket path in a private temporary directory.
using SocketDirectory = TestSupport::TempDir;

using TestSupport::sendAndWait;

// A place where server connections wait until the test lets them go, one at a time.
class Gate {
public:
    void arrive(std::string what) {
        std::lock_guard lock(mutex_);
        arrivals_.push_back(std::move(what));
        cv_.notify_all();
    }
    void release(std::size_t n = 1) {
        std::lock_guard lock(mutex_);
        permits_ += n;
    }
    bool tryPass() {
        std::lock_guard lock(mutex_);
        if (permits_ == 0) return false;
        --permits_;
        return true;
    }
    bool waitForArrivals(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return arrivals_.size() >= n; });
    }
    std::vector<std::string> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> arrivals_;
    std::size_t permits_ = 0;
};

} // namespace SonavelConnect::ConnectFixtures
