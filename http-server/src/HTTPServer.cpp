#include "HTTPServer/HTTPServer.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <sys/stat.h>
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
#include "SystemLog/SystemLog.hpp"

namespace HTTPServer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Every line the server prints reports a failed request, connection or listener.
void printLine(const std::string& line) {
    SystemLog::log("co.quillstream.HTTPServer", "HTTPServer", SystemLog::Level::error, line);
}

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Records the time of every completed read and write of the transport: the all-idle timer.
struct IdlePolicy {
    std::shared_ptr<std::atomic<std::int64_t>> lastActivity = std::make_shared<std::atomic<std::int64_t>>(steadyNow());
    std::size_t available_read_bytes() const noexcept { return (std::numeric_limits<std::size_t>::max)(); }
    std::size_t available_write_bytes() const noexcept { return (std::numeric_limits<std::size_t>::max)(); }
    void transfer_read_bytes(std::size_t) noexcept { lastActivity->store(steadyNow()); }
    void transfer_write_bytes(std::size_t) noexcept { lastActivity->store(steadyNow()); }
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

struct HTTPServer::Impl {
    Noise::SharedKeyPair keyPair; // shared by the connections, never copied per connection
    std::chrono::nanoseconds idleTimeout;
    ServerOptions options;
    Router router;

    // The loop groups of the starts since the last stop (one per start unless a group was
    // given); listeners of a start that failed half-way still run on theirs until the stop.
    std::vector<std::shared_ptr<Foundation::EventLoopGroup>> groups;
    std::vector<std::shared_ptr<tcp::acceptor>> listeners;

    // Everything that may still touch this object from a loop or the pool: live connections
    // (a running handler holds its connection) and accept loops. stop() waits until both are
    // gone, so nothing outlives the server whatever group it runs on.
    std::mutex liveMutex;
    std::condition_variable liveChanged;
    std::map<Connection*, std::weak_ptr<Connection>> live;
    std::size_t acceptLoops = 0;
    bool stopping = false;

    Foundation::ThreadPool& handlerPool() const {
        return options.handlerPool ? *options.handlerPool : Foundation::ThreadPool::shared();
    }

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

    std::shared_ptr<Foundation::EventLoopGroup> groupForStart();
    std::expected<tcp::endpoint, Foundation::Error> resolve(const Endpoint& endpoint,
                                                            Foundation::EventLoopGroup& group);
    asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                     std::shared_ptr<Foundation::EventLoopGroup> group);
    void forget(Connection* connection);
    void stop();
};

// One accepted connection: handshake, one request, one answer, close.
struct Connection : std::enable_shared_from_this<Connection> {
    // Leaves the server's books last, once the socket and timers are gone: stop() may release
    // the loops as soon as the books are empty.
    struct Registration {
        HTTPServer::Impl& server;
        Connection* connection;
        ~Registration() { server.forget(connection); }
    };

    HTTPServer::Impl& server;
    Registration registration;
    asio::any_io_executor strand;
    Stream stream;
    std::shared_ptr<std::atomic<std::int64_t>> lastActivity;
    asio::steady_timer idleTimer;
    asio::steady_timer wake;
    bool finished = false;
    bool closedForIdle = false;
    bool bodyRequested = false;
    std::optional<HTTPServerResponse> response;
    std::shared_ptr<Request> request;

    Connection(HTTPServer::Impl& s, tcp::socket socket)
        : server(s), registration{s, this}, strand(socket.get_executor()), stream(IdlePolicy{}, std::move(socket)),
          lastActivity(stream.rate_policy().lastActivity), idleTimer(strand), wake(strand) {}

    void closeNow() {
        error_code ignored;
        stream.socket().close(ignored);
        wake.cancel();
    }

    // Both coroutines hold the connection from their start: the accept loop lets go of it at once.
    asio::awaitable<void> watchdog([[maybe_unused]] std::shared_ptr<Connection> self) {
        while (!finished) {
            const auto deadline = lastActivity->load() + server.idleTimeout.count();
            if (steadyNow() >= deadline) {
                closedForIdle = true;
                closeNow();
                co_return;
            }
            idleTimer.expires_after(std::chrono::nanoseconds(deadline - steadyNow()));
            co_await idleTimer.async_wait(useTuple);
        }
    }

    void deliver(HTTPServerResponse r) {
        response = std::move(r);
        wake.cancel();
    }

    // What the connection knows about the request body while it waits for the answer.
    struct BodyProgress {
        bool expectsContinue = false;
        bool done = false; // read to its end, or given up on
        bool drain = true; // read what the peer still sends after the answer
        bool sentContinue = false;
        std::vector<std::uint8_t> chunk;
    };

    asio::awaitable<void> run(std::shared_ptr<Connection> self);
    // One request, step by step: head, route, body (as the handler asks) until the answer, answer.
    template <class S>
    asio::awaitable<void> serve(S& s, std::optional<Foundation::Data> peerKey);
    template <class S>
    asio::awaitable<bool> readHead(S& s, beast::flat_buffer& buffer, Parser& parser);
    bool openRequest(const Parser& parser, std::optional<Foundation::Data> peerKey);
    void route();
    template <class S>
    asio::awaitable<bool> awaitAnswer(S& s, beast::flat_buffer& buffer, Parser& parser, BodyProgress& body);
    template <class S>
    asio::awaitable<void> readBodyChunk(S& s, beast::flat_buffer& buffer, Parser& parser, BodyProgress& body);
    void closeRequest(const BodyProgress& body);
    template <class S>
    asio::awaitable<void> drainInput(S& s, bool bodyDone);
    template <class S>
    asio::awaitable<bool> write(S& s, const HTTPServerResponse& r);
    void startHandler(const RouteHandlerType& entry);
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

} // namespace

void Connection::startHandler(const RouteHandlerType& entry) {
    auto self = shared_from_this();
    auto req = request;
    server.handlerPool().post([self, req, entry]() mutable {
        HTTPServerResponse answer;
        if (const auto* file = std::get_if<FilePathRoute>(&entry)) {
            answer = serveFile(*file, *req);
        } else {
            std::expected<HTTPServerResponse, Foundation::Error> result = std::unexpected(
                Foundation::Error(Foundation::NSError("HTTPServer.HTTPServerHandler", 1, "The route handler threw.")));
            try {
                result = std::get<RouteHandler>(entry)(req);
            } catch (...) {
            }
            if (result) {
                answer = std::move(*result);
            } else {
                printLine(debugDescription(result.error()));
                answer = responseForError(result.error());
            }
        }
        req.reset(); // the request (and its upload folder) may go before the answer is sent
        asio::post(self->strand, [self, answer = std::move(answer)]() mutable { self->deliver(std::move(answer)); });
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
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(*head), useTuple);
    if (ec) co_return false;
    if (!toSend->body) co_return true;
    if (const auto* data = std::get_if<Foundation::Data>(&toSend->body->contents())) {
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
asio::awaitable<void> Connection::serve(S& s, std::optional<Foundation::Data> peerKey) {
    beast::flat_buffer buffer;
    Parser parser;
    if (!co_await readHead(s, buffer, parser)) co_return;
    if (!openRequest(parser, std::move(peerKey))) co_return;

    BodyProgress body;
    body.expectsContinue = asciiCaseInsensitiveEqual(parser.get()[http::field::expect], "100-continue");
    body.done = parser.is_done();
    if (body.done) request->markEnded();
    route();

    if (!co_await awaitAnswer(s, buffer, parser, body)) co_return;
    closeRequest(body);
    if (!co_await write(s, *response)) co_return;
    error_code ignored;
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (body.drain) co_await drainInput(s, body.done);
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
    if (ec == http::error::header_limit) {
        co_await write(s, HTTPServerResponse(431));
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await write(s, HTTPServerResponse(400));
    }
    co_return false;
}

// Makes the Request of the head just read; false when the server is stopping.
bool Connection::openRequest(const Parser& parser, std::optional<Foundation::Data> peerKey) {
    const auto& head = parser.get();
    HTTPHeaders headers;
    for (const auto& field : head) headers.add(std::string(field.name_string()), std::string(field.value()));
    request = std::make_shared<Request>(std::string(head.method_string()), std::string(head.target()),
                                        std::move(headers), server.requestLimits());
    request->noiseAuthenticationKey = std::move(peerKey);
    {
        std::lock_guard lock(server.liveMutex);
        if (server.stopping) return false;
    }
    std::weak_ptr<Connection> weak = weak_from_this();
    request->setReadBodyRequestHandler([weak, strand = strand] {
        asio::post(strand, [weak] {
            if (auto c = weak.lock()) {
                c->bodyRequested = true;
                c->wake.cancel();
            }
        });
    });
    return true;
}

// Answers 404 at once, or hands the request to its handler on the worker pool.
void Connection::route() {
    const PathTable* table = server.router.existingRouter(request->method());
    RouteParameters params;
    const RouteHandlerType* entry = table ? table->lookup(request->pathComponents(), params) : nullptr;
    if (!entry) {
        response = HTTPServerResponse(404);
        return;
    }
    request->params = std::move(params);
    startHandler(*entry);
}

// Reads the body as far as the handler asks for it until the handler answers; false when the
// connection closed (or went idle) first.
template <class S>
asio::awaitable<bool> Connection::awaitAnswer(S& s, beast::flat_buffer& buffer, Parser& parser, BodyProgress& body) {
    while (!response) {
        if (closedForIdle || !stream.socket().is_open()) {
            request->failEnded(closedDuringBody());
            co_return false;
        }
        if (bodyRequested && !body.done) {
            co_await readBodyChunk(s, buffer, parser, body);
            continue;
        }
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(useTuple);
    }
    co_return true;
}

// One read of the body, handed to the request's decoder.
template <class S>
asio::awaitable<void> Connection::readBodyChunk(S& s, beast::flat_buffer& buffer, Parser& parser, BodyProgress& body) {
    if (body.expectsContinue && !body.sentContinue) {
        body.sentContinue = true;
        static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(continueLine.data(), continueLine.size()), useTuple);
    }
    if (body.chunk.empty()) {
        body.chunk.resize(256 * 1024);
        // Beast reads at most what the buffer can take: let it take large reads for bodies.
        buffer.reserve(64 * 1024);
    }
    auto& target = parser.get().body();
    target.data = body.chunk.data();
    target.size = body.chunk.size();
    auto [ec, n] = co_await http::async_read(s, buffer, parser, useTuple);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = body.chunk.size() - target.size;
    if (got > 0) {
        if (auto appended = request->appendBodyChunk({body.chunk.data(), got}); !appended) {
            // The handler learns why when its read returns; the rest of the body is not read.
            request->markEnded();
            body.done = true;
            body.drain = false;
            co_return;
        }
    }
    if (ec) {
        request->failEnded(closedDuringBody());
        body.done = true;
        body.drain = false;
    } else if (parser.is_done()) {
        request->markEnded();
        body.done = true;
    }
}

// The handler has answered: settles a body it left unread and lets the request go.
void Connection::closeRequest(const BodyProgress& body) {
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
    asio::co_spawn(strand, watchdog(self), asio::detached);
    if (server.keyPair) {
        NoiseChannel::NoiseStream<Stream&> noise(stream, NoiseChannel::HandshakeRole::responder, server.keyPair);
        if (server.options.peerKeyPolicy) noise.setPeerKeyPolicy(server.options.peerKeyPolicy);
        auto [ec] = co_await noise.async_handshake(useTuple);
        if (!ec) co_await serve(noise, noise.remoteStaticKey());
    } else {
        co_await serve(stream, std::nullopt);
    }
    if (request && !request->isRequestEnded()) {
        request->failEnded(closedDuringBody());
    }
    finished = true;
    idleTimer.cancel();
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

asio::awaitable<void> HTTPServer::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                                   std::shared_ptr<Foundation::EventLoopGroup> group) {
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
        auto [ec, socket] = co_await acceptor->async_accept(group->makeStrand(), useTuple);
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: keep listening once the pressure may have eased.
            printLine("accept failed: " + ec.message());
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(useTuple);
            continue;
        }
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        {
            std::lock_guard lock(liveMutex);
            if (stopping) continue;
            live.emplace(connection.get(), connection);
        }
        asio::co_spawn(connection->strand, connection->run(connection), asio::detached);
    }
}

void HTTPServer::Impl::forget(Connection* connection) {
    std::lock_guard lock(liveMutex);
    live.erase(connection);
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
    for (auto& listener : listeners) {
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
    for (auto& c : connections) {
        std::promise<void> done;
        asio::post(c->strand, [&] {
            c->closeNow();
            if (c->request) c->request->failEnded(closedDuringBody());
            done.set_value();
        });
        done.get_future().wait();
    }
    connections.clear();
    {
        // Handlers see their bodies fail and return; connections and accept loops then end.
        std::unique_lock lock(liveMutex);
        liveChanged.wait(lock, [&] { return live.empty() && acceptLoops == 0; });
    }
    listeners.clear();
    groups.clear(); // a group of the server's own stops its threads here
}

HTTPServer::HTTPServer(std::optional<ServerKeyPair> keyPair, std::chrono::nanoseconds idleTimeout,
                       ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
    if (keyPair) impl_->keyPair = std::make_shared<const ServerKeyPair>(std::move(*keyPair));
    impl_->idleTimeout = idleTimeout;
    impl_->options = std::move(options);
}

HTTPServer::~HTTPServer() { stop(); }

const ServerKeyPair* HTTPServer::keyPair() const { return impl_->keyPair.get(); }
std::chrono::nanoseconds HTTPServer::idleTimeout() const { return impl_->idleTimeout; }
bool HTTPServer::isRunning() const { return !impl_->listeners.empty(); }
Router& HTTPServer::router() { return impl_->router; }

void HTTPServer::get(const std::string& path, RouteHandler handler) {
    impl_->router.router("GET").add(routeComponents(path), std::move(handler));
}

void HTTPServer::post(const std::string& path, RouteHandler handler) {
    impl_->router.router("POST").add(routeComponents(path), std::move(handler));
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
        auto where = impl_->resolve(endpoint, *group);
        if (!where) return std::unexpected(where.error());
        error_code ec;
        auto acceptor = std::make_shared<tcp::acceptor>(group->makeStrand());
        acceptor->open(where->protocol(), ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(*where, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return std::unexpected(
                systemError(ec, "cannot listen on " + endpoint.host + ":" + std::to_string(endpoint.port)));
        impl_->listeners.push_back(acceptor);
        {
            std::lock_guard lock(impl_->liveMutex);
            ++impl_->acceptLoops;
        }
        asio::co_spawn(acceptor->get_executor(), impl_->acceptLoop(acceptor, group), asio::detached);
    }
    return {};
}

std::future<std::expected<void, Foundation::Error>> HTTPServer::startAsync(std::vector<Endpoint> endpoints) {
    // Binding may wait for a name lookup: it runs on the worker pool, not on the caller's thread.
    auto promise = std::make_shared<std::promise<std::expected<void, Foundation::Error>>>();
    auto result = promise->get_future();
    impl_->handlerPool().post(
        [this, promise, endpoints = std::move(endpoints)] { promise->set_value(start(endpoints)); });
    return result;
}

void HTTPServer::stop() { impl_->stop(); }

std::vector<Endpoint> HTTPServer::localEndpoints() const {
    std::vector<Endpoint> out;
    for (const auto& l : impl_->listeners) {
        error_code ec;
        const auto ep = l->local_endpoint(ec);
        if (!ec) out.push_back({ep.address().to_string(), ep.port()});
    }
    return out;
}

} // namespace HTTPServer
