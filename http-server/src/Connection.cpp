#include "Connection.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <type_traits>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "Foundation/ThreadPool.hpp"
#include "HTTPServer/HTTPHeaderValue.hpp"
#include "NoiseChannel/NoiseStream.hpp"

// GCC 12 mistakes the deallocation of Asio coroutine frames for a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace HTTPServer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using State = Connection::State;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Answers a static-file route: only a regular file directly inside the root, by a plain name.
HTTPServerResponse serveFile(const FilePathRoute& route, const Request& request) {
    if (request.pathComponents().empty()) return HTTPServerResponse(404);
    const auto& name = request.pathComponents().back();
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return HTTPServerResponse(404);
    }
    const int root = ::open(route.directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return HTTPServerResponse(404);
    const int fd = ::openat(root, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    ::close(root);
    if (fd < 0) return HTTPServerResponse(404);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return HTTPServerResponse(404);
    }
    HTTPServerResponse r(200);
    const auto dot = name.rfind('.');
    std::optional<HTTPMediaType> type;
    if (dot != std::string::npos && dot + 1 < name.size())
        type = HTTPMediaType::mediaType(lowercased(name.substr(dot + 1)));
    r.headers.emplace_back("Content-Type", type ? type->description() : "application/octet-stream");
    r.body = ResponseBody(std::make_shared<const FileRegion>(fd, 0, static_cast<std::uint64_t>(st.st_size)));
    return r;
}

// Runs a route's handler on the calling thread and turns its result into the answer.
HTTPServerResponse runHandler(const RouteHandlerType& entry, const std::shared_ptr<Request>& request) {
    if (const auto* file = std::get_if<FilePathRoute>(&entry)) return serveFile(*file, *request);
    std::expected<HTTPServerResponse, Foundation::Error> result = std::unexpected(
        Foundation::Error(Foundation::NSError("HTTPServer.HTTPServerHandler", 1, "The route handler threw.")));
    try {
        result = std::get<RouteHandler>(entry)(request);
    } catch (...) {
    }
    if (result) return std::move(*result);
    printLine(debugDescription(result.error()));
    return responseForError(result.error());
}

IdleGuard::Limits guardLimits(const HTTPServer::Impl& s) {
    return {s.idleTimeout, s.options.requestHeadTimeout, s.options.minBodyBytesPerSecond,
            s.options.bodyRateGracePeriod};
}

} // namespace

Connection::Connection(std::shared_ptr<HTTPServer::Impl> s, StreamProtocol::socket socket, std::string peer)
    : server(*s), registration{std::move(s), this, std::move(peer)}, strand(socket.get_executor()),
      stream(IdlePolicy{}, std::move(socket)), guard(strand, stream.rate_policy().traffic, guardLimits(server)),
      wake(strand), answerReady(strand), handlerStart(strand) {}

void Connection::start() {
    asio::co_spawn(strand, run(shared_from_this()), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
}

void Connection::stop() {
    if (state == State::finished) return;
    state = State::stopped;
    closeNow();
    if (request) request->failEnded(closedDuringBody());
    // Whatever the coroutine awaits ends now, whether or not its operation watches the socket.
    cancel.emit(asio::cancellation_type::terminal);
}

void Connection::attachLink() {
    std::lock_guard lock(link->mutex);
    link->strand = strand;
    link->connection = weak_from_this();
}

void Connection::closeNow() {
    error_code ignored;
    stream.socket().close(ignored);
    wake.cancel();
    answerReady.cancel();
    handlerStart.cancel();
}

void Connection::deliver(HTTPServerResponse r) {
    response = std::move(r);
    answerReady.cancel();
}

void Connection::armHandlerStart() {
    handlerStart.expires_after(server.options.bodyPauseBeforeHandler);
    handlerStart.async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        // The client stopped sending mid-body: it may be waiting for an early answer.
        if (auto c = weak.lock(); c && c->state == State::readAhead && !c->closed()) c->startHandler(false);
    });
}

// Hands the request to its handler: on this strand when the handler never blocks and the body is
// complete (nothing is left for it to wait for), else on the handler pool. A pool handler holds
// the request and the connection's link, never the connection itself.
void Connection::startHandler(bool bodyDone) {
    state = bodyDone ? State::bodyComplete : State::bodyOnHold;
    handlerStart.cancel();
    Route entry = std::move(*route);
    route.reset();
    if (entry.blocking == HandlerBlocking::never && bodyDone) {
        deliver(runHandler(entry.handler, request));
        return;
    }
    server.handlerStarted();
    server.handlerPool().post([link = link, req = request, entry = std::move(entry.handler),
                               books = std::weak_ptr<HTTPServer::Impl>(registration.server)]() mutable {
        struct Finished {
            std::weak_ptr<HTTPServer::Impl>& books;
            ~Finished() {
                if (auto s = books.lock()) s->handlerEnded();
            }
        } finished{books};
        HTTPServerResponse answer = runHandler(entry, req);
        req.reset(); // the request (and its upload folder) may go before the answer is sent
        link->post([answer = std::move(answer)](Connection& c) mutable { c.deliver(std::move(answer)); });
    });
}

template <class S>
asio::awaitable<bool> Connection::write(S& s, const HTTPServerResponse& r) {
    auto head = encodeResponseHead(r);
    const HTTPServerResponse* toSend = &r;
    HTTPServerResponse fallback(500);
    if (!head) {
        printLine(debugDescription(head.error()));
        toSend = &fallback;
        head = encodeResponseHead(fallback);
    }
    const auto* data = toSend->body ? std::get_if<Foundation::Data>(&toSend->body->contents()) : nullptr;
    if constexpr (std::is_same_v<S, Stream>) {
        // Plain TCP: head and an in-memory body go out in one write (over Noise each write makes
        // its own frames, so there they stay two).
        if (data) {
            const std::array<asio::const_buffer, 2> both{asio::buffer(*head), asio::buffer(data->data(), data->size())};
            auto [ec, n] = co_await asio::async_write(s, both, useTuple);
            co_return !ec;
        }
    }
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(*head), useTuple);
    if (ec) co_return false;
    if (!toSend->body) co_return true;
    if (data) {
        auto [ec2, n2] = co_await asio::async_write(s, asio::buffer(data->data(), data->size()), useTuple);
        co_return !ec2;
    }
    const auto& region = std::get<std::shared_ptr<const FileRegion>>(toSend->body->contents());
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::uint64_t offset = region->offset();
    while (offset < region->end()) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), region->end() - offset));
        const auto got = ::pread(region->fd(), buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) co_return false; // the file shrank: the length is already promised, so end here
        auto [ec2, n2] =
            co_await asio::async_write(s, asio::buffer(buffer.data(), static_cast<std::size_t>(got)), useTuple);
        if (ec2) co_return false;
        offset += static_cast<std::uint64_t>(got);
    }
    co_return true;
}

template <class S>
asio::awaitable<void> Connection::serve(S& s, std::optional<Foundation::Data> peerKey) {
    using namespace asio::experimental::awaitable_operators;
    state = State::head;
    beast::flat_buffer buffer(server.readBufferCeiling());
    Parser parser;
    if (!co_await readHead(s, buffer, parser)) co_return;
    guard.headReceived();
    if (!openRequest(parser, std::move(peerKey))) co_return;

    const bool bodyDone = parser.is_done();
    if (bodyDone) request->markEnded();
    findRoute(bodyDone);

    if (response && state == State::bodyComplete) {
        // Answered with nothing left to read: no reader runs beside the writer.
        co_await writeAnswer(s);
    } else {
        // The writer uses the stream too: both end before the stream does.
        co_await (writeAnswer(s) && readBody(s, buffer, parser));
    }
    if ((state == State::answered || state == State::answeredEarly) && !closed())
        co_await drainInput(s, state == State::answered);
}

// Reads the request line and headers; false when the connection ends here (answered with 431
// or 400 when the head was too large or malformed).
template <class S>
asio::awaitable<bool> Connection::readHead(S& s, beast::flat_buffer& buffer, Parser& parser) {
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(server.options.limits.maxHeaderBytes, 0xFFFFFFFFu)));
    parser.body_limit(boost::none); // the body decoders apply their own limits
    auto [ec, n] = co_await http::async_read_header(s, buffer, parser, useTuple);
    if (!ec) co_return true;
    if (closed()) co_return false;
    std::optional<HTTPServerResponse> answer;
    if (ec == http::error::header_limit) {
        answer = HTTPServerResponse(431);
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
        answer = HTTPServerResponse(400);
    }
    if (answer && co_await write(s, *answer)) {
        // The rest of the head is still coming: read it away (bounded) so that closing does
        // not reset the answer away.
        error_code ignored;
        beast::get_lowest_layer(s).socket().shutdown(StreamProtocol::socket::shutdown_send, ignored);
        co_await drainInput(s, false);
    }
    co_return false;
}

// Makes the Request of the head just read; false when the server is stopping.
bool Connection::openRequest(const Parser& parser, std::optional<Foundation::Data> peerKey) {
    const auto& head = parser.get();
    HTTPHeaders headers;
    for (const auto& field : head) headers.add(std::string(field.name_string()), std::string(field.value()));
    request = std::make_shared<Request>(std::string(head.method_string()), std::string(head.target()),
                                        std::move(headers), server.limitsOfRequests);
    request->noiseAuthenticationKey = std::move(peerKey);
    if (server.isStopping()) return false;
    request->setReadBodyRequestHandler([link = link] {
        link->post([](Connection& c) {
            if (c.state == State::bodyOnHold) c.state = c.expectsContinue() ? State::continueDue : State::bodyRequested;
            c.wake.cancel();
        });
    });
    return true;
}

bool Connection::expectsContinue() const {
    const auto expect = request->headers.first("expect");
    return expect && asciiCaseInsensitiveEqual(*expect, "100-continue");
}

// Answers 404 at once, or keeps the route whose handler will answer: at once when the body is
// complete or its client waits for "100 Continue" (it sends none before its handler asks),
// else once the body has filled the read-ahead window or paused.
void Connection::findRoute(bool bodyDone) {
    const PathTable* table = server.router.existingRouter(request->method());
    RouteParameters params;
    const Route* entry = table ? table->lookupRoute(request->pathComponents(), params) : nullptr;
    if (!entry) {
        response = HTTPServerResponse(404);
        state = bodyDone ? State::bodyComplete : State::bodyOnHold;
        return;
    }
    request->params = std::move(params);
    route = *entry;
    if (bodyDone || expectsContinue()) {
        startHandler(bodyDone);
    } else {
        state = State::readAhead;
        armHandlerStart();
    }
}

// Feeds the body to the request: ahead of the handler up to the read-ahead window (so that a
// slow body holds no worker thread), then as far as the handler asks. Ends when the answer is
// under way or the connection closes.
template <class S>
asio::awaitable<void> Connection::readBody(S& s, beast::flat_buffer& buffer, Parser& parser) {
    for (;;) {
        if (closed()) {
            if (request) request->failEnded(closedDuringBody());
            co_return;
        }
        if (answerStarted()) co_return;
        // The handler decodes on its own thread; while its queue is full, reading waits until
        // the read-body handler says it caught up.
        const bool reading = state == State::readAhead || state == State::continueDue || state == State::bodyRequested;
        if (reading && request->wantsMoreBody()) {
            const bool ended = co_await readBodyChunk(s, buffer, parser);
            if (state == State::readAhead && !closed()) {
                if (ended || readAheadBytes >= server.options.bodyReadAheadBytes) {
                    startHandler(ended);
                } else {
                    armHandlerStart(); // the pause counts from the last bytes
                }
            } else if (ended && (state == State::bodyRequested || state == State::continueDue)) {
                state = State::bodyComplete;
            }
            continue;
        }
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(useTuple);
    }
}

// One read of the body, handed to the request's decoder; true when the body has ended (read to
// its end, or given up on).
template <class S>
asio::awaitable<bool> Connection::readBodyChunk(S& s, beast::flat_buffer& buffer, Parser& parser) {
    if (state == State::continueDue) {
        state = State::bodyRequested;
        static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(continueLine.data(), continueLine.size()), useTuple);
    }
    if (chunk.empty()) {
        chunk.resize(256 * 1024);
        // Beast reads at most what the buffer can take: let it take large reads for bodies.
        buffer.reserve(std::min<std::size_t>(64 * 1024, buffer.max_size()));
    }
    auto& target = parser.get().body();
    target.data = chunk.data();
    target.size = chunk.size();
    guard.beginBodyWait();
    auto [ec, n] = co_await http::async_read(s, buffer, parser, useTuple);
    guard.endBodyWait();
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = chunk.size() - target.size;
    // Answered meanwhile: what came is left unread, as after any answer.
    if (!request) co_return true;
    if (state == State::readAhead) readAheadBytes += got;
    if (got > 0) {
        if (auto appended = request->appendBodyChunk({chunk.data(), got}); !appended) {
            // The handler learns why when its read returns; the rest of the body is not decoded
            // (only drained, bounded, after the answer so that closing does not reset it away).
            request->markEnded();
            co_return true;
        }
    }
    if (ec == http::error::buffer_overflow) {
        // A chunk-size line (with its extensions) or a trailer block that does not fit the read
        // buffer: the body is over the server's limits.
        request->failEnded(Foundation::Error(HTTPError{HTTPError::Reason::maxBodySize}));
        co_return true;
    }
    if (ec) {
        // A malformed body still lets its answer out; a failed transport has nothing to drain
        // (its reads fail at once).
        request->failEnded(closedDuringBody());
        co_return true;
    }
    if (parser.is_done()) {
        request->markEnded();
        co_return true;
    }
    co_return false;
}

// Sends the answer as soon as there is one, then closes the sending side.
template <class S>
asio::awaitable<void> Connection::writeAnswer(S& s) {
    while (!response && !closed()) {
        answerReady.expires_at(asio::steady_timer::time_point::max());
        co_await answerReady.async_wait(useTuple);
    }
    if (response && !closed()) {
        const bool bodyDone = state == State::bodyComplete;
        state = State::answering;
        closeRequest(bodyDone);
        if (co_await write(s, *response)) {
            error_code ignored;
            beast::get_lowest_layer(s).socket().shutdown(StreamProtocol::socket::shutdown_send, ignored);
            if (state == State::answering) state = bodyDone ? State::answered : State::answeredEarly;
        } else if (state == State::answering) {
            state = State::answerFailed;
        }
    }
    wake.cancel();
}

// The handler has answered: settles a body it left unread and lets the request go.
void Connection::closeRequest(bool bodyDone) {
    if (!bodyDone && !request->isReadingBody()) {
        request->failEnded(
            Foundation::Error(RequestDecoderError{RequestDecoderError::Kind::closingChannelWithoutReadingBody}));
    }
    if (!request->isRequestEnded()) request->failEnded(closedDuringBody());
    // Uploads the handler did not move away are removed before the client hears back.
    request.reset();
}

// Reads what the peer still sends (bounded) so that closing does not reset the answer away.
template <class S>
asio::awaitable<void> Connection::drainInput(S& s, bool reportLeftovers) {
    std::array<std::uint8_t, 16 * 1024> scratch;
    std::size_t drained = 0;
    bool reported = false;
    while (drained < server.options.limits.maxDrainBytes) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), useTuple);
        if (ec || n == 0) break;
        if (reportLeftovers && !reported) {
            reported = true;
            printLine("invalid part head (" + std::to_string(n) + " bytes) for state complete");
        }
        drained += n;
    }
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    // A stop cancels whatever is awaited; each step then sees the connection closed.
    co_await asio::this_coro::throw_if_cancelled(false);
    attachLink();
    guard.start(self, [this] {
        if (closed()) return;
        state = State::timedOut;
        closeNow();
    });
    // Nothing is allocated for the peer's traffic (Noise and read buffers) before its first byte.
    // Mostly it is there already: asking the socket spares a trip through the reactor.
    error_code waited;
    if (error_code ec; stream.socket().available(ec) == 0 || ec)
        std::tie(waited) = co_await stream.socket().async_wait(StreamProtocol::socket::wait_read, useTuple);
    if (!waited && !closed()) {
        if (server.keyPair) {
            NoiseChannel::NoiseStream<Stream&> noise(stream, NoiseChannel::HandshakeRole::responder, server.keyPair);
            if (server.options.peerKeyPolicy) noise.setPeerKeyPolicy(server.options.peerKeyPolicy);
            auto [ec] = co_await noise.async_handshake(useTuple);
            if (!ec && !closed()) co_await serve(noise, noise.remoteStaticKey());
        } else {
            co_await serve(stream, std::nullopt);
        }
    }
    if (request && !request->isRequestEnded()) request->failEnded(closedDuringBody());
    state = State::finished;
    guard.release();
    handlerStart.cancel();
    error_code ignored;
    stream.socket().close(ignored);
}

} // namespace HTTPServer
