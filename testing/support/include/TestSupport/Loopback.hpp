#pragma once
// Raw loopback sockets with generous time-outs, for talking to a server byte by byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace TestSupport {

// Connects to 127.0.0.1:port from `source` (127.0.0.2, ...: a peer of its own for a server that
// counts connections per peer address), or from the system's choice when null; reads and writes
// time out after `seconds`. -1 when it cannot connect.
inline int connectLoopbackFrom(const char* source, std::uint16_t port, int seconds = 20) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connects to 127.0.0.1:port; reads and writes time out after `seconds`.
inline int connectLoopback(std::uint16_t port, int seconds = 20) { return connectLoopbackFrom(nullptr, port, seconds); }

inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes (or the read times out: then nullopt).
inline std::optional<std::string> readToEnd(int fd) {
    std::string out;
    std::array<char, 65536> buf;
    for (;;) {
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) return out;
        if (n < 0) return errno == ECONNRESET ? std::optional(out) : std::nullopt;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// Sends a raw request and returns everything the server answers until it closes.
inline std::optional<std::string> roundTrip(std::uint16_t port, std::string_view request, bool shutdownWrite = false) {
    const int fd = connectLoopback(port);
    if (fd < 0) return std::nullopt;
    sendAll(fd, request);
    if (shutdownWrite) ::shutdown(fd, SHUT_WR);
    auto out = readToEnd(fd);
    ::close(fd);
    return out;
}

inline std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

inline std::string bodyOf(const std::string& response) {
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

} // namespace TestSupport
