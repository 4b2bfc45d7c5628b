/*
 * Presents the public server over a shared implementation. Setup stores the key pair, timeout and
 * options, and routes go to the router by method. start, stop and the queries lock the
 * implementation's mutex around its listeners, groups and counters. The file also maps errors to
 * status codes and debug text. Stopping runs asynchronously: stop waits for it only when called
 * from outside the server's own loops, and afterwards releases the loop groups once nothing is
 * left running.
 */
#include "HTTPServer/HTTPServer.hpp"

#include <algorithm>
#include <future>

#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/ThreadPool.hpp"
#include "HTTPServerLog.hpp"
#include "ServerImpl.hpp"

namespace HTTPServer {

// Lines printed through this go to the server logger at error level.
void printLine(const std::string& line) { Log::server.error(line); }

Foundation::Error closedDuringBody() {
    return Foundation::Error(RequestDecoderError{RequestDecoderError::Kind::connectionClosedDuringBody});
}

Foundation::Error systemError(const boost::system::error_code& ec, const std::string& what) {
    // Keeps the error code's value and builds the text as "what: message".
    return Foundation::Error(Foundation::NSError("NSPOSIXErrorDomain", ec.value(), what + ": " + ec.message()));
}

namespace {

bool isSizeLimit(const Foundation::Error& e) {
    // Looks through any depth of ServerError wrapping, so a body-size HTTPError inside a
    // badRequest still counts.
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
    // A ServerError replaces the domain text with its kind wrapped around its underlying error's
    // description, built recursively, e.g. "badRequest(Error Domain=... Code=...)".
    if (const auto* s = error.as<ServerError>()) {
        text = std::string(s->kind == ServerError::Kind::badRequest ? "badRequest(" : "internalError(") +
               debugDescription(s->underlying) + ")";
    }
    return text;
}

HTTPServerResponse responseForError(const Foundation::Error& error) {
    // The size check comes first, so a body-size error maps to 413 even when it is wrapped as a
    // badRequest. Any error that is not a ServerError gives 500.
    if (isSizeLimit(error)) return HTTPServerResponse(413);
    if (const auto* s = error.as<ServerError>()) {
        return HTTPServerResponse(s->kind == ServerError::Kind::badRequest ? 400 : 500);
    }
    return HTTPServerResponse(500);
}

Foundation::ThreadPool& HTTPServer::Impl::handlerPool() const {
    // Handlers run on the pool given in the options, or on the shared blocking-work pool when none
    // is given.
    return options.handlerPool ? *options.handlerPool : Foundation::ThreadPool::blockingWork();
}

RequestLimits HTTPServer::Impl::requestLimits() const {
    RequestLimits r;
    // The one in-memory limit caps both a plain body and the in-memory part of multipart bodies.
    r.maxInMemoryBodyBytes = options.limits.maxInMemoryBodyBytes;
    r.multipart.maxParts = options.limits.maxMultipartParts;
    r.multipart.maxHeaderBytesPerPart = options.limits.maxMultipartHeaderBytes;
    r.multipart.maxInMemoryBytes = options.limits.maxInMemoryBodyBytes;
    r.multipart.maxFileBytes = options.limits.maxTemporaryFileBytes;
    r.temporaryDirectory = options.temporaryDirectory;
    return r;
}

HTTPServer::HTTPServer(std::optional<ServerKeyPair> keyPair, std::chrono::nanoseconds idleTimeout,
                       ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
    if (keyPair) impl_->keyPair = std::make_shared<const ServerKeyPair>(std::move(*keyPair));
    impl_->idleTimeout = idleTimeout;
    impl_->options = std::move(options);
    // Limits are derived once, here, from the options just stored, so this line must come after
    // the options are assigned.
    impl_->limitsOfRequests = impl_->requestLimits();
}

// Destroying the server stops it, with the same waiting rules as stop.
HTTPServer::~HTTPServer() { stop(); }

const ServerKeyPair* HTTPServer::keyPair() const { return impl_->keyPair.get(); }
std::chrono::nanoseconds HTTPServer::idleTimeout() const { return impl_->idleTimeout; }
bool HTTPServer::isRunning() const {
    std::lock_guard lock(impl_->mutex);
    // The server counts as running while at least one listener is recorded.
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
    auto group = impl_->groupForStart();
    // Every endpoint uses the same loop group. On the first failure the error is returned at once,
    // and listeners bound before it stay recorded.
    for (const auto& endpoint : endpoints) {
        auto listener = impl_->bind(endpoint, *group);
        if (!listener) return std::unexpected(listener.error());
        impl_->record(std::move(*listener), group);
    }
    return {};
}

void HTTPServer::startAsync(std::vector<Endpoint> endpoints, StartCompletion completion) {
    impl_->startAsync(std::move(endpoints), std::move(completion));
}

std::future<std::expected<void, Foundation::Error>> HTTPServer::startAsync(std::vector<Endpoint> endpoints) {
    // The promise is shared with the completion so that it lives until the result is set,
    // whichever thread sets it.
    auto done = std::make_shared<std::promise<std::expected<void, Foundation::Error>>>();
    auto result = done->get_future();
    impl_->startAsync(std::move(endpoints), [done](std::expected<void, Foundation::Error> r) { done->set_value(r); });
    return result;
}

void HTTPServer::stopAsync(std::function<void()> completion) { impl_->stopAsync(std::move(completion)); }

void HTTPServer::stop() {
    std::vector<std::shared_ptr<Foundation::EventLoopGroup>> groups;
    {
        std::lock_guard lock(impl_->mutex);
        groups = impl_->groups;
    }
    // The groups are copied under the lock and checked outside it, so the stop starts without the
    // mutex held.
    const bool onOwnLoop = std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g->isLoopThread(); });
    if (onOwnLoop) {
        // Waiting here would hold up the connections that must end: the stop goes on alone.
        impl_->stopAsync({});
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto stopped = done->get_future();
    impl_->stopAsync([done] { done->set_value(); });
    // The stop completes within the grace period; the margin covers a process whose loops
    // have already stopped at exit, where the bound's timer no longer runs.
    stopped.wait_for(impl_->options.handlerStopGracePeriod + std::chrono::seconds(2));
    // Loops the stop could not let go of from where it completed go here, joined.
    std::vector<std::shared_ptr<Foundation::EventLoopGroup>> released;
    {
        std::lock_guard lock(impl_->mutex);
        // The result of wait_for is ignored: after the bound, stop goes on even if the stop has
        // not completed, and the groups are then kept. They are swapped out under the lock only
        // when nothing is left running, and released is destroyed after the lock is gone, so
        // joining the loops never holds the mutex.
        if (impl_->listeners.empty() && impl_->live.empty() && impl_->acceptLoops == 0) released.swap(impl_->groups);
    }
}

std::size_t HTTPServer::acceptedConnections() const {
    std::lock_guard lock(impl_->mutex);
    // The implementation's running total, read under the lock.
    return impl_->accepted;
}

std::vector<Endpoint> HTTPServer::localEndpoints() const {
    std::vector<Endpoint> out;
    std::lock_guard lock(impl_->mutex);
    // One endpoint per recorded listener, in listener order, as actually bound.
    for (const auto& l : impl_->listeners) out.push_back(l.bound);
    return out;
}

} // namespace HTTPServer
