#pragma once
// Private: one accepted connection: handshake, one request, one answer, close. Two coroutines
// share it once the head is read: the reader feeds the body to the request (ahead of the
// handler, then as the handler asks) and the writer sends the answer as soon as there is one,
// full duplex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "IdleGuard.hpp"
#include "ServerImpl.hpp"

namespace HTTPServer {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// What a handler on the worker pool shares with its connection. A handler stuck in user code may
// outlive its connection and the server (a stop does not wait for it without end), so it reaches
// the connection only through this link, which the connection closes as it goes: a late answer
// is dropped, never posted to a loop that may be gone.
struct ConnectionLink {
    std::mutex mutex;
    boost::asio::any_io_executor strand;
    std::weak_ptr<Connection> connection;
    bool open = true;

    template <class F>
    void post(F f) {
        std::lock_guard lock(mutex);
        if (!open) return;
        boost::asio::post(strand, [weak = connection, f = std::move(f)]() mutable {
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

struct Connection : std::enable_shared_from_this<Connection> {
    // Where the connection is, in the order it goes through it; the last four end it. Body
    // states say what the reader does with the request body while the handler runs.
    enum class State : std::uint8_t {
        handshake,     // accepted: waiting for the first byte, then the Noise handshake
        head,          // reading the request line and headers
        readAhead,     // routed: the body is read ahead of the handler, up to its window
        bodyOnHold,    // the handler (or the 404) has not asked for the body: none is read
        continueDue,   // the handler asked for a body its client holds back: "100 Continue" first
        bodyRequested, // the handler asked for the body: read as it takes it
        bodyComplete,  // the whole body is in, or given up on; nothing more is read for it
        answering,     // the writer sends the answer; the body is no longer read
        answered,      // the answer is out after the whole body: what still comes is unexpected
        answeredEarly, // the answer is out before the body ended: the rest is drained quietly
        answerFailed,  // the answer could not be written: nothing to drain
        timedOut,      // closed by the idle guard
        stopped,       // closed by the server's stop
        finished,      // the connection's coroutine has ended
    };

    // Leaves the server's books last, once the socket and timers are gone: a stop completes as
    // soon as the books are empty.
    struct Registration {
        std::shared_ptr<HTTPServer::Impl> server;
        Connection* connection;
        std::string peer;
        ~Registration() { server->forget(connection, peer); }
    };

    Connection(std::shared_ptr<HTTPServer::Impl> s, StreamProtocol::socket socket, std::string peer);
    ~Connection() { link->close(); }

    HTTPServer::Impl& server;
    Registration registration;
    boost::asio::any_io_executor strand;
    Stream stream;
    IdleGuard guard;
    boost::asio::steady_timer wake;          // the reader waits here for the handler or the writer
    boost::asio::steady_timer answerReady;   // the writer waits here for the answer
    boost::asio::steady_timer handlerStart;  // a body that pauses this long starts its handler
    boost::asio::cancellation_signal cancel; // a stop cancels the connection's coroutine with it
    std::shared_ptr<ConnectionLink> link = std::make_shared<ConnectionLink>();

    State state = State::handshake;
    std::size_t readAheadBytes = 0; // body bytes read before the handler started
    std::vector<std::uint8_t> chunk;
    std::optional<Route> route; // until its handler starts
    std::optional<HTTPServerResponse> response;
    std::shared_ptr<Request> request;

    // Starts the connection's coroutine on its strand.
    void start();
    // On the strand: closes the connection for the server's stop.
    void stop();

private:
    bool closed() const {
        return state == State::timedOut || state == State::stopped || state == State::finished ||
               !stream.socket().is_open();
    }
    bool answerStarted() const { return state >= State::answering; }
    void closeNow();
    void attachLink();
    void deliver(HTTPServerResponse r);

    boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);
    // One request, step by step: head, route, body (ahead of the handler, then as it asks)
    // beside the answer, drain.
    template <class S>
    boost::asio::awaitable<void> serve(S& s, std::optional<Foundation::Data> peerKey);
    template <class S>
    boost::asio::awaitable<bool> readHead(S& s, boost::beast::flat_buffer& buffer, Parser& parser);
    bool openRequest(const Parser& parser, std::optional<Foundation::Data> peerKey);
    bool expectsContinue() const;
    void findRoute(bool bodyDone);
    void armHandlerStart();
    void startHandler(bool bodyDone);
    template <class S>
    boost::asio::awaitable<void> readBody(S& s, boost::beast::flat_buffer& buffer, Parser& parser);
    template <class S>
    boost::asio::awaitable<bool> readBodyChunk(S& s, boost::beast::flat_buffer& buffer, Parser& parser);
    template <class S>
    boost::asio::awaitable<void> writeAnswer(S& s);
    void closeRequest(bool bodyDone);
    template <class S>
    boost::asio::awaitable<void> drainInput(S& s, bool reportLeftovers);
    template <class S>
    boost::asio::awaitable<bool> write(S& s, const HTTPServerResponse& r);
};

} // namespace HTTPServer
