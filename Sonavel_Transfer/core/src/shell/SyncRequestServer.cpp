/*
 * Makes one running instance the receiver of app messages and lets later runs find out that they
 * are second. claim() takes an exclusive flock on a lock file in a private per-user folder. The
 * holder is primary; a process that finds the lock held is secondary and can call forwardReopen().
 * Only the primary may listen(): it binds a Unix socket beside the lock, accepts connections on a
 * strand, reads each message under a time limit, answers with one zero byte and posts the message
 * to the handler on the main queue. Impl holds all socket state and stays alive through the shared
 * pointers its handlers and connections carry.
 */
#include "Sonavel_Transfer/shell/SyncRequestServer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/MainQueue.hpp"
#include "Foundation/OwnFolder.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace Sonavel_Transfer {

namespace {

// A sender has this long to deliver its whole message.
constexpr auto messageTimeout = std::chrono::seconds(5);
// After a failed accept (out of descriptors, say) the next waits, longer each time in a row:
// trying again at once would only fail again, as fast as the loop can turn.
constexpr auto firstAcceptRetry = std::chrono::milliseconds(50);
constexpr auto longestAcceptRetry = std::chrono::seconds(1);
// The payload is read in pieces of this size, as they arrive.
constexpr std::size_t payloadPiece = 4096;

} // namespace

// Everything here runs on the server's strand: accepted sockets take the acceptor's executor.
// The counters are atomics only so that other threads may read them.
struct SyncRequestServer::Impl : std::enable_shared_from_this<SyncRequestServer::Impl> {
    // The acceptor and retry timer are made on the strand, so their handlers run there; executor
    // is kept for posting more work to it.
    explicit Impl(asio::any_io_executor strand) : executor(strand), acceptor(strand), retryTimer(strand) {}

    // One accepted socket and its read state. It holds a shared pointer to Impl, so the server
    // outlives each connection. The handlers hold shared pointers to the connection, so it lives
    // until its last pending operation completes.
    struct Connection {
        Connection(Local::socket s, std::shared_ptr<Impl> server)
            : socket(std::move(s)), timer(socket.get_executor()), impl(std::move(server)) {}
        // Ending a connection gives back its payload capacity. connectionEnded() then frees its
        // slot on the strand and resumes a paused accept.
        ~Connection() {
            impl->heldPayload -= payload.capacity();
            impl->connectionEnded();
        }
        Local::socket socket;
        asio::steady_timer timer;
        // head receives the fixed-size head in one async_read; piece is the landing buffer for
        // each payload read.
        std::array<std::uint8_t, appMessageHeadSize> head{};
        std::array<std::uint8_t, payloadPiece> piece{};
        AppMessage message;
        // payloadSize is the length the head announced. payload refers to message.payload, so
        // bytes go straight into the message that is delivered.
        std::size_t payloadSize = 0;
        std::vector<std::uint8_t>& payload = message.payload;
        std::shared_ptr<Impl> impl;
    };

    void accept() {
        // At the limit the next connection waits in the listen queue until one of ours ends.
        if (active >= maxConnections) {
            acceptPaused = true;
            return;
        }
        acceptor.async_accept([self = shared_from_this()](boost::system::error_code error, Local::socket socket) {
            // Closing the acceptor in stop() aborts the pending accept, which ends the accept
            // chain without a retry.
            if (error == asio::error::operation_aborted || !self->acceptor.is_open()) return;
            if (error) return self->retryAcceptLater(error);
            // A success resets the backoff, so the next failure starts at the first delay and is
            // logged again.
            self->acceptRetry = std::chrono::milliseconds(0);
            self->serve(std::move(socket));
            // Each accepted connection arms the next accept, so at most one accept is pending at a
            // time.
            self->accept();
        });
    }

    void retryAcceptLater(const boost::system::error_code& error) {
        ++acceptFailures;
        if (acceptRetry.count() == 0) {
            // Once per run of failures.
            AppLog::ui.error("app socket: cannot accept connections: " + error.message());
            acceptRetry = firstAcceptRetry;
        } else {
            // With the 50 ms start and doubling, the waits run 50, 100, 200, 400 and 800 ms, then
            // stay at 1 s.
            acceptRetry = std::min<std::chrono::milliseconds>(acceptRetry * 2, longestAcceptRetry);
        }
        retryTimer.expires_after(acceptRetry);
        retryTimer.async_wait([self = shared_from_this()](boost::system::error_code timerError) {
            // A cancelled timer (from stop()) or a closed acceptor ends the retries.
            if (timerError || !self->acceptor.is_open()) return;
            self->accept();
        });
    }

    // Posted so that the counter and acceptPaused are changed only on the strand.
    void connectionEnded() {
        asio::post(executor, [self = shared_from_this()] {
            --self->active;
            // Resumes accepting only if accept() stopped at the limit; otherwise an accept is
            // already pending.
            if (self->acceptPaused && self->acceptor.is_open()) {
                self->acceptPaused = false;
                self->accept();
            }
        });
    }

    // Counts and logs the refusal, then cancels the timer and closes the socket. Once no operation
    // is pending, the connection is destroyed when the last handler releases it.
    void refuse(const std::shared_ptr<Connection>& connection, std::string_view why) {
        ++refused;
        AppLog::ui.debug("app socket: refused a connection: " + std::string(why));
        boost::system::error_code ignored;
        connection->timer.cancel();
        connection->socket.close(ignored);
    }

    void serve(Local::socket socket) {
        // Only this strand writes the counters; others only read them.
        const auto now = ++active;
        // peak keeps the largest value active has reached.
        if (now > peak.load()) peak.store(now);
        auto connection = std::make_shared<Connection>(std::move(socket), shared_from_this());
        ucred peer{};
        socklen_t length = sizeof(peer);
        // Peer credentials are checked before any byte is read, and a failed lookup is refused
        // like a foreign user.
        if (::getsockopt(connection->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::getuid()) {
            refuse(connection, "another user's process");
            return;
        }
        // The timeout closes the socket, which fails the pending read. A sender that stalls past 5
        // s is therefore refused as "the message ended early".
        connection->timer.expires_after(messageTimeout);
        connection->timer.async_wait([connection](boost::system::error_code error) {
            // Cancellation from refuse() or answer() arrives as an error and is ignored.
            if (error) return;
            boost::system::error_code ignored;
            connection->socket.close(ignored);
        });
        // async_read completes only when the whole head is in, or on error.
        asio::async_read(connection->socket, asio::buffer(connection->head),
                         [self = shared_from_this(), connection](boost::system::error_code error, std::size_t) {
                             if (error) return self->refuse(connection, "the message ended early");
                             auto head = decodeAppMessageHead(connection->head);
                             if (!head) return self->refuse(connection, head.error());
                             connection->message.eventClass = head->eventClass;
                             connection->message.eventID = head->eventID;
                             // The announced length is only a bound: the bytes are kept as they come.
                             connection->payloadSize = head->payloadSize;
                             self->readPayload(connection);
                         });
    }

    void readPayload(const std::shared_ptr<Connection>& connection) {
        // payload.size() never exceeds payloadSize, because each read asks for at most the missing
        // count. A zero-length payload goes straight to the answer.
        const auto missing = connection->payloadSize - connection->payload.size();
        if (missing == 0) return answer(connection);
        // Example: for 10000 announced bytes the reads ask for 4096, 4096 and then 1808, or for
        // other amounts when a read returns fewer bytes.
        connection->socket.async_read_some(
            asio::buffer(connection->piece.data(), std::min(missing, connection->piece.size())),
            [self = shared_from_this(), connection](boost::system::error_code error, std::size_t n) {
                if (error) return self->refuse(connection, "the message ended early");
                auto& payload = connection->payload;
                const auto capacity = payload.capacity();
                payload.insert(payload.end(), connection->piece.begin(),
                               connection->piece.begin() + static_cast<std::ptrdiff_t>(n));
                // Only the growth of the vector's capacity is added, matching what the destructor
                // subtracts.
                self->heldPayload += payload.capacity() - capacity;
                self->readPayload(connection);
            });
    }

    void answer(const std::shared_ptr<Connection>& connection) {
        // The message is handed to the main queue before the answer is written, so a 0 answer
        // means it was queued, not that the handler ran.
        deliver(connection->message);
        // Static so that the one-byte buffer outlives the asynchronous write.
        static constexpr std::uint8_t taken = 0;
        asio::async_write(connection->socket, asio::buffer(&taken, 1),
                          [connection](boost::system::error_code, std::size_t) {
                              boost::system::error_code ignored;
                              connection->timer.cancel();
                              connection->socket.shutdown(Local::socket::shutdown_both, ignored);
                              connection->socket.close(ignored);
                          });
    }

    void deliver(AppMessage message) {
        mainQueue->post([self = shared_from_this(), message = std::move(message)] {
            // stopped is set by the destructor, so messages still queued when the server goes away
            // are dropped.
            if (self->stopped.load() || !self->handler) return;
            self->handler(message);
        });
    }

    // Runs on the strand. Closing the acceptor aborts the pending accept, and cancelling the timer
    // ends any backoff. Open connections finish or time out on their own.
    void stop() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        retryTimer.cancel();
    }

    asio::any_io_executor executor;
    Local::acceptor acceptor;
    asio::steady_timer retryTimer;
    std::chrono::milliseconds acceptRetry{0}; // 0: the last accept worked
    // Set when accept() stopped at maxConnections; connectionEnded() clears it and accepts again.
    bool acceptPaused = false;
    std::shared_ptr<Foundation::MainQueue> mainQueue;
    Handler handler;
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> refused{0};
    std::atomic<std::size_t> acceptFailures{0};
    std::atomic<std::size_t> active{0};
    std::atomic<std::size_t> peak{0};
    // Sum of the payload vector capacities held by live connections, in bytes.
    std::atomic<std::size_t> heldPayload{0};
};

// An empty directory selects appSocketDirectory().
SyncRequestServer::SyncRequestServer(std::filesystem::path directory)
    : directory_(directory.empty() ? appSocketDirectory() : std::move(directory)) {}

SyncRequestServer::~SyncRequestServer() {
    if (impl_) {
        // stopped is set first, from this thread, so deliveries that reach the main queue from now
        // on are dropped even before stop() runs on the strand.
        impl_->stopped = true;
        // stop() is posted because the acceptor and timer are touched only on the strand; the
        // captured pointer keeps Impl alive until it runs.
        asio::post(impl_->executor, [impl = impl_] { impl->stop(); });
        ::unlink(socketPath().c_str());
    }
    // Closing the lock descriptor releases the flock, so another run can become primary.
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::expected<SyncRequestServer::Role, std::string> SyncRequestServer::claim() {
    // A second call after success returns primary again without touching the file.
    if (lockFd_ >= 0) return Role::primary;
    // An existing folder is accepted here; checkOwnFolder() then decides whether it may be used.
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected("cannot make " + directory_.string() + ": " + std::strerror(errno));
    }
    if (auto own = Foundation::checkOwnFolder(directory_.string(), 077); !own)
        return std::unexpected(own.error().message);
    const auto lockPath = directory_ / appLockName;
    // O_NOFOLLOW makes open fail if the lock path is a symbolic link.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected("cannot open " + lockPath.string() + ": " + std::strerror(errno));
    // The lock is non-blocking, so a held lock gives EWOULDBLOCK at once; this run then becomes
    // secondary.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Role::secondary;
        return std::unexpected("cannot lock " + lockPath.string() + ": " + std::strerror(error));
    }
    // The descriptor stays open for the object's life, because closing it would release the lock.
    lockFd_ = fd;
    return Role::primary;
}

std::expected<void, std::string> SyncRequestServer::listen(std::shared_ptr<Foundation::MainQueue> mainQueue,
                                                           Handler handler) {
    // listen() needs a successful primary claim() first. A second call after success does nothing.
    if (lockFd_ < 0) return std::unexpected(std::string("the instance lock is not held"));
    if (impl_) return {};
    const auto path = socketPath();
    // Checked here so that a long path gives a clear message before bind.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return std::unexpected("the socket path is too long: " + path.string());
    }
    // We hold the lock, so a socket file left here is a crashed run's.
    ::unlink(path.c_str());
    // All of Impl's handlers run on one strand taken from the shared event loop group.
    auto impl = std::make_shared<Impl>(Foundation::EventLoopGroup::shared()->makeStrand());
    boost::system::error_code error;
    impl->acceptor.open(Local(), error);
    if (!error) impl->acceptor.bind(Local::endpoint(path.string()), error);
    // The socket file is limited to its owner as soon as it exists, before listen() lets anyone
    // connect.
    if (!error && ::chmod(path.c_str(), 0600) != 0) error.assign(errno, boost::system::system_category());
    if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
    // On any failure the half-made socket is closed and its file removed. impl_ stays empty, so
    // listen() can be tried again.
    if (error) {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        ::unlink(path.c_str());
        return std::unexpected("cannot listen on " + path.string() + ": " + error.message());
    }
    // The queue and handler are set before accept is posted, so no connection can be delivered
    // without them.
    impl->mainQueue = std::move(mainQueue);
    impl->handler = std::move(handler);
    impl_ = impl;
    asio::post(impl->executor, [impl] { impl->accept(); });
    return {};
}

std::expected<void, std::string> SyncRequestServer::forwardReopen() const {
    const AppMessage reopen{coreEventClass, reopenApplicationEventID, {}};
    // Retries every 100 ms for about 5 s. Each try is a full sendAppMessage() with its own
    // timeout, and the last try's result is returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto sent = sendAppMessage(socketPath(), reopen);
        if (sent || std::chrono::steady_clock::now() >= deadline) return sent;
        // The running application may hold the lock and not listen yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Each counter reads 0 until listen() has succeeded.
std::size_t SyncRequestServer::refusedConnections() const { return impl_ ? impl_->refused.load() : 0; }
std::size_t SyncRequestServer::failedAccepts() const { return impl_ ? impl_->acceptFailures.load() : 0; }
std::size_t SyncRequestServer::openConnections() const { return impl_ ? impl_->active.load() : 0; }
std::size_t SyncRequestServer::mostConnectionsAtOnce() const { return impl_ ? impl_->peak.load() : 0; }
std::size_t SyncRequestServer::heldPayloadBytes() const { return impl_ ? impl_->heldPayload.load() : 0; }

} // namespace Sonavel_Transfer
