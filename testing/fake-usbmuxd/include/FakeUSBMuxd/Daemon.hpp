#pragma once
// A scripted stand-in for the USB multiplexing daemon, on a Unix socket of its own.
//
// It answers Listen with Result 0 followed by an Attached for each phone it lists (in one
// write), reports attach and detach events to every Listen connection when told to, answers
// ListDevices, and on Connect opens a TCP connection to the address routed for that phone and
// relays bytes both ways, so that a real tunnel can be tested. Connect to a phone it does not
// list answers 2 (bad device); to a listed phone without a route, or whose address refuses,
// 3 (connection refused). Unknown requests get Result 1.
//
// Everything runs on one strand of a network loop group (Foundation::EventLoopGroup, the
// shared one unless given); the public functions may be called from any thread but the
// group's own, and return once the daemon has acted on them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Data.hpp"
#include "Foundation/PropertyList.hpp"

namespace Foundation {
class EventLoopGroup;
} // namespace Foundation

namespace FakeUSBMuxd {

// One request as received, header fields included.
struct ReceivedRequest {
    std::uint32_t version = 0;
    std::uint32_t messageType = 0;
    std::uint32_t tag = 0;
    // The payload's property list, absent when it did not parse.
    std::optional<Foundation::PropertyList> root;
};

class Daemon {
public:
    // Listens on `socketPath`; a socket file already there is replaced.
    static std::expected<std::unique_ptr<Daemon>, std::string>
    start(const std::string& socketPath, std::shared_ptr<Foundation::EventLoopGroup> group = nullptr);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    const std::string& socketPath() const;

    // Lists a phone and sends Attached to every Listen connection. Properties default to a USB
    // phone with a serial number made from the id.
    void attach(std::uint32_t deviceId, std::optional<Foundation::PropertyList::Dictionary> properties = {});
    // Several phones, all announced in one write per Listen connection.
    void attachAll(const std::vector<std::uint32_t>& deviceIds);
    // Unlists a phone and sends Detached to every Listen connection.
    void detach(std::uint32_t deviceId);
    // Connect to this phone (any port) opens a TCP connection to host:port. False when host is
    // not an IP address.
    bool route(std::uint32_t deviceId, const std::string& host, std::uint16_t port);
    // Connect to this phone is answered with this Result number, whatever else is set.
    void setConnectResult(std::uint32_t deviceId, std::uint32_t number);
    // Bytes written right after a successful Connect's Result, in the same write.
    void setConnectReplySuffix(Foundation::Data bytes);
    // 0 (default): each message in one write. n > 0: writes of n bytes to Listen connections,
    // each taken in by the client before the next is written, so every cut reaches the reader.
    void setChunkSize(std::size_t bytes);
    // Raw bytes to every Listen connection (for malformed streams).
    void sendRaw(Foundation::Data bytes);
    // Closes every Listen connection.
    void closeListenConnections();

    std::vector<ReceivedRequest> requests() const;
    std::size_t listenConnectionCount() const;
    // Connections accepted so far (Listen, Connect or other).
    std::size_t acceptedConnectionCount() const;
    // Tunnels opened so far.
    std::size_t tunnelCount() const;

    // Waits until `condition` holds (checked after each event: a request, an accepted or closed
    // connection, a tunnel opened); false on time-out.
    bool waitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    struct Impl;

private:
    explicit Daemon(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The properties the daemon lists for a phone unless given others.
Foundation::PropertyList::Dictionary defaultProperties(std::uint32_t deviceId);

} // namespace FakeUSBMuxd
