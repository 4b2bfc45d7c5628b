#pragma once
// The list of phones attached by USB, as the daemon announces them on a Listen connection.
//
// The listener keeps one Listen connection to the daemon, on a strand of a network loop group
// (Foundation::EventLoopGroup, the shared one unless given). Every
// change of `attachedDevices` and every call of `onDeviceAttached` / `onDeviceDetatched`
// happens on the serial queue "co.quillstream.usb-handler", one message at a time in arrival
// order; observers that touch the interface receive on the main queue
// (attachedDevices.publisher().receiveOnMain()).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Error.hpp"
#include "Foundation/Published.hpp"
#include "USBMux/Protocol.hpp"

namespace Foundation {
class EventLoopGroup;
} // namespace Foundation

namespace USBMux {

struct ListenConnection;

// A handle of the Listen connection that start() opened or found open. Dropping it does not
// end the connection.
class ListenToken {
public:
    explicit ListenToken(std::shared_ptr<ListenConnection> connection) : connection_(std::move(connection)) {}

    // Blocks until the Listen connection has closed; closes nothing.
    void waitUntilClosed() const;
    // The same, for at most `timeout`; true when it has closed.
    bool waitUntilClosed(std::chrono::milliseconds timeout) const;
    bool isClosed() const;

private:
    std::shared_ptr<ListenConnection> connection_;
};

class DeviceListener {
public:
    using AttachedCallback = std::function<void(DeviceListener&, const Device&)>;
    using DetachedCallback = std::function<void(DeviceListener&, std::uint32_t)>;

    explicit DeviceListener(std::string socketPath = std::string(defaultSocketPath),
                            std::shared_ptr<Foundation::EventLoopGroup> group = nullptr);
    // Closes the Listen connection and waits for the close (unless called on a loop thread of
    // the group); work already queued finds the listener gone and does nothing.
    ~DeviceListener();
    DeviceListener(const DeviceListener&) = delete;
    DeviceListener& operator=(const DeviceListener&) = delete;

    // Attached phones in announcement order, one entry per device number.
    Foundation::Published<std::vector<Device>> attachedDevices;
    // Set before start(); called on the listener's queue after each change of the list.
    AttachedCallback onDeviceAttached = [](DeviceListener&, const Device&) {};
    DetachedCallback onDeviceDetatched = [](DeviceListener&, std::uint32_t) {};

    // Connects to the daemon and sends Listen, blocking until the request is written. While a
    // Listen connection is open, a further call opens nothing and returns a token for it (the
    // daemon would announce every phone again). Errors: the socket's (NSPOSIXErrorDomain,
    // errno) or the encoding's; EDEADLK when called on a loop thread of the group. Not to be
    // called from the listener's own callbacks.
    std::expected<ListenToken, Foundation::Error> start();

    // Closes the Listen connection, if any, and waits until it is closed. The list is kept.
    void stop();

    // Adds the phone, or replaces the entry with the same device number in place (the daemon
    // announces every phone again on each Listen), then calls onDeviceAttached.
    void deviceAttached(const Device& device);
    // Removes every entry with this device number, then calls onDeviceDetatched (also when
    // nothing was removed).
    void deviceDetached(std::uint32_t deviceId);

    const std::string& socketPath() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace USBMux
