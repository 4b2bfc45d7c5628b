/*
 * Ensures a usbmuxd daemon answers on the protocol's default socket. acquire returns an empty
 * string when one already answers or when it started one that answers, and otherwise a reason.
 * When it starts the daemon itself, it records whether the socket and pid file existed beforehand.
 * release can then stop only the daemon it started and remove only the files that daemon created.
 * release does nothing when acquire started nothing.
 */
#include "TestSupport/RealDaemon.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "USBMux/Protocol.hpp"

namespace TestSupport {

namespace {

constexpr const char* daemonBinary = "/usr/sbin/usbmuxd";
constexpr const char* pidFile = "/var/run/usbmuxd.pid";

std::string socketPath() { return std::string(USBMux::defaultSocketPath); }

// A successful connect, not the presence of the socket file, shows that a daemon listens; a file
// left by a dead daemon fails here.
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
    // Recorded before the start because the daemon creates both files.
    socketWasThere_ = exists(socketPath());
    pidFileWasThere_ = exists(pidFile);
    // Foreground and verbose, so that it says when it is ready; it keeps running as root.
    ChildProcess::Options options;
    options.mergeStandardError = true;
    daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{daemonBinary, "-f", "-v"}, options);
    if (!daemon_->started()) {
        const std::string why = daemon_->error();
        daemon_.reset();
        return why;
    }
    // Readiness needs both the log line within 30 s and a socket that accepts connections.
    const auto ready = daemon_->waitForLineContaining("Initialization complete", std::chrono::seconds(30));
    if (!ready || !daemonAnswers()) {
        const std::string why = ready ? "usbmuxd did not answer; its output:\n" + daemon_->output() : ready.error();
        // Stops the daemon just started and removes the files it created, so a failed acquire
        // leaves the system as it found it.
        release();
        return why;
    }
    return {};
}

void RealDaemon::release() {
    if (!daemon_) return;
    daemon_->stop();
    daemon_.reset();
    // It leaves its socket and pid file behind; remove what was not there before.
    if (!socketWasThere_) ::unlink(socketPath().c_str());
    if (!pidFileWasThere_) ::unlink(pidFile);
}

} // namespace TestSupport
