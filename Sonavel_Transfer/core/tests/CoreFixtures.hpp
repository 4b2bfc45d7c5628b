/*
 * Fixtures for the USB device tests. DaemonWithPhone starts a fake phone that keeps its files in a
 * temporary folder, then a scripted daemon listening on a socket in the same folder, and routes
 * device 3 to the phone's loopback port. connectRequests, integerMember and stringMember read back
 * what the scripted daemon logged. BareDaemon serves one client on a thread of its own: it decodes
 * one packet, reacts as its Mode says, then tallies the later bytes. It signals waiters through a
 * condition variable once the connection ends.
 */
#pragma once
// Shared pieces of the USB device tests: a private socket folder, the scripted daemon routed to
// an in-process fake phone, a waiter for completions, and a bare daemon for the exchanges the
// scripted one cannot show (what the client writes after a refusal, silence, an early close).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "FakePhone.hpp"
#include "FakeUSBMuxd/Daemon.hpp"
#include "Foundation/PropertyList.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/RealDaemon.hpp"
#include "TestSupport/SendAndWait.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/Wait.hpp"
#include "USBMux/Protocol.hpp"

namespace Sonavel_Transfer::CoreFixtures {

// A fresh key pair on each call, so tests in this namespace need not name TestSupport.
inline Noise::KeyPair makeKeyPair() { return TestSupport::newKeyPair(); }

using TestSupport::sendAndWait;
using TestSupport::TempDir;
using TestSupport::Waiter;

// The Connect requests the scripted daemon received, in order.
inline std::vector<FakeUSBMuxd::ReceivedRequest> connectRequests(const FakeUSBMuxd::Daemon& daemon) {
    std::vector<FakeUSBMuxd::ReceivedRequest> out;
    for (auto& r : daemon.requests()) {
        // A request whose root did not parse, has no MessageType, or has a non-string MessageType
        // is skipped without error. The match with "Connect" is exact and case-sensitive.
        const auto* type = r.root ? (*r.root)["MessageType"] : nullptr;
        if (type && type->string() && *type->string() == "Connect") out.push_back(r);
    }
    return out;
}

// Gives nullopt both for a missing key and for a value that is not an integer, so callers cannot
// tell the two apart. A request whose root did not parse also gives nullopt.
inline std::optional<std::int64_t> integerMember(const FakeUSBMuxd::ReceivedRequest& r, std::string_view key) {
    const auto* v = r.root ? (*r.root)[key] : nullptr;
    if (!v || !v->integer()) return std::nullopt;
    return *v->integer();
}

// Same rules as integerMember, for string values.
inline std::optional<std::string> stringMember(const FakeUSBMuxd::ReceivedRequest& r, std::string_view key) {
    const auto* v = r.root ? (*r.root)[key] : nullptr;
    if (!v || !v->string()) return std::nullopt;
    return *v->string();
}

// The scripted daemon with phone number `deviceId` attached and routed to an in-process fake
// phone over loopback TCP.
class DaemonWithPhone {
public:
    // The constructor attaches and routes this same number, so tests that connect must ask for
    // this device.
    static constexpr std::uint32_t deviceId = 3;

    // The phone starts first because the route needs its port; attach comes before route. A failed
    // start records a non-fatal failure and returns early, leaving the later pointers null, so
    // tests check ready() before use.
    DaemonWithPhone() {
        USBMux::setProgName("usb-connect");
        USBMux::setClientVersionString("1");
        // The phone's store option points here, so the folder must exist before the phone starts.
        std::filesystem::create_directories(dir.path() / "store");
        FakePhone::Options options;
        options.store = dir.path() / "store";
        auto startedPhone = FakePhone::Phone::start(options);
        if (!startedPhone) {
            ADD_FAILURE() << "fake phone: " << startedPhone.error();
            return;
        }
        phone = std::move(*startedPhone);
        auto startedDaemon = FakeUSBMuxd::Daemon::start(socketPath());
        if (!startedDaemon) {
            ADD_FAILURE() << "fake daemon: " << startedDaemon.error();
            return;
        }
        daemon = std::move(*startedDaemon);
        daemon->attach(deviceId);
        // A failed route is only an EXPECT failure, so ready() still returns true afterwards.
        EXPECT_TRUE(daemon->route(deviceId, "127.0.0.1", phone->endpoint().port));
    }
    bool ready() const { return phone && daemon; }
    // Used by the constructor before daemon is set; it depends only on dir, which is built first.
    std::string socketPath() const { return dir / "usbmuxd"; }

    // Declared first, so it is built before the phone and daemon and destroyed after them, since
    // their files live inside it.
    TempDir dir;
    std::unique_ptr<FakePhone::Phone> phone;
    std::unique_ptr<FakeUSBMuxd::Daemon> daemon;
};

// A daemon that takes one connection, waits for one whole packet, then, as told, answers it
// with a Result, closes, or says nothing; afterwards it counts every further byte until the
// client closes.
class BareDaemon {
public:
    // answer replies with a Result carrying resultNumber; close hangs up right after the packet;
    // silent keeps reading and never replies.
    enum class Mode { answer, close, silent };

    // The socket listens before the thread starts, so a client may connect as soon as this
    // returns. snprintf cuts a path longer than sun_path, so the path must fit. On any failure no
    // thread starts, and waitUntilClientClosed then only times out.
    BareDaemon(std::string path, Mode mode, std::uint32_t resultNumber = 0)
        : path_(std::move(path)), mode_(mode), resultNumber_(resultNumber) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        // Short-circuit order: when socket() failed, bind and listen are not tried.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0) {
            ADD_FAILURE() << "cannot listen on " << path_;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    // On Linux, shutdown on a listening socket makes a pending accept4 fail, so a serve thread
    // with no client returns. With a client connected, the join waits until that client closes,
    // because serve's read loop ends only then.
    ~BareDaemon() {
        if (thread_.joinable()) {
            ::shutdown(listener_, SHUT_RDWR);
            thread_.join();
        }
        if (listener_ >= 0) ::close(listener_);
    }

    // Waits until the client has closed its end; false on time-out.
    bool waitUntilClientClosed(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return clientClosed_; });
    }
    // Empty until one whole packet has been decoded. The packet is copied out under the lock.
    std::optional<USBMux::Packet> request() const {
        std::lock_guard lock(mutex_);
        return request_;
    }
    // Counts the bytes left over in the read that completed the packet plus every later read.
    // Example: one 300-byte read holding a 250-byte packet counts 50.
    std::size_t bytesAfterRequest() const {
        std::lock_guard lock(mutex_);
        return extraBytes_;
    }

private:
    // Serves exactly one connection. Later connects wait in the backlog with no one to accept
    // them.
    void serve() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        USBMux::PacketDecoder decoder;
        std::uint8_t buffer[4096];
        bool answered = false;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // Zero means the client closed and negative means an error; either ends the loop.
            if (n <= 0) break;
            if (answered) {
                std::lock_guard lock(mutex_);
                extraBytes_ += static_cast<std::size_t>(n);
                continue;
            }
            decoder.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
            auto packet = decoder.next();
            // Anything short of a decoded packet, at either level, means keep reading, so a packet
            // split across reads is reassembled.
            if (!packet || !*packet) continue;
            answered = true;
            {
                std::lock_guard lock(mutex_);
                request_ = **packet;
                extraBytes_ += decoder.bufferedByteCount();
            }
            // In close mode the break still falls through to set clientClosed_, so
            // waitUntilClientClosed returns once this side hangs up.
            if (mode_ == Mode::close) break;
            if (mode_ == Mode::answer) {
                const Foundation::PropertyList root = Foundation::PropertyList::Dictionary{
                    {"MessageType", "Result"}, {"Number", static_cast<std::int64_t>(resultNumber_)}};
                // If encoding fails, the reply goes out with an empty payload.
                const std::string xml = Foundation::encodeXMLPropertyList(root).value_or(std::string());
                Foundation::Data reply;
                // The reply carries the request's tag, so the client can pair it with its request;
                // the length is the XML size.
                USBMux::writeHeader(reply, static_cast<std::uint32_t>(xml.size()), (*packet)->header.tag);
                reply.append(xml);
                // A short or failed write ends the connection as if the client had closed.
                if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
            }
        }
        ::close(fd);
        // Set under the lock and then notified, so a waiter cannot miss the change.
        std::lock_guard lock(mutex_);
        clientClosed_ = true;
        cv_.notify_all();
    }

    std::string path_;
    Mode mode_;
    std::uint32_t resultNumber_;
    // -1 until socket() succeeds, so the destructor closes only a real descriptor.
    int listener_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<USBMux::Packet> request_;
    std::size_t extraBytes_ = 0;
    bool clientClosed_ = false;
};

} // namespace Sonavel_Transfer::CoreFixtures
