#pragma once
// Debian's usbmuxd at its default socket path, for one test: the running daemon, or one the test
// starts (as root) in the foreground and stops afterwards. A daemon it did not start is left
// alone. Suites that use it share the ctest resource lock "usbmuxd".

#include <memory>
#include <string>

#include "TestSupport/ChildProcess.hpp"

namespace TestSupport {

class RealDaemon {
public:
    RealDaemon() = default;
    RealDaemon(const RealDaemon&) = delete;
    RealDaemon& operator=(const RealDaemon&) = delete;
    ~RealDaemon() { release(); }

    // Empty when the daemon answers; otherwise why it cannot be had.
    std::string acquire();
    // Stops a daemon acquire() started and removes the socket and pid file it left behind.
    void release();

private:
    std::unique_ptr<ChildProcess> daemon_;
    bool socketWasThere_ = false;
    bool pidFileWasThere_ = false;
};

} // namespace TestSupport
