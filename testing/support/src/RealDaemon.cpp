#include "TestSupport/RealDaemon.hpp"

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
#include <cstdio>
#include <cstring>

#include "USBMux/Protocol.hpp"

extern char** environ;

namespace TestSupport {

namespace {

constexpr const char* daemonBinary = "/usr/sbin/usbmuxd";
constexpr const char* pidFile = "/var/run/usbmuxd.pid";

std::string socketPath() { return std::string(USBMux::defaultSocketPath); }

bool daemonAnswers() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

std::string RealDaemon::acquire() {
    if (daemonAnswers()) return {};
    if (::geteuid() != 0) return "usbmuxd is not running and starting it needs root";
    if (::access(daemonBinary, X_OK) != 0) return std::string(daemonBinary) + " is not installed (package usbmuxd)";
    socketWasThere_ = exists(socketPath());
    pidFileWasThere_ = exists(pidFile);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    // Foreground and verbose, so that it says when it is ready; it keeps running as root.
    char* argv[] = {const_cast<char*>(daemonBinary), const_cast<char*>("-f"), const_cast<char*>("-v"), nullptr};
    const int rc = ::posix_spawn(&pid_, daemonBinary, &actions, nullptr, argv, environ);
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
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

void RealDaemon::release() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // It leaves its socket and pid file behind; remove what was not there before.
        if (!socketWasThere_) ::unlink(socketPath().c_str());
        if (!pidFileWasThere_) ::unlink(pidFile);
    }
    if (drainer_.joinable()) drainer_.join();
}

} // namespace TestSupport
