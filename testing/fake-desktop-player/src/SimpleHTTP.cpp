/*
 * Answers exactly one HTTP/1.1 request per Noise stream. serveOneRequest reads and parses the
 * request with Beast, copies it into a SimpleRequest, asks the route for an answer and writes that
 * back as the response. httpHandler wraps a Route in the handler form NoiseTestServer calls, so
 * the server closes each connection after its single exchange.
 */
#include <cctype>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "FakeDesktopPlayer/NoiseTestServer.hpp"
#include "Foundation/Text.hpp"

namespace FakeDesktopPlayer {

namespace http = boost::beast::http;

// Names are compared ignoring ASCII case and the first match wins; a missing header gives an empty
// string, the same as an empty value.
std::string SimpleRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (Foundation::equalsIgnoringASCIICase(n, name)) return v;
    }
    return {};
}

asio::awaitable<void> serveOneRequest(ServerStream& stream, const Route& route) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Headers over 64 KiB or bodies over 64 MiB make the read fail, and such a request gets no
    // answer.
    parser.header_limit(64 * 1024);
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // A read or parse error ends the exchange without any response.
    if (ec) co_return;
    auto& message = parser.get();
    SimpleRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // Every field is copied in arrival order, repeated names included.
    for (const auto& f : message) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    request.body = std::move(message.body());
    request.chunked = message.chunked();
    const auto answer = route(request);

    http::response<http::string_body> response;
    response.version(11);
    response.result(answer.status);
    for (const auto& [n, v] : answer.headers) response.insert(n, v);
    // prepare_payload sets Content-Length or chunking from the body; without a body only the
    // route's own headers are sent.
    if (answer.withBody) {
        response.body() = answer.body;
        response.prepare_payload();
    }
    // A write error is left in ec; the connection ends either way.
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
}

std::function<asio::awaitable<void>(ServerStream&)> httpHandler(Route route) {
    return [route = std::move(route)](ServerStream& stream) -> asio::awaitable<void> {
        co_await serveOneRequest(stream, route);
    };
}

} // namespace FakeDesktopPlayer
