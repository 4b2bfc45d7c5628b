#include "HTTPServer/HTTPServer.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <tuple>
#include <type_traits>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "NoiseChannel/NoiseStream.hpp"

#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/ThreadPool.hpp"
#include "HTTPServer/HTTPHeaderValue.hpp"
#include "HTTPServerLog.hpp"

namespace HTTPServer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Every line the server prints reports a failed request, connection or listener.
void printLine(const std::string& line) { Log::server.error(line); }

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the transport's reads and writes leave behind for the connection's watchdog: the time of
// the last one (the all-idle timer) and the bytes read so far (the body rate).
struct Traffic {
    std::atomic<std::int64_t> lastActivity{steadyNow()};
    std::atomic<std::uint64_t> bytesRead{0};
};

struct IdlePolicy {
    std::shared_ptr<Traffic> traffic = std::make_shared<Traffic>();
    std::size_t available_read_bytes() const noexcept { return (std::numeric_limits<std::size_t>::max)(); }
    std::size_t available_write_bytes() const noexcept { return (std::numeric_limits<std::size_t>::max)(); }
    void transfer_read_bytes(std::size_t n) noexcept {
        traffic->lastActivity.store(steadyNow());
        traffic->bytesRead.fetch_add(n);
    }
    void transfer_write_bytes(std::size_t) noexcept { traffic->lastActivity.store(steadyNow()); }
    void on_timer() noexcept {}
};

using Stream = beast::basic_stream<tcp, asio::any_io_executor, IdlePolicy>;
using Parser = http::request_parser<http::buffer_body>;

Foundation::Error closedDuringBody() {
    return Foundation::Error(RequestDecoderError{RequestDecoderError::Kind::connectionClosedDuringBody});
}

Foundation::Error systemError(const error_code& ec, const std::string& what) {
    return Foundation::Error(Foundation::NSError("NSPOSIXErrorDomain", ec.value(), what + ": " + ec.message()));
}

bool isSizeLimit(const Foundation::Error& e) {
    if (const auto* h = e.as<HTTPError>()) return h->reason == HTTPError::Reason::maxBodySize;
    if (const auto* s = e.as<ServerError>()) return isSizeLimit(s->underlying);
    return false;
}

} // namespace

std::string debugDescription(const Foundation::Error& error) {
    const auto ns = error.nsError();
    std::string text = "Error Domain=" + ns.domain + " Code=" + std::to_string(ns.code);
    const auto description = ns.localizedDescription();
    if (!description.empty()) text += " \"" + description + "\"";
    if (const auto* s = error.as<ServerError>()) {
        text = std::string(s->kind == ServerError::Kind::badRequest ? "badRequest(" : "internalError(") +
               debugDescription(s->underlying) + ")";
    }
    return text;
}

HTTPServerResponse responseForError(const Foundation::Error& error) {
    if (isSizeLimit(error)) return HTTPServerResponse(413);
    if (const auto* s = error.as<ServerError>()) {
        return HTTPServerResponse(s->kind == ServerError::Kind::badRequest ? 400 : 500);
    }
    return HTTPServerResponse(500);
}

struct Connection;

// What a handler on the worker pool shares with its connection. A handler stuck in user code may
// outlive its connection and the server (stop() does not wait for it without end), so it reaches
// the connection only through this link, which the connection closes as it goes: a late answer
// is dropped, never posted to a loop that may be gone.
struct ConnectionLink {
    std::mutex mutex;
    asio::any_io_executor strand;
    std::weak_ptr<Connection> connection;
    bool open = true;

    template <class F>
    void post(F f) {
        std::lock_guard lock(mutex);
        if (!open) return;
        asio::post(strand, [weak = connection, f = std::move(f)]() mutable {
            if (auto c = weak.lock()) f(*c);
        });
    }
    // The strand goes with the connection: it must not outlive its loop in a late handler.
    void close() {
        std::lock_guard lock(mutex);
        open = false;
        strand = {};
    }
};

// The handlers running on the worker pool: stop() gives them a short while to return.
struct RunningHandlers {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
};

struct HTTPServer::Impl {
    Noise::SharedKeyPair keyPair; // shared by the connections, never copied per connection
    std::chrono::nanoseconds idleTimeout;
    ServerOptions options;
    Router router;

    // The loop groups of the starts since the last stop (one per start unless a group was
    // given); listeners of a start that failed half-way still run on theirs until the stop.
    std::vector<std::shared_ptr<Foundation::EventLoopGroup>> groups;
    // Appended from the loops while startAsync binds.
    mutable std::mutex listenersMutex;
    std::vector<std::shared_ptr<tcp::acceptor>> listeners;

    // Everything that may still touch this object from a loop: live connections and accept
    // loops. stop() waits until both are gone, so nothing outlives the server whatever group it
    // runs on. Handlers do not count: they reach their connection through its link only.
    std::mutex liveMutex;
    std::condition_variable liveChanged;
    std::map<Connection*, std::weak_ptr<Connection>> live;
    std::size_t connectionCount = 0; // admitted, whether or not yet in `live`
    std::map<std::string, std::size_t> connectionsPerPeer;
    bool refusing = false; // over a cap: said once until a connection is admitted again
    std::size_t acceptLoops = 0;
    bool stopping = false;

    std::shared_ptr<RunningHandlers> handlers = std::make_shared<RunningHandlers>();

    Foundation::ThreadPool& handlerPool() const {
        return options.handlerPool ? *options.handlerPool : Foundation::ThreadPool::shared();
    }

    // Made once: a default RequestLimits looks up the temporary directory.
    RequestLimits limitsOfRequests;
    RequestLimits requestLimits() const {
        RequestLimits r;
        r.maxInMemoryBodyBytes = options.limits.maxInMemoryBodyBytes;
        r.multipart.maxParts = options.limits.maxMultipartParts;
        r.multipart.maxHeaderBytesPerPart = options.limits.maxMultipartHeaderBytes;
        r.multipart.maxInMemoryBytes = options.limits.maxInMemoryBodyBytes;
        r.multipart.maxFileBytes = options.limits.maxTemporaryFileBytes;
        r.temporaryDirectory = options.temporaryDirectory;
        return r;
    }

    // Room for a whole head, so that an oversized one is still told apart (431).
    std::size_t readBufferCeiling() const {
        return std::max(options.limits.maxConnectionBufferBytes, options.limits.maxHeaderBytes + 1024);
    }

    std::shared_ptr<Foundation::EventLoopGroup> groupForStart();
    std::expected<tcp::endpoint, Foundation::Error> resolve(const Endpoint& endpoint,
                                                            Foundation::EventLoopGroup& group);
    std::expected<std::shared_ptr<tcp::acceptor>, Foundation::Error> bind(const Endpoint& endpoint,
                                                                          Foundation::EventLoopGroup& group);
    void record(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Foundation::EventLoopGroup> group);
    // The group is kept by `groups` until stop() has seen every accept loop end: a loop holding
    // it could drop the last reference on its own thread, which would then outlive the stop.
    asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Foundation::EventLoopGroup* group);
    bool admit(const std::string& peer);
    void forget(Connection* connection, const std::string& peer);
    void stop();
};

// One accepted connection: handshake, one request, one answer, close. Two coroutines share it
// once the head is read: the reader feeds the body to the request (ahead of the handler, then as
// the handler asks) and the writer sends the answer as soon as there is one, full duplex.
struct Connection : std::enable_shared_from_this<Connection> {
    // Leaves the server's books last, once the socket and timers are gone: stop() may release
    // the loops as soon as the books are empty.
    struct Registration {
        HTTPServer::Impl& server;
        Connection* connection;
        std::string peer;
        ~Registration() { server.forget(connection, peer); }
    };

    // What the connection knows about the request body.
    struct BodyProgress {
        bool expectsContinue = false;
        bool done = false; // read to its end, or given up on
        bool drain = true; // read what the peer still sends after the answer
        bool sentContinue = false;
        std::size_t readAhead = 0; // bytes read before the handler started
        std::vector<std::uint8_t> chunk;
    };

    HTTPServer::Impl& server;
    Registration registration;
    asio::any_io_executor strand;
    Stream stream;
    std::shared_ptr<Traffic> traffic;
    asio::steady_timer watchTimer;   // the watchdog sleeps here
    asio::steady_timer wake;         // the reader waits here for the handler or the writer
    asio::steady_timer answerReady;  // the writer waits here for the answer
    asio::steady_timer handlerStart; // a body that pauses this long starts its handler
    std::shared_ptr<ConnectionLink> link = std::make_shared<ConnectionLink>();

    // Absolute end of the handshake and head (steady nanoseconds); 0 once the head is in.
    std::int64_t headDeadline = 0;
    // Time spent waiting for body bytes and the bytes that came meanwhile: the body rate.
    bool waitingForBody = false;
    std::int64_t bodyWaitStarted = 0;
    std::int64_t bodyWaited = 0;
    std::uint64_t bodyBytesAtStart = 0;
    std::uint64_t bodyBytes = 0;

    bool finished = false;
    bool timedOut = false;
    bool stopped = false;
    bool bodyRequested = false;
    bool handlerStarted = false;
    bool writerRunning = false;
    bool answered = false; // the writer is done: written, failed or given up
    bool drainAfterAnswer = false;
    BodyProgress body;
    std::optional<Route> route; // until its handler starts
    std::optional<HTTPServerResponse> response;
    std::shared_ptr<Request> request;

    Connection(HTTPServer::Impl& s, tcp::socket socket, std::string peer)
        : server(s), registration{s, this, std::move(peer)}, strand(socket.get_executor()),
          stream(IdlePolicy{}, std::move(socket)), traffic(stream.rate_policy().traffic), watchTimer(strand),
          wake(strand), answerReady(strand), handlerStart(strand) {
        if (s.options.requestHeadTimeout.count() > 0) headDeadline = steadyNow() + s.options.requestHeadTimeout.count();
    }
    ~Connection() { link->close(); }

    void attachLink() {
        std::lock_guard lock(link->mutex);
        link->strand = strand;
        link->connection = weak_from_this();
    }

    bool closed() const { return timedOut || stopped || !stream.socket().is_open(); }

    void closeNow() {
        error_code ignored;
        stream.socket().close(ignored);
        wake.cancel();
        answerReady.cancel();
        handlerStart.cancel();
    }

    // Closes the connection when it stays idle, when the handshake and head overrun their
    // deadline, or when a body falls below the minimum rate while the server waits for it.
    // Its timer holds the connection from the start: the accept loop lets go of it at once.
    // Cancelling the timer makes it look again (the body rate counts from then on); once the
    // connection has finished, it lets go.
    void watch() {
        const auto& o = server.options;
        const auto now = steadyNow();
        std::int64_t due = traffic->lastActivity.load() + server.idleTimeout.count();
        if (headDeadline != 0) due = std::min(due, headDeadline);
        if (waitingForBody && o.minBodyBytesPerSecond > 0) {
            const auto waited = bodyWaited + (now - bodyWaitStarted);
            const auto bytes = bodyBytes + (traffic->bytesRead.load() - bodyBytesAtStart);
            // The waiting time these bytes pay for at the minimum rate, the grace at least.
            const double paid =
                std::min(1e17, static_cast<double>(bytes) * 1e9 / static_cast<double>(o.minBodyBytesPerSecond));
            const auto allowed = std::max<std::int64_t>(o.bodyRateGracePeriod.count(), static_cast<std::int64_t>(paid));
            due = std::min(due, now + (allowed - waited));
        }
        if (now >= due) {
            timedOut = true;
            closeNow();
            return;
        }
        watchTimer.expires_after(std::chrono::nanoseconds(due - now));
        watchTimer.async_wait([self = shared_from_this()](error_code) {
            if (!self->finished) self->watch();
        });
    }

    void beginBodyWait() {
        waitingForBody = true;
        bodyWaitStarted = steadyNow();
        bodyBytesAtStart = traffic->bytesRead.load();
        watchTimer.cancel(); // the watchdog takes the rate into account from now
    }

    void endBodyWait() {
        waitingForBody = false;
        bodyWaited += steadyNow() - bodyWaitStarted;
        bodyBytes += traffic->bytesRead.load() - bodyBytesAtStart;
    }

    void deliver(HTTPServerResponse r) {
        response = std::move(r);
        answerReady.cancel();
    }

    asio::awaitable<void> run(std::shared_ptr<Connection> self);
    // One request, step by step: head, route, body (ahead of the handler, then as it asks) until
    // the answer, answer.
    template <class S>
    asio::awaitable<void> serve(std::shared_ptr<Connection> self, S& s, std::optional<Foundation::Data> peerKey);
    template <class S>
    asio::awaitable<bool> readHead(S& s, beast::flat_buffer& buffer, Parser& parser);
    bool openRequest(const Parser& parser, std::optional<Foundation::Data> peerKey);
    void findRoute();
    void armHandlerStart();
    void startHandler();
    template <class S>
    asio::awaitable<void> readBody(S& s, beast::flat_buffer& buffer, Parser& parser);
    template <class S>
    asio::awaitable<void> readBodyChunk(S& s, beast::flat_buffer& buffer, Parser& parser);
    template <class S>
    asio::awaitable<void> writeAnswer(std::shared_ptr<Connection> self, S& s);
    void closeRequest();
    template <class S>
    asio::awaitable<void> drainInput(S& s, bool bodyDone);
    template <class S>
    asio::awaitable<bool> write(S& s, const HTTPServerResponse& r);
};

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

} // namespace

void Connection::armHandlerStart() {
    handlerStart.expires_after(server.options.bodyPauseBeforeHandler);
    handlerStart.async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        // The client stopped sending mid-body: it may be waiting for an early answer.
        if (auto c = weak.lock(); c && !c->handlerStarted && c->route && !c->closed()) c->startHandler();
    });
}

// Hands the request to its handler: on this strand when the handler never blocks and the body is
// complete (nothing is left for it to wait for), else on the worker pool. A pool handler holds the
// request and the connection's link, never the connection itself.
void Connection::startHandler() {
    handlerStarted = true;
    handlerStart.cancel();
    Route entry = std::move(*route);
    route.reset();
    if (entry.blocking == HandlerBlocking::never && body.done) {
        deliver(runHandler(entry.handler, request));
        return;
    }
    auto running = server.handlers;
    {
        std::lock_guard lock(running->mutex);
        ++running->count;
    }
    server.handlerPool().post([link = link, req = request, entry = std::move(entry.handler), running]() mutable {
        struct Finished {
            RunningHandlers& running;
            ~Finished() {
                std::lock_guard lock(running.mutex);
                --running.count;
                running.changed.notify_all();
            }
        } finished{*running};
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
    std::vector<std::uint8_t> chunk(256 * 1024);
    std::uint64_t offset = region->offset();
    while (offset < region->end()) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), region->end() - offset));
        const auto got = ::pread(region->fd(), chunk.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) co_return false; // the file shrank: the length is already promised, so end here
        auto [ec2, n2] =
            co_await asio::async_write(s, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), useTuple);
        if (ec2) co_return false;
        offset += static_cast<std::uint64_t>(got);
    }
    co_return true;
}

template <class S>
asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> self, S& s,
                                        std::optional<Foundation::Data> peerKey) {
    beast::flat_buffer buffer(server.readBufferCeiling());
    Parser parser;
    if (!co_await readHead(s, buffer, parser)) co_return;
    headDeadline = 0;
    if (!openRequest(parser, std::move(peerKey))) co_return;

    body.expectsContinue = asciiCaseInsensitiveEqual(parser.get()[http::field::expect], "100-continue");
    body.done = parser.is_done();
    if (body.done) request->markEnded();
    findRoute();
    // A client that waits for "100 Continue" sends no body before its handler asks for it.
    if (route && (body.done || body.expectsContinue)) startHandler();
    if (route && !handlerStarted) armHandlerStart();

    writerRunning = true;
    if (response && body.done) {
        // Answered with nothing left to read: no reader runs beside the writer.
        co_await writeAnswer(self, s);
    } else {
        asio::co_spawn(strand, writeAnswer(self, s), asio::detached);
        co_await readBody(s, buffer, parser);
        // The writer uses the stream too: it ends before the stream does.
        while (writerRunning) {
            wake.expires_at(asio::steady_timer::time_point::max());
            co_await wake.async_wait(useTuple);
        }
    }
    if (drainAfterAnswer && body.drain && !closed()) co_await drainInput(s, body.done);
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
        beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_send, ignored);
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
    {
        std::lock_guard lock(server.liveMutex);
        if (server.stopping) return false;
    }
    request->setReadBodyRequestHandler([link = link] {
        link->post([](Connection& c) {
            c.bodyRequested = true;
            c.wake.cancel();
        });
    });
    return true;
}

// Answers 404 at once, or keeps the route whose handler will answer.
void Connection::findRoute() {
    const PathTable* table = server.router.existingRouter(request->method());
    RouteParameters params;
    const Route* entry = table ? table->lookupRoute(request->pathComponents(), params) : nullptr;
    if (!entry) {
        response = HTTPServerResponse(404);
        return;
    }
    request->params = std::move(params);
    route = *entry;
}

// Feeds the body to the request: ahead of the handler up to the read-ahead window (so that a
// slow body holds no worker thread), then as far as the handler asks. Ends when the answer is
// out or the connection closes.
template <class S>
asio::awaitable<void> Connection::readBody(S& s, beast::flat_buffer& buffer, Parser& parser) {
    for (;;) {
        if (closed()) {
            if (request) request->failEnded(closedDuringBody());
            co_return;
        }
        if (answered) co_return;
        const bool readingAhead = route && !handlerStarted;
        // The handler decodes on its own thread; while its queue is full, reading waits until
        // the read-body handler says it caught up.
        if (!body.done && (readingAhead || bodyRequested) && request->wantsMoreBody()) {
            co_await readBodyChunk(s, buffer, parser);
            if (route && !handlerStarted && !closed()) {
                if (body.done || body.readAhead >= server.options.bodyReadAheadBytes) {
                    startHandler();
                } else {
                    armHandlerStart(); // the pause counts from the last bytes
                }
            }
            continue;
        }
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(useTuple);
    }
}

// One read of the body, handed to the request's decoder.
template <class S>
asio::awaitable<void> Connection::readBodyChunk(S& s, beast::flat_buffer& buffer, Parser& parser) {
    if (bodyRequested && body.expectsContinue && !body.sentContinue) {
        body.sentContinue = true;
        static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(continueLine.data(), continueLine.size()), useTuple);
    }
    if (body.chunk.empty()) {
        body.chunk.resize(256 * 1024);
        // Beast reads at most what the buffer can take: let it take large reads for bodies.
        buffer.reserve(std::min<std::size_t>(64 * 1024, buffer.max_size()));
    }
    auto& target = parser.get().body();
    target.data = body.chunk.data();
    target.size = body.chunk.size();
    beginBodyWait();
    auto [ec, n] = co_await http::async_read(s, buffer, parser, useTuple);
    endBodyWait();
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = body.chunk.size() - target.size;
    if (!request) { // answered meanwhile: what came is left unread, as after any answer
        body.done = true;
        co_return;
    }
    if (!handlerStarted) body.readAhead += got;
    if (got > 0) {
        if (auto appended = request->appendBodyChunk({body.chunk.data(), got}); !appended) {
            // The handler learns why when its read returns; the rest of the body is not decoded
            // (only drained, bounded, after the answer so that closing does not reset it away).
            request->markEnded();
            body.done = true;
            co_return;
        }
    }
    if (ec == http::error::buffer_overflow) {
        // A chunk-size line (with its extensions) or a trailer block that does not fit the read
        // buffer: the body is over the server's limits.
        request->failEnded(Foundation::Error(HTTPError{HTTPError::Reason::maxBodySize}));
        body.done = true;
    } else if (ec) {
        request->failEnded(closedDuringBody());
        body.done = true;
        // A malformed body still lets its answer out; a failed transport has nothing to drain.
        body.drain = ec.category() == http::make_error_code(http::error::bad_chunk).category();
    } else if (parser.is_done()) {
        request->markEnded();
        body.done = true;
    }
}

// Sends the answer as soon as there is one, then closes the sending side.
template <class S>
asio::awaitable<void> Connection::writeAnswer([[maybe_unused]] std::shared_ptr<Connection> self, S& s) {
    while (!response && !closed()) {
        answerReady.expires_at(asio::steady_timer::time_point::max());
        co_await answerReady.async_wait(useTuple);
    }
    if (response && !closed()) {
        closeRequest();
        if (co_await write(s, *response)) {
            error_code ignored;
            beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_send, ignored);
            drainAfterAnswer = true;
        }
    }
    answered = true;
    writerRunning = false;
    wake.cancel();
}

// The handler has answered: settles a body it left unread and lets the request go.
void Connection::closeRequest() {
    if (!body.done && !request->isReadingBody()) {
        request->failEnded(
            Foundation::Error(RequestDecoderError{RequestDecoderError::Kind::closingChannelWithoutReadingBody}));
    }
    if (!request->isRequestEnded()) request->failEnded(closedDuringBody());
    // Uploads the handler did not move away are removed before the client hears back.
    request.reset();
}

// Reads what the peer still sends (bounded) so that closing does not reset the answer away.
template <class S>
asio::awaitable<void> Connection::drainInput(S& s, bool bodyDone) {
    std::array<std::uint8_t, 16 * 1024> scratch;
    std::size_t drained = 0;
    bool reported = false;
    while (drained < server.options.limits.maxDrainBytes) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), useTuple);
        if (ec || n == 0) break;
        if (bodyDone && !reported) {
            reported = true;
            printLine("invalid part head (" + std::to_string(n) + " bytes) for state complete");
        }
        drained += n;
    }
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    attachLink();
    watch();
    // Nothing is allocated for the peer's traffic (Noise and read buffers) before its first byte.
    // Mostly it is there already: asking the socket spares a trip through the reactor.
    error_code waited;
    if (error_code ec; stream.socket().available(ec) == 0 || ec)
        std::tie(waited) = co_await stream.socket().async_wait(tcp::socket::wait_read, useTuple);
    if (!waited && !closed()) {
        if (server.keyPair) {
            NoiseChannel::NoiseStream<Stream&> noise(stream, NoiseChannel::HandshakeRole::responder, server.keyPair);
            if (server.options.peerKeyPolicy) noise.setPeerKeyPolicy(server.options.peerKeyPolicy);
            auto [ec] = co_await noise.async_handshake(useTuple);
            if (!ec && !closed()) co_await serve(self, noise, noise.remoteStaticKey());
        } else {
            co_await serve(self, stream, std::nullopt);
        }
    }
    if (request && !request->isRequestEnded()) request->failEnded(closedDuringBody());
    finished = true;
    watchTimer.cancel();
    handlerStart.cancel();
    error_code ignored;
    stream.socket().close(ignored);
}

std::shared_ptr<Foundation::EventLoopGroup> HTTPServer::Impl::groupForStart() {
    auto group = options.eventLoopGroup
                     ? options.eventLoopGroup
                     : std::make_shared<Foundation::EventLoopGroup>(std::max<std::size_t>(1, options.networkThreads));
    groups.push_back(group);
    return group;
}

std::expected<tcp::endpoint, Foundation::Error> HTTPServer::Impl::resolve(const Endpoint& endpoint,
                                                                          Foundation::EventLoopGroup& group) {
    error_code ec;
    const auto address = asio::ip::make_address(endpoint.host, ec);
    if (!ec) return tcp::endpoint(address, endpoint.port);
    tcp::resolver resolver(group.executor());
    auto results = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
    if (ec || results.empty())
        return std::unexpected(systemError(ec ? ec : asio::error::host_not_found, "cannot resolve " + endpoint.host));
    return results.begin()->endpoint();
}

std::expected<std::shared_ptr<tcp::acceptor>, Foundation::Error>
HTTPServer::Impl::bind(const Endpoint& endpoint, Foundation::EventLoopGroup& group) {
    auto where = resolve(endpoint, group);
    if (!where) return std::unexpected(where.error());
    error_code ec;
    auto acceptor = std::make_shared<tcp::acceptor>(group.makeStrand());
    acceptor->open(where->protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(*where, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(
            systemError(ec, "cannot listen on " + endpoint.host + ":" + std::to_string(endpoint.port)));
    return acceptor;
}

// Keeps a bound listener in the books and starts accepting on it.
void HTTPServer::Impl::record(std::shared_ptr<tcp::acceptor> acceptor,
                              std::shared_ptr<Foundation::EventLoopGroup> group) {
    {
        std::lock_guard lock(listenersMutex);
        listeners.push_back(acceptor);
    }
    {
        std::lock_guard lock(liveMutex);
        ++acceptLoops;
    }
    auto executor = acceptor->get_executor();
    asio::co_spawn(executor, acceptLoop(std::move(acceptor), group.get()), asio::detached);
}

asio::awaitable<void> HTTPServer::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                                   Foundation::EventLoopGroup* group) {
    struct Running {
        Impl& impl;
        ~Running() {
            std::lock_guard lock(impl.liveMutex);
            --impl.acceptLoops;
            impl.liveChanged.notify_all();
        }
    } running{*this};
    asio::steady_timer backoff(acceptor->get_executor());
    for (;;) {
        tcp::endpoint remote;
        auto [ec, socket] = co_await acceptor->async_accept(group->makeStrand(), remote, useTuple);
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: keep listening once the pressure may have eased.
            printLine("accept failed: " + ec.message());
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(useTuple);
            continue;
        }
        std::string peer = remote.address().to_string();
        if (!admit(peer)) continue; // the socket closes here
        auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(peer));
        {
            std::lock_guard lock(liveMutex);
            if (stopping) continue;
            live.emplace(connection.get(), connection);
        }
        asio::co_spawn(connection->strand, connection->run(connection), asio::detached);
    }
}

// Takes a place for a new connection of `peer`, or refuses it over a cap.
bool HTTPServer::Impl::admit(const std::string& peer) {
    std::lock_guard lock(liveMutex);
    const auto it = connectionsPerPeer.find(peer);
    const std::size_t ofPeer = it == connectionsPerPeer.end() ? 0 : it->second;
    if (stopping || connectionCount >= options.maxConnections || ofPeer >= options.maxConnectionsPerPeer) {
        if (!stopping && !refusing) {
            Log::server.notice(connectionCount >= options.maxConnections
                                   ? "connection refused: " + std::to_string(connectionCount) + " connections open"
                                   : "connection refused: " + std::to_string(ofPeer) + " connections of one peer open");
        }
        refusing = !stopping;
        return false;
    }
    refusing = false;
    ++connectionCount;
    ++connectionsPerPeer[peer];
    return true;
}

void HTTPServer::Impl::forget(Connection* connection, const std::string& peer) {
    std::lock_guard lock(liveMutex);
    live.erase(connection);
    --connectionCount;
    if (const auto it = connectionsPerPeer.find(peer); it != connectionsPerPeer.end() && --it->second == 0)
        connectionsPerPeer.erase(it);
    liveChanged.notify_all();
}

void HTTPServer::Impl::stop() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(liveMutex);
        stopping = true;
        for (auto& [raw, weak] : live) {
            if (auto c = weak.lock()) connections.push_back(std::move(c));
        }
    }
    std::vector<std::shared_ptr<tcp::acceptor>> closing;
    {
        std::lock_guard lock(listenersMutex);
        closing = listeners;
    }
    for (auto& listener : closing) {
        std::promise<void> closed;
        asio::post(listener->get_executor(), [&] {
            error_code ec;
            listener->close(ec);
            if (ec)
                printLine("Error Domain=NSPOSIXErrorDomain Code=" + std::to_string(ec.value()) + " \"" + ec.message() +
                          "\"");
            closed.set_value();
        });
        closed.get_future().wait();
    }
    closing.clear(); // the acceptors go before their loops
    for (auto& c : connections) {
        std::promise<void> done;
        asio::post(c->strand, [&] {
            c->stopped = true;
            c->closeNow();
            if (c->request) c->request->failEnded(closedDuringBody());
            done.set_value();
        });
        done.get_future().wait();
    }
    connections.clear();
    {
        // Connections end as soon as their coroutines see the close; accept loops likewise.
        std::unique_lock lock(liveMutex);
        liveChanged.wait(lock, [&] { return live.empty() && connectionCount == 0 && acceptLoops == 0; });
    }
    {
        // Handlers see their bodies fail and mostly return at once; one stuck in its own work is
        // not waited for beyond the grace period.
        std::unique_lock lock(handlers->mutex);
        handlers->changed.wait_for(lock, options.handlerStopGracePeriod, [&] { return handlers->count == 0; });
    }
    {
        std::lock_guard lock(listenersMutex);
        listeners.clear();
    }
    groups.clear(); // a group of the server's own stops its threads here
}

HTTPServer::HTTPServer(std::optional<ServerKeyPair> keyPair, std::chrono::nanoseconds idleTimeout,
                       ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
    if (keyPair) impl_->keyPair = std::make_shared<const ServerKeyPair>(std::move(*keyPair));
    impl_->idleTimeout = idleTimeout;
    impl_->options = std::move(options);
    impl_->limitsOfRequests = impl_->requestLimits();
}

HTTPServer::~HTTPServer() { stop(); }

const ServerKeyPair* HTTPServer::keyPair() const { return impl_->keyPair.get(); }
std::chrono::nanoseconds HTTPServer::idleTimeout() const { return impl_->idleTimeout; }
bool HTTPServer::isRunning() const {
    std::lock_guard lock(impl_->listenersMutex);
    return !impl_->listeners.empty();
}
Router& HTTPServer::router() { return impl_->router; }

void HTTPServer::get(const std::string& path, RouteHandler handler, HandlerBlocking blocking) {
    impl_->router.router("GET").add(routeComponents(path), std::move(handler), blocking);
}

void HTTPServer::post(const std::string& path, RouteHandler handler, HandlerBlocking blocking) {
    impl_->router.router("POST").add(routeComponents(path), std::move(handler), blocking);
}

void HTTPServer::staticFiles(const std::string& routePath, const Foundation::URL& directory) {
    impl_->router.registerFiles(directory.path(), routePath);
}

std::expected<void, Foundation::Error> HTTPServer::start(const std::vector<Endpoint>& endpoints) {
    {
        std::lock_guard lock(impl_->liveMutex);
        impl_->stopping = false;
    }
    auto group = impl_->groupForStart();
    for (const auto& endpoint : endpoints) {
        auto acceptor = impl_->bind(endpoint, *group);
        if (!acceptor) return std::unexpected(acceptor.error());
        impl_->record(std::move(*acceptor), group);
    }
    return {};
}

std::future<std::expected<void, Foundation::Error>> HTTPServer::startAsync(std::vector<Endpoint> endpoints) {
    using Result = std::expected<void, Foundation::Error>;
    // One bind task per endpoint on the network loops, which handlers never hold.
    struct Binds {
        std::mutex mutex;
        std::size_t remaining = 0;
        std::optional<Foundation::Error> failure;
        std::promise<Result> done;
    };
    auto binds = std::make_shared<Binds>();
    auto result = binds->done.get_future();
    {
        std::lock_guard lock(impl_->liveMutex);
        impl_->stopping = false;
    }
    auto group = impl_->groupForStart();
    binds->remaining = endpoints.size();
    if (endpoints.empty()) binds->done.set_value({});
    for (auto& endpoint : endpoints) {
        asio::post(group->executor(), [impl = impl_.get(), group, binds, endpoint = std::move(endpoint)] {
            std::optional<std::expected<std::shared_ptr<tcp::acceptor>, Foundation::Error>> bound;
            {
                std::lock_guard lock(binds->mutex);
                // After a failure the binds not yet begun are skipped.
                if (!binds->failure) bound.emplace(std::unexpected(Foundation::Error(Foundation::NSError("", 0))));
            }
            if (bound) bound = impl->bind(endpoint, *group);
            std::lock_guard lock(binds->mutex);
            if (bound && !*bound && !binds->failure) {
                binds->failure = bound->error();
            } else if (bound && *bound && binds->failure) {
                error_code ignored;
                (**bound)->close(ignored); // bound after the failure: not recorded, not kept
            } else if (bound && *bound) {
                impl->record(std::move(**bound), group); // in the order the binds complete
            }
            if (--binds->remaining == 0) {
                if (binds->failure) {
                    binds->done.set_value(std::unexpected(*binds->failure));
                } else {
                    binds->done.set_value({});
                }
            }
        });
    }
    return result;
}

void HTTPServer::stop() { impl_->stop(); }

std::vector<Endpoint> HTTPServer::localEndpoints() const {
    std::vector<Endpoint> out;
    std::lock_guard lock(impl_->listenersMutex);
    for (const auto& l : impl_->listeners) {
        error_code ec;
        const auto ep = l->local_endpoint(ec);
        if (!ec) out.push_back({ep.address().to_string(), ep.port()});
    }
    return out;
}

} // namespace HTTPServer
