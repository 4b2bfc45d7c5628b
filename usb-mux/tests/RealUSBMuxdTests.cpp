// Against Debian's usbmuxd: the daemon the program really talks to. The test starts it (as
// root) when none is running and stops it afterwards; a daemon it did not start is left alone.
// With no phone attached, what can be checked is that our requests are accepted and that the
// daemon's answers read as they should.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include "USBMux/DeviceConnection.hpp"
#include "USBMux/DeviceListener.hpp"

extern char** environ;

// GCC 12 mistakes the deallocation of Asio coroutine frames for a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;
using namespace USBMux;

namespace {

constexpr const char* daemonPath = "/usr/sbin/usbmuxd";
const std::string socketPath(defaultSocketPath);

bool daemonAnswers() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The daemon for one test: the running one, or one this test starts in the foreground.
class RealDaemon {
public:
    // Empty on success; otherwise why the daemon cannot be had.
    std::string acquire() {
        if (daemonAnswers()) return {};
        if (::geteuid() != 0) return "usbmuxd is not running and starting it needs root";
        if (::access(daemonPath, X_OK) != 0) return std::string(daemonPath) + " is not installed (package usbmuxd)";
        socketWasThere_ = exists(socketPath);
        pidFileWasThere_ = exists("/var/run/usbmuxd.pid");
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        // Foreground and verbose, so that it says when it is ready; it keeps running as root.
        char* argv[] = {const_cast<char*>(daemonPath), const_cast<char*>("-f"), const_cast<char*>("-v"), nullptr};
        const int rc = ::posix_spawn(&pid_, daemonPath, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (rc != 0) {
            ::close(pipeFds[0]);
            pid_ = -1;
            return "cannot start usbmuxd: " + std::string(std::strerror(rc));
        }
        // Wait for its "Initialization complete" line (or its end), reading its log as it comes.
        std::string log;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool ready = false;
        while (!ready) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{pipeFds[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            log.append(buffer, static_cast<std::size_t>(n));
            ready = log.find("Initialization complete") != std::string::npos;
        }
        // Keep draining its log so that it never blocks on a full pipe.
        drainer_ = std::thread([fd = pipeFds[0]] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::close(fd);
        });
        if (!ready || !daemonAnswers()) {
            release();
            return "usbmuxd did not come up; its output:\n" + log;
        }
        return {};
    }

    void release() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            // It leaves its socket and pid file behind; remove what was not there before.
            if (!socketWasThere_) ::unlink(socketPath.c_str());
            if (!pidFileWasThere_) ::unlink("/var/run/usbmuxd.pid");
        }
        if (drainer_.joinable()) drainer_.join();
    }

    ~RealDaemon() { release(); }

private:
    pid_t pid_ = -1;
    bool socketWasThere_ = false;
    bool pidFileWasThere_ = false;
    std::thread drainer_;
};

class RealUSBMuxd : public ::testing::Test {
protected:
    void SetUp() override {
        setProgName("usb-connect");
        setClientVersionString("1");
        const std::string problem = daemon.acquire();
        if (!problem.empty()) GTEST_SKIP() << "Debian's usbmuxd cannot be used here: " << problem;
    }
    void TearDown() override {
        daemon.release();
        setProgName("");
        setClientVersionString("");
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        std::optional<T> out;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            out = std::move(value);
            io.stop();
        });
        io.run_for(std::chrono::seconds(60));
        io.restart();
        EXPECT_TRUE(out.has_value()) << "timed out";
        return std::move(*out);
    }

    // Sends one request and reads packets until one gives a message.
    asio::awaitable<std::optional<std::pair<USBMuxHeader, USBMuxMessage>>> exchange(USBMuxRequest request,
                                                                                   std::uint32_t tag) {
        asio::local::stream_protocol::socket socket(io);
        auto opened = co_await asyncOpenDaemonSocket(socket, socketPath);
        EXPECT_TRUE(opened.has_value());
        if (!opened) co_return std::nullopt;
        auto bytes = encodeRequest(request, tag);
        co_await asio::async_write(socket, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
        PacketDecoder decoder;
        std::array<std::uint8_t, 4096> buffer;
        for (;;) {
            auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            decoder.feed(std::span<const std::uint8_t>(buffer.data(), n));
            for (;;) {
                auto packet = decoder.next();
                EXPECT_TRUE(packet.has_value());
                if (!packet || !*packet) break;
                if (!(*packet)->root) continue;
                if (auto message = parseMessage(*(*packet)->root))
                    co_return std::pair{(*packet)->header, std::move(*message)};
            }
            if (error) co_return std::nullopt;
        }
    }

    RealDaemon daemon;
    asio::io_context io;
};

TEST_F(RealUSBMuxd, ListenIsAnsweredWithResultZeroAndOurTag) {
    auto reply = run(exchange(ListenRequest{}, 7));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first.tag, 7u);
    EXPECT_EQ(reply->second, USBMuxMessage(ResultMessage{0}));
}

TEST_F(RealUSBMuxd, ListDevicesIsAccepted) {
    auto reply = run(exchange(ListDevicesRequest{}, 3));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first.tag, 3u);
    ASSERT_TRUE(std::holds_alternative<DeviceListMessage>(reply->second));
}

// No phone is attached here, so the daemon refuses with its own code for an unknown device (2).
TEST_F(RealUSBMuxd, ConnectToAnAbsentDeviceFailsWithTheDaemonsCode) {
    asio::local::stream_protocol::socket socket(io);
    auto outcome = run([&]() -> asio::awaitable<std::expected<Foundation::Data, DeviceConnectionError>> {
        auto opened = co_await asyncOpenDaemonSocket(socket, socketPath);
        EXPECT_TRUE(opened.has_value());
        co_return co_await asyncConnectToDevice(socket, 424242, 12418);
    }());
    ASSERT_FALSE(outcome.has_value());
    ASSERT_NE(outcome.error().usb(), nullptr) << toNSError(outcome.error()).localizedDescription();
    EXPECT_EQ(*outcome.error().usb(), Error::unknown(2));
    EXPECT_FALSE(socket.is_open());
}

TEST_F(RealUSBMuxd, ListenerStaysConnectedAndListsNoPhone) {
    DeviceListener listener;
    auto token = listener.start();
    ASSERT_TRUE(token.has_value()) << token.error().localizedDescription();
    // The daemon would close a connection whose request it rejected; a second start() finding
    // it open shows it was accepted.
    auto again = listener.start();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->waitUntilClosed(std::chrono::milliseconds(200)));
    EXPECT_TRUE(listener.attachedDevices.value().empty());
    listener.stop();
    EXPECT_TRUE(token->isClosed());
}

} // namespace
