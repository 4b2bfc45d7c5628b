#pragma once
// Writes one request and reads its response over any Asio stream, full duplex: the response
// is read while the body is still being written, so an early answer ends the upload. Used on
// the Noise stream by ClientTask, and on plain streams by tests and benchmarks.

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include "Foundation/Error.hpp"
#include "SonavelConnect/ClientRequest.hpp"
#include "SonavelConnect/FileReadError.hpp"
#include "SonavelConnect/RequestError.hpp"
#include "SonavelConnect/RequestOutcome.hpp"
#include "ResponseReader.hpp"

static_assert(SonavelConnect::detail::maxResponseBodySize == SonavelConnect::ClientRequest::largeResponseBodyLimit,
              "the reader's ceiling is the largest limit a request may ask for");
#include "UploadFile.hpp"

namespace SonavelConnect::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Reads of an uploaded file.
inline constexpr std::size_t uploadReadSize = 4194304;

// What the connection below the HTTP layer tells the exchange.
struct ExchangeHooks {
    std::function<bool()> timedOut;        // the idle guard fired
    std::function<void()> closeConnection; // full close of the transport
};

struct WriterState {
    explicit WriterState(asio::any_io_executor ex) : signal(ex) {
        signal.expires_at(asio::steady_timer::time_point::max());
    }
    bool done = false;
    std::optional<Foundation::Error> failure; // recorded by the writer (an unreadable body source)
    asio::steady_timer signal;
};

inline std::string requestTarget(const ClientRequest& request) {
    const auto& url = request.request().url;
    if (!url) return "/";
    auto path = url->percentEncodedPath();
    if (path.empty()) path = "/";
    if (request.kind() == ClientRequest::Kind::standard) {
        if (auto q = url->query()) path += "?" + *q;
    }
    return path;
}

inline http::request<http::buffer_body> requestHead(const ClientRequest& request) {
    http::request<http::buffer_body> req;
    req.version(11);
    req.method_string(request.request().method());
    req.target(requestTarget(request));
    for (const auto& [name, value] : request.request().allHTTPHeaderFields) req.insert(name, value);
    return req;
}

inline bool methodMayCarryBody(const std::string& method) { return method != "GET" && method != "HEAD"; }

template <class Stream>
asio::awaitable<void> writeBodyPart(Stream& stream, http::request_serializer<http::buffer_body>& sr,
                                    http::request<http::buffer_body>& req, const void* data, std::size_t size,
                                    bool more, boost::system::error_code& ec) {
    req.body().data = const_cast<void*>(data);
    req.body().size = size;
    req.body().more = more;
    co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
}

template <class Stream>
asio::awaitable<void> writeRequest(Stream& stream, const ClientRequest& request, std::shared_ptr<WriterState> state,
                                   ExchangeHooks hooks) {
    boost::system::error_code ec;
    auto req = requestHead(request);
    auto fail = [&](Foundation::Error e) {
        state->failure = std::move(e);
        hooks.closeConnection();
    };

    switch (request.kind()) {
    case ClientRequest::Kind::standard: {
        // Head, body and end go out in one write, as one flush would send them.
        const auto& body = request.request().httpBody;
        http::request<http::vector_body<std::uint8_t>> whole(std::move(req.base()));
        if (body) whole.body().assign(body->begin(), body->end());
        if (!whole.has_content_length() && !whole.chunked()) {
            if (methodMayCarryBody(request.request().method()))
                whole.chunked(true);
            else if (body)
                whole.content_length(body->size());
        }
        co_await http::async_write(stream, whole, asio::redirect_error(asio::use_awaitable, ec));
        break;
    }
    case ClientRequest::Kind::uploadFile: {
        // An unreadable file fails the request at once; the file is streamed, never held whole.
        auto opened = openUploadFile(request.file());
        if (!opened) {
            fail(FileReadError::fileUnavailable());
            break;
        }
        auto file = std::move(opened->handle);
        req.insert(http::field::content_length, std::to_string(opened->size));
        http::request_serializer<http::buffer_body> sr(req);
        co_await writeBodyPart(stream, sr, req, nullptr, 0, true, ec);
        if (ec) break;
        std::vector<std::uint8_t> chunk(uploadReadSize);
        std::uint64_t remaining = opened->size;
        while (remaining > 0) {
            const auto n = std::fread(chunk.data(), 1, std::min<std::uint64_t>(chunk.size(), remaining), file.get());
            if (n == 0) break;
            remaining -= n;
            co_await writeBodyPart(stream, sr, req, chunk.data(), n, true, ec);
            if (ec) break;
        }
        if (ec) break;
        // A file that shrank while it was sent cannot fill its announced length.
        if (remaining > 0) {
            fail(FileReadError::fileUnavailable());
            break;
        }
        co_await writeBodyPart(stream, sr, req, nullptr, 0, false, ec);
        break;
    }
    case ClientRequest::Kind::stream: {
        auto bound = request.boundStream();
        if (!req.has_content_length() && !req.chunked() && methodMayCarryBody(request.request().method()))
            req.chunked(true);
        http::request_serializer<http::buffer_body> sr(req);
        co_await writeBodyPart(stream, sr, req, nullptr, 0, true, ec);
        if (ec || !bound) break;
        bound->isOpen = true;
        while (bound->isOpen) {
            auto next = bound->writer.nextChunk();
            if (!next) {
                bound->isOpen = false;
                if (bound->didWrite && *bound->didWrite) (*bound->didWrite)();
                fail(FileReadError::fileUnavailable());
                break;
            }
            if (!*next) {
                bound->isOpen = false;
                if (bound->didWrite && *bound->didWrite) (*bound->didWrite)();
                co_await writeBodyPart(stream, sr, req, nullptr, 0, false, ec);
                break;
            }
            if (bound->didWrite && *bound->didWrite) (*bound->didWrite)();
            // An empty chunk carries nothing; only the end of the source ends the body.
            if ((*next)->empty()) continue;
            co_await writeBodyPart(stream, sr, req, (*next)->data(), (*next)->size(), true, ec);
            if (ec) break;
        }
        break;
    }
    }
}

inline HTTPResponseHead convertHead(const http::response_header<>& h) {
    HTTPResponseHead head;
    head.versionMajor = static_cast<int>(h.version() / 10);
    head.versionMinor = static_cast<int>(h.version() % 10);
    head.status = h.result_int();
    head.reason = std::string(h.reason());
    for (const auto& f : h) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return head;
}

// One request and its response on `stream`; exactly one outcome. The caller closes the
// connection afterwards (the exchange closes it itself when the writer fails).
template <class Stream>
asio::awaitable<RequestOutcome> exchange(Stream& stream, const ClientRequest& request, ExchangeHooks hooks) {
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<WriterState>(executor);
    asio::co_spawn(
        executor,
        [&stream, &request, state, hooks]() -> asio::awaitable<void> {
            try {
                co_await writeRequest(stream, request, state, hooks);
            } catch (const std::exception&) {
                state->failure = Foundation::Error(SystemError(std::make_error_code(std::errc::io_error)));
                hooks.closeConnection();
            }
        },
        [state](std::exception_ptr) {
            state->done = true;
            state->signal.cancel();
        });

    ResponseReader reader(request.responseBodyLimit());
    auto& buffer = reader.buffer;
    auto& parser = reader.parser;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));

    // The response is complete or has failed: stop any writing still going on and wait for
    // the writer to let go of the stream.
    if (!state->done) {
        hooks.closeConnection();
        while (!state->done) {
            boost::system::error_code ignored;
            co_await state->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    // However the request ends, no more of a streamed body is pulled.
    if (request.kind() == ClientRequest::Kind::stream) {
        if (auto bound = request.boundStream()) bound->isOpen = false;
    }

    if (state->failure) co_return RequestError::connectionError(*state->failure);
    if (hooks.timedOut && hooks.timedOut()) co_return RequestError::connectionError(RequestError::timeout());
    if (!ec) {
        auto& message = parser.get();
        RequestResponse response;
        response.head = convertHead(message.base());
        if (!message.body().empty()) response.body = Foundation::Data(std::move(message.body()));
        co_return response;
    }
    if (ec == http::error::end_of_stream) co_return RequestError::handlerRemovedBeforeResponse();
    if (ec == http::error::body_limit) co_return RequestError::connectionError(ResponseTooLargeError{reader.bodyLimit});
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
        // A malformed head or body, a limit exceeded, or a close in the middle of the message.
        co_return RequestError::connectionError(SystemError(ec));
    }
    // The transport or the Noise channel failed or closed: as a closed connection.
    if (!parser.is_header_done() && buffer.size() == 0) co_return RequestError::handlerRemovedBeforeResponse();
    co_return RequestError::connectionError(SystemError(ec));
}

} // namespace SonavelConnect::detail
