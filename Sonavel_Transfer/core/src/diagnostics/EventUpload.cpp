/*
 * Uploads spooled event files one at a time as HTTP or HTTPS POST requests to a reporting
 * endpoint, on a strand of the shared event loop group. uploadEvents starts sendAll, which reads
 * each file, passes its bytes to post, and deletes the file only after a 2xx answer. post resolves
 * the host and connects, adding TLS when the scheme is https. It then lets exchange write the
 * request and read the reply, and reports any failure as a non-empty error text instead of
 * throwing. The done callback gets the count of posted events or the first error text.
 */
#include "diagnostics/EventUpload.hpp"

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/crypto.h>

#include "Foundation/EventLoopGroup.hpp"

namespace Sonavel_Transfer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Each connect, write and read gets its own 15-second deadline, armed just before that step, so a
// slow endpoint fails one step rather than holding the strand.
constexpr auto requestPatience = std::chrono::seconds(15);
// A reply larger than 64 KiB makes the read fail, and the event counts as not sent.
constexpr std::size_t responseBodyLimit = 64 * 1024;

using Done = std::function<void(std::expected<std::size_t, std::string>)>;

// Returns the whole file byte for byte, or nullopt when it cannot be opened.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Stream is either a plain tcp_stream or a TLS stream over one; timed is the lowest tcp_stream in
// both cases, because the deadline lives there.
template <class Stream>
asio::awaitable<std::string> exchange(Stream& stream, beast::tcp_stream& timed, const ReportingEndpoint& endpoint,
                                      const std::string& hostHeader, std::string body) {
    // An HTTP/1.1 POST to the store target; prepare_payload sets Content-Length from the moved-in
    // body.
    http::request<http::string_body> request{http::verb::post, endpoint.storeTarget(), 11};
    request.set(http::field::host, hostHeader);
    request.set(http::field::user_agent, "sonavel-transfer");
    request.set(http::field::content_type, "application/json");
    request.set("X-Sentry-Auth", endpoint.authorization());
    request.body() = std::move(body);
    request.prepare_payload();

    beast::error_code ec;
    timed.expires_after(requestPatience);
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "cannot send the event: " + ec.message();
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(responseBodyLimit);
    timed.expires_after(requestPatience);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "no answer from the reporting endpoint: " + ec.message();
    const auto status = parser.get().result_int();
    // Only the status is checked and the reply body is dropped: a 404 yields "the reporting
    // endpoint answered 404".
    if (status < 200 || status > 299) co_return "the reporting endpoint answered " + std::to_string(status);
    co_return std::string();
}

// One event over one connection: an error text, empty on success.
asio::awaitable<std::string> post(const ReportingEndpoint& endpoint, std::string body) {
    auto executor = co_await asio::this_coro::executor;
    const bool secure = endpoint.scheme == "https";
    // Port 0 means the scheme's default: https gives "443" and http gives "80".
    const std::string port = std::to_string(endpoint.port != 0 ? endpoint.port : (secure ? 443 : 80));
    // A colon marks an IPv6 literal, so "::1" goes into the Host header as "[::1]"; ":port" is
    // added only for an explicit port, e.g. "[::1]:8443".
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    const std::string hostHeader =
        (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + (endpoint.port != 0 ? ":" + port : std::string());

    beast::error_code ec;
    tcp::resolver resolver(executor);
    const auto addresses =
        co_await resolver.async_resolve(endpoint.host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "cannot find " + endpoint.host + ": " + ec.message();

    if (!secure) {
        beast::tcp_stream stream(executor);
        stream.expires_after(requestPatience);
        co_await stream.async_connect(addresses, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return "cannot reach " + endpoint.host + ": " + ec.message();
        auto result = co_await exchange(stream, stream, endpoint, hostHeader, std::move(body));
        // Any shutdown error lands in ec and is not looked at; the exchange result alone decides.
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return result;
    }

    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_default_verify_paths(ec);
    // The peer certificate must chain to the system's default roots and match the host name.
    context.set_verify_mode(asio::ssl::verify_peer);
    context.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
    beast::ssl_stream<beast::tcp_stream> stream(executor, context);
    // The server name is set before the handshake, so the server can present the certificate for
    // this host.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str())) {
        co_return std::string("cannot name the host for TLS");
    }
    beast::get_lowest_layer(stream).expires_after(requestPatience);
    co_await beast::get_lowest_layer(stream).async_connect(addresses, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "cannot reach " + endpoint.host + ": " + ec.message();
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "TLS with " + endpoint.host + " failed: " + ec.message();
    auto result = co_await exchange(stream, beast::get_lowest_layer(stream), endpoint, hostHeader, std::move(body));
    // The exchange result is returned whatever the TLS shutdown reports.
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    co_return result;
}

// All three parameters are taken by value, so they live in the coroutine frame after uploadEvents
// has returned.
asio::awaitable<void> sendAll(ReportingEndpoint endpoint, std::vector<std::filesystem::path> files, Done done) {
    std::size_t sent = 0;
    std::string failure;
    for (const auto& file : files) {
        auto body = readFile(file);
        if (!body) continue; // taken away meanwhile
        try {
            // Exceptions from post become the same kind of error text, so the loop always goes on
            // to the callback.
            failure = co_await post(endpoint, std::move(*body));
        } catch (const std::exception& e) {
            failure = std::string("cannot send the event: ") + e.what();
        }
        // The first failure ends the loop, which leaves that file and every later one in the
        // spool.
        if (!failure.empty()) break;
        std::error_code ec;
        // A failed removal is ignored, and the event still counts as sent because the endpoint
        // accepted it.
        std::filesystem::remove(file, ec);
        ++sent;
    }
    // TLS leaves per-thread state (error queue, cipher caches) on this loop thread; it is let
    // go now rather than left for the thread's end, and made again when next needed.
    OPENSSL_thread_stop();
    if (!done) co_return;
    if (failure.empty()) {
        done(sent);
    } else {
        done(std::unexpected(failure));
    }
}

} // namespace

void uploadEvents(const ReportingEndpoint& endpoint, std::vector<std::filesystem::path> files, Done done) {
    auto strand = Foundation::EventLoopGroup::shared()->makeStrand();
    // Detached, so nothing waits for the coroutine; done runs on the strand's loop thread, not on
    // the caller's.
    asio::co_spawn(strand, sendAll(endpoint, std::move(files), std::move(done)), asio::detached);
}

} // namespace Sonavel_Transfer
