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
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Cancellable.hpp"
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
    // Runs `f` once the Listen connection has closed (on the listener's network strand), or at
    // once when it has: how an owner learns that the daemon went away. The connection keeps `f`
    // until it closes or the returned handle goes, whichever comes first, so an owner that
    // stops caring (a picker that is hidden) leaves nothing behind on a connection that stays
    // open.
    [[nodiscard]] Foundation::Cancellable whenClosed(std::function<void()> f) const;
    // How many callbacks wait for the close.
    std::size_t closeCallbackCount() const;

private:
    std::shared_ptr<ListenConnection> connection_;
};

class DeviceListener {
public:
    using AttachedCallback = std::function<void(DeviceListener&, const Device&)>;
    using DetachedCallback = std::function<void(DeviceListener&, std::uint32_t)>;

    using StartCompletion = std::function<void(std::expected<ListenToken, Foundation::Error>)>;

    explicit DeviceListener(std::string socketPath = std::string(defaultSocketPath),
                            std::shared_ptr<Foundation::EventLoopGroup> group = nullptr);
    // Begins closing the Listen connection (the close completes on the loop without the
    // listener); work already queued finds the listener gone and does nothing, and a callback
    // in progress on the listener's queue finishes first. Waits for no loop.
    ~DeviceListener();
    DeviceListener(const DeviceListener&) = delete;
    DeviceListener& operator=(const DeviceListener&) = delete;

    // Attached phones in announcement order, one entry per device number.
    Foundation::Published<std::vector<Device>> attachedDevices;
    // Set before start(); called on the listener's queue after each change of the list.
    AttachedCallback onDeviceAttached = [](DeviceListener&, const Device&) {};
    DetachedCallback onDeviceDetatched = [](DeviceListener&, std::uint32_t) {};

    // Connects to the daemon and sends Listen without waiting; `completion` runs once, on the
    // listener's network strand, when the request is written or has failed. While a Listen
    // connection is open (or opening), a further start opens nothing and gets a token for it
    // (the daemon would announce every phone again). Errors: the socket's (NSPOSIXErrorDomain,
    // errno) or the encoding's. Callable from any thread.
    void startAsync(StartCompletion completion);
    // startAsync, waiting for its completion for at most blockingBound (ETIMEDOUT then);
    // EDEADLK when called on a loop thread of the group. Not to be called from the listener's
    // own callbacks.
    std::expected<ListenToken, Foundation::Error> start();

    // Closes the Listen connection, if any; `completion` runs once it has closed. The list is
    // kept. Callable from any thread.
    void stopAsync(std::function<void()> completion = {});
    // stopAsync, waiting for the close for at most blockingBound (on a loop thread of the group
    // it only begins the close).
    void stop();
    static constexpr std::chrono::milliseconds blockingBound{10000};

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
