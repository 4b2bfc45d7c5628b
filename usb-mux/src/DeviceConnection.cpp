/*
 * Opens the Unix-domain stream socket to the daemon from a coroutine, reporting a path too long
 * for sockaddr_un or a failed connect as an error code instead of throwing.
 */
#include "USBMux/DeviceConnection.hpp"

#include <sys/un.h>

namespace USBMux {

boost::asio::awaitable<std::expected<void, boost::system::error_code>>
asyncOpenDaemonSocket(boost::asio::local::stream_protocol::socket& socket, std::string socketPath) {
    namespace asio = boost::asio;
    // The endpoint refuses paths longer than sockaddr_un holds.
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path))
        co_return std::unexpected(make_error_code(boost::system::errc::filename_too_long));
    // With as_tuple, a refused or missing socket comes back as a value in error rather than as an
    // exception.
    auto [error] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(socketPath),
                                                 asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(error);
    // An empty expected means success; the socket is left connected for the caller's exchange.
    co_return std::expected<void, boost::system::error_code>{};
}

} // namespace USBMux
