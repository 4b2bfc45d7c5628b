/*
 * Encodes, decodes and sends the messages that local processes use to hand requests to the running
 * application over a Unix stream socket. A message is a head of three big-endian 32-bit numbers
 * (event class, event ID, payload length) followed by the payload. decodeAppMessageHead() rejects
 * lengths over maxAppMessagePayload before any payload is read. interpret() turns a received
 * message into a reopen request, a sync request carrying a SonavelConnect bridge socket path, or
 * an ignored message. sendAppMessage() connects, checks that the listener belongs to the same
 * user, writes the message and waits for a one-byte answer, all within one deadline.
 */
#include "Sonavel_Transfer/shell/SyncRequestMessage.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "SonavelConnect/SonavelConnectBridgeInfo.hpp"

namespace Sonavel_Transfer {

namespace {

void putUInt32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Most significant byte first: 0x01020304 is pushed as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads the first four bytes in the same order; the caller must pass at least four.
std::uint32_t readUInt32(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// Owns one descriptor and closes it when it goes out of scope, so each early return in
// sendAppMessage() releases the socket. A negative value owns nothing. Copying is deleted so the
// descriptor is never closed twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// errno is read when the string is built, so this must be called right after the failing call.
std::string systemError(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Waits for `events` on the socket until the deadline; false on timeout or error.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The remaining time is worked out again on each turn, so an interrupted poll does not
        // extend the deadline. Less than one whole millisecond left counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // A signal interrupting poll retries; any other error or a zero result ends the wait as
        // false.
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

} // namespace

std::vector<std::uint8_t> encodeAppMessage(const AppMessage& message) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(appMessageHeadSize + message.payload.size());
    putUInt32(bytes, message.eventClass);
    putUInt32(bytes, message.eventID);
    putUInt32(bytes, static_cast<std::uint32_t>(message.payload.size()));
    bytes.insert(bytes.end(), message.payload.begin(), message.payload.end());
    return bytes;
}

std::expected<AppMessageHead, std::string>
decodeAppMessageHead(std::span<const std::uint8_t, appMessageHeadSize> head) {
    AppMessageHead decoded{readUInt32(head.subspan(0, 4)), readUInt32(head.subspan(4, 4)),
                           readUInt32(head.subspan(8, 4))};
    // The limit is checked on the head alone, so a receiver can refuse an oversized message before
    // reading or allocating its payload.
    if (decoded.payloadSize > maxAppMessagePayload) {
        return std::unexpected("a message of " + std::to_string(decoded.payloadSize) + " bytes is over the limit of " +
                               std::to_string(maxAppMessagePayload));
    }
    return decoded;
}

AppRequest interpret(const AppMessage& message) {
    // A reopen request is recognised by class and ID alone; its payload is not looked at.
    if (message.eventClass == coreEventClass && message.eventID == reopenApplicationEventID) return ReopenRequest{};
    if (message.eventClass != connectBridgeEventClass || message.eventID != connectBridgeEventID) {
        return IgnoredMessage{};
    }
    // A bridge message must carry a payload that SonavelConnectBridgeInfo::decode accepts. An
    // empty or undecodable one is ignored rather than reported.
    if (message.payload.empty()) return IgnoredMessage{};
    auto info = SonavelConnect::SonavelConnectBridgeInfo::decode(std::span<const std::uint8_t>(message.payload));
    if (!info) return IgnoredMessage{};
    return SyncRequest{info->socketPath()};
}

std::filesystem::path appSocketDirectory() {
    // Only an absolute XDG_RUNTIME_DIR is used. Otherwise the folder is per user under /tmp, for
    // example /tmp/sonavel-transfer-1000 for uid 1000.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        return std::filesystem::path(runtime) / "sonavel-transfer";
    }
    return std::filesystem::path("/tmp") / ("sonavel-transfer-" + std::to_string(::getuid()));
}

std::expected<void, std::string> sendAppMessage(const std::filesystem::path& socketPath, const AppMessage& message,
                                                int timeoutMilliseconds) {
    // One deadline covers connecting, sending and waiting for the answer together, not each step
    // separately.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& path = socketPath.native();
    // sun_path must also hold the terminating NUL, hence the >= test; the memcpy copies that NUL.
    if (path.size() >= sizeof(address.sun_path)) return std::unexpected("the socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // The socket is non-blocking, so connect, send and recv can all be bounded by the deadline
    // through waitFor().
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) return std::unexpected(systemError("socket"));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // EINPROGRESS or EAGAIN means the connection is still being set up. It is finished once
        // the socket becomes writable, and SO_ERROR then tells whether it worked.
        if (errno != EINPROGRESS && errno != EAGAIN) return std::unexpected(systemError("cannot connect to " + path));
        if (!waitFor(socket.get(), POLLOUT, deadline)) return std::unexpected("timed out connecting to " + path);
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return std::unexpected("cannot connect to " + path + ": " + std::strerror(error));
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    // The listener's credentials are checked before anything is sent, so the message never goes to
    // a socket held by another user.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return std::unexpected(systemError("cannot tell who listens on " + path));
    }
    if (peer.uid != ::getuid()) return std::unexpected("the program listening on " + path + " is another user's");

    const auto bytes = encodeAppMessage(message);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer produce an error instead of SIGPIPE.
        auto n = ::send(socket.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer waits for room; if the deadline passes first, the loop ends with an
        // error.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(socket.get(), POLLOUT, deadline)) continue;
        return std::unexpected(n < 0 ? systemError("cannot send to " + path) : "the connection ended while sending");
    }
    // The listener answers with one byte: 0 means the message was taken, and any other value is a
    // refusal.
    for (;;) {
        std::uint8_t answer = 1;
        auto n = ::recv(socket.get(), &answer, 1, 0);
        if (n == 1) {
            if (answer == 0) return {};
            return std::unexpected("the application refused the message");
        }
        if (n == 0) return std::unexpected("the application closed the connection without an answer");
        // n is negative here, so errno was set by recv.
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(socket.get(), POLLIN, deadline)) continue;
        return std::unexpected(errno == EAGAIN || errno == EWOULDBLOCK ? "no answer from the application in time"
                                                                       : systemError("cannot read the answer"));
    }
}

} // namespace Sonavel_Transfer
