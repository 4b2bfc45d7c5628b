// The USB device and its client against Debian's usbmuxd at its default socket path. The test
// starts the daemon (as root) when none is running and stops it afterwards; a daemon it did
// not start is left alone. No phone is attached, so the daemon refuses every Connect.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Foundation/ManualMainQueue.hpp"
#include "SonavelConnect/RequestError.hpp"
#include "Sonavel_Transfer/USBDevice.hpp"
#include "Sonavel_Transfer/USBDeviceClient.hpp"
#include "TestSupport.hpp"
#include "USBMux/DeviceConnectionError.hpp"

extern char** environ;

using namespace USBDeviceTest;
using Sonavel_Transfer::USBDevice;
using Sonavel_Transfer::USBDeviceClient;

namespace {

constexpr const char* daemonBinary = "/usr/sbin/usbmuxd";
const std::string socketPath(USBMux::defaultSocketPath);
const std::string pidFile = "/var/run/usbmuxd.pid";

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

// The running daemon, or one started in the foreground for this test.
class RealDaemon {
public:
    // Empty when the daemon answers; otherwise why it cannot be had.
    std::string acquire() {
        if (daemonAnswers()) return {};
        if (::geteuid() != 0) return "usbmuxd is not running and starting it needs root";
        if (::access(daemonBinary, X_OK) != 0) return std::string(daemonBinary) + " is not installed (package usbmuxd)";
        socketWasThere_ = exists(socketPath);
        pidFileWasThere_ = exists(pidFile);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        char* argv[] = {const_cast<char*>(daemonBinary), const_cast<char*>("-f"), const_cast<char*>("-v"), nullptr};
        const int rc = ::posix_spawn(&pid_, daemonBinary, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            return "cannot start usbmuxd: " + std::string(std::strerror(rc));
        }
        // It says "Initialization complete" once its socket listens.
        std::string log;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (log.find("Initialization complete") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            log.append(buffer, static_cast<std::size_t>(n));
        }
        // Its log is drained for as long as it runs, so it never blocks on a full pipe.
        drainer_ = std::thread([fd = out[0]] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::close(fd);
        });
        if (!daemonAnswers()) {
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
            if (!socketWasThere_) ::unlink(socketPath.c_str());
            if (!pidFileWasThere_) ::unlink(pidFile.c_str());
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

class RealUSBMuxdDevice : public ::testing::Test {
protected:
    void SetUp() override {
        USBMux::setProgName("usb-connect");
        USBMux::setClientVersionString("1");
        const std::string problem = daemon.acquire();
        if (!problem.empty()) GTEST_SKIP() << "Debian's usbmuxd cannot be used here: " << problem;
    }
    void TearDown() override { daemon.release(); }
    RealDaemon daemon;
};

} // namespace

// An absent phone: the daemon's own code for an unknown device (2) fails the request.
TEST_F(RealUSBMuxdDevice, ConnectToAnAbsentPhoneFailsWithTheDaemonsCode) {
    auto client = std::make_shared<USBDeviceClient>(424242, 12418, makeKeyPair());
    ASSERT_EQ(client->socketPath(), "/var/run/usbmuxd");
    const auto outcome = sendAndWait(client, SonavelConnect::ClientRequest::info());
    ASSERT_FALSE(outcome.isSuccess());
    const auto& error = *outcome.error();
    ASSERT_EQ(error.kind(), SonavelConnect::RequestError::Kind::connectionError) << error.debugDescription();
    ASSERT_TRUE(error.cause());
    const auto* tunnel = error.cause()->as<USBMux::DeviceConnectionError>();
    ASSERT_NE(tunnel, nullptr) << error.cause()->localizedDescription();
    ASSERT_NE(tunnel->usb(), nullptr);
    EXPECT_EQ(*tunnel->usb(), USBMux::Error::unknown(2));
}

TEST_F(RealUSBMuxdDevice, DeviceOfAnAbsentPhoneEndsDisconnected) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    auto device = USBDevice::make(USBMux::Device{424242, {}}, makeKeyPair());
    EXPECT_EQ(device->identifier(), "USBDevice_424242");
    ASSERT_TRUE(main->runUntil([&] { return device->status() == SonavelConnect::ConnectionStatus::disconnected; }));
    device.reset();
    main->runUntilIdle();
}
