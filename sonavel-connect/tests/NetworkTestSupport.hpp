/*
 * Helpers for tests that talk to a peer over loopback sockets. makeKeyPair generates a Curve25519
 * key pair. SocketDirectory is a temporary directory made with mkdtemp and removed when the object
 * is destroyed. sendAndWait blocks until the client answers. Gate counts arrivals and hands out
 * permits, with every member serialised on one mutex, so arrivals and passes can happen on threads
 * other than the one that releases permits and waits.
 */
#pragma once
// Fixtures for tests that talk to a real peer over loopback sockets.

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "FakeDesktopPlayer/NoiseTestServer.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "SonavelConnect/ClientTask.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "TestSupport.hpp"

namespace SonavelConnectTest {

inline Noise::KeyPair makeKeyPair() {
    auto pair = Noise::DHFunctions::C25519().generateKeyPair();
    // A failed generation is a non-fatal test failure, and the function then returns a default
    // KeyPair.
    EXPECT_TRUE(pair);
    return pair ? *pair : Noise::KeyPair{};
}

// A short Unix socket path in a private temporary directory.
class SocketDirectory {
public:
    SocketDirectory() {
        // A short base under /tmp keeps socket paths short. The array must be writable because
        // mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/snvc-XXXXXX";
        // If mkdtemp fails, dir_ stays empty and path() returns only the bare name.
        if (::mkdtemp(pattern)) dir_ = pattern;
    }
    ~SocketDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

inline SonavelConnect::RequestOutcome sendAndWait(const std::shared_ptr<SonavelConnect::ConnectClient>& client,
                                                  const SonavelConnect::ClientRequest& request) {
    Waiter<SonavelConnect::RequestOutcome> w;
    client->send(request, w.callback());
    auto outcome = w.wait();
    // A wait that yields nothing is reported as invalidResponse.
    if (!outcome) return SonavelConnect::RequestError::invalidResponse();
    return *outcome;
}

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
        // Does not block: it returns false when no permit is left, and otherwise uses up exactly
        // one permit.
        if (permits_ == 0) return false;
        --permits_;
        return true;
    }
    bool waitForArrivals(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        // The predicate covers arrivals that came before the wait and spurious wakeups. The call
        // returns false when the timeout runs out first.
        return cv_.wait_for(lock, timeout, [&] { return arrivals_.size() >= n; });
    }
    std::vector<std::string> arrivals() const {
        std::lock_guard lock(mutex_);
        // Returns a copy taken under the lock.
        return arrivals_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> arrivals_;
    std::size_t permits_ = 0;
};

} // namespace SonavelConnectTest
