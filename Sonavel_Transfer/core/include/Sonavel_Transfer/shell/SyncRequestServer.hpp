#pragma once
// The listening side of the application's socket, and what makes the application single-instance.
//
// claim() takes the instance lock (an flock on "app.lock" in the private socket folder). The
// process that holds it is the running application: it listens on "app.socket" (0600, in the
// 0700 folder) and hands every message from a connection of its own user (SO_PEERCRED) to the
// main queue. A process that finds the lock taken is a second launch: it sends the reopen
// message to the running one and should exit.
//
// The connections run on the process's network loop group; the handler runs on the main queue.
// An accept that fails is tried again after a pause that grows while it keeps failing; at most
// maxConnections are served at once; a message's payload is kept as it arrives, never allocated
// from the length its head announces.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Sonavel_Transfer/shell/SyncRequestMessage.hpp"

namespace Foundation {
class MainQueue;
} // namespace Foundation

namespace Sonavel_Transfer {

class SyncRequestServer {
public:
    using Handler = std::function<void(const AppMessage&)>;

    enum class Role { primary, secondary };

    // `directory`: the private folder (empty: appSocketDirectory()).
    explicit SyncRequestServer(std::filesystem::path directory = {});
    ~SyncRequestServer(); // stops listening, removes the socket and lets go of the lock
    SyncRequestServer(const SyncRequestServer&) = delete;
    SyncRequestServer& operator=(const SyncRequestServer&) = delete;

    // Makes the folder (0700; an existing one must be ours and closed to others), then takes
    // the lock: primary when this process got it, secondary when another holds it.
    std::expected<Role, std::string> claim();

    // As the primary: listens and hands each message to `handler` on `mainQueue`.
    std::expected<void, std::string> listen(std::shared_ptr<Foundation::MainQueue> mainQueue, Handler handler);

    // As a secondary: asks the running application to come forward (tries for a few seconds
    // while the running one is still starting to listen).
    std::expected<void, std::string> forwardReopen() const;

    std::filesystem::path socketPath() const { return directory_ / appSocketName; }
    const std::filesystem::path& directory() const { return directory_; }

    // At most this many connections are served at once; the next ones wait to be accepted.
    static constexpr std::size_t maxConnections = 16;

    // Messages refused so far: another user's connection, a head over the limit, a connection
    // that ended early or took too long.
    std::size_t refusedConnections() const;
    // Accepts that failed (out of descriptors, say); each is followed by a growing pause.
    std::size_t failedAccepts() const;
    // Connections being served now, and the most served at once so far.
    std::size_t openConnections() const;
    std::size_t mostConnectionsAtOnce() const;
    // Payload bytes held for the connections being served (what arrived, not what was announced).
    std::size_t heldPayloadBytes() const;

private:
    struct Impl;
    std::filesystem::path directory_;
    int lockFd_ = -1;
    std::shared_ptr<Impl> impl_;
};

} // namespace Sonavel_Transfer
