#pragma once
// Private: a connection's watchdog. The transport's reads and writes leave their time and byte
// count behind (IdlePolicy, the rate policy of the connection's stream); one timer closes the
// connection when it stays idle, when the handshake and request head overrun their deadline,
// or when a body falls below the minimum rate while the server waits for it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/basic_stream.hpp>

namespace HTTPServer {

std::int64_t steadyNow();

// What the transport's reads and writes leave behind for the watchdog: the time of the last one
// (the all-idle timer) and the bytes read so far (the body rate).
struct Traffic {
    std::atomic<std::int64_t> lastActivity{steadyNow()};
    std::atomic<std::uint64_t> bytesRead{0};
};

struct IdlePolicy {
    std::shared_ptr<Traffic> traffic = std::make_shared<Traffic>();
    std::size_t available_read_bytes() const noexcept { return (std::numeric_limits<std::size_t>::max)(); }
    std::size_t available_write_bytes() const noexcept { return (std::numeric_limits<std::size_t>::max)(); }
    void transfer_read_bytes(std::size_t n) noexcept {
        traffic->lastActivity.store(steadyNow());
        traffic->bytesRead.fetch_add(n);
    }
    void transfer_write_bytes(std::size_t) noexcept { traffic->lastActivity.store(steadyNow()); }
    void on_timer() noexcept {}
};

// A TCP or Unix-socket connection whose traffic the watchdog sees.
using Stream =
    boost::beast::basic_stream<boost::asio::generic::stream_protocol, boost::asio::any_io_executor, IdlePolicy>;

class IdleGuard {
public:
    struct Limits {
        std::chrono::nanoseconds idleTimeout;
        std::chrono::nanoseconds requestHeadTimeout; // 0: none
        std::size_t minBodyBytesPerSecond;           // 0: no rate check
        std::chrono::nanoseconds bodyRateGracePeriod;
    };

    // On the connection's strand; the head deadline counts from here.
    IdleGuard(const boost::asio::any_io_executor& strand, std::shared_ptr<Traffic> traffic, Limits limits);

    // Starts watching. `expired` runs once on the strand when a deadline passes; the timer holds
    // `owner` until the guard is released.
    void start(std::shared_ptr<void> owner, std::function<void()> expired);
    // The head is in: no head deadline from now.
    void headReceived() { headDeadline_ = 0; }
    // The server waits for body bytes from now until endBodyWait(): the rate counts meanwhile.
    void beginBodyWait();
    void endBodyWait();
    // The connection has ended: the timer lets go of it.
    void release();

private:
    void watch(std::shared_ptr<void> owner);

    boost::asio::steady_timer timer_;
    std::shared_ptr<Traffic> traffic_;
    Limits limits_;
    std::function<void()> expired_;
    bool released_ = false;
    // Absolute end of the handshake and head (steady nanoseconds); 0 once the head is in.
    std::int64_t headDeadline_ = 0;
    // Time spent waiting for body bytes and the bytes that came meanwhile: the body rate. The
    // start of the current wait, 0 when the server is not waiting.
    std::int64_t bodyWaitStarted_ = 0;
    std::int64_t bodyWaited_ = 0;
    std::uint64_t bodyBytesAtStart_ = 0;
    std::uint64_t bodyBytes_ = 0;
};

} // namespace HTTPServer
