/*
 * Places and checks the per-user rendezvous folder, maps between socket names and identities, and
 * runs the two strand-bound objects that use the folder: a listener that publishes one socket
 * there and a watch that reports names appearing in it. Both are made by open(), which registers
 * them with the NetworkCore so shutdown can abort them, and are then started by accept() or
 * watch(). Each of those re-arms a single asynchronous wait at a time until close() sets closed_.
 * Each handler captures a shared_ptr to its object, which keeps the object alive while a wait is
 * outstanding.
 */
#include "RendezvousDirectory.hpp"

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ControlMessages.hpp"
#include "Foundation/OwnFolder.hpp"
#include "FramedConnection.hpp"

namespace PeerConnectivity::detail {

namespace {

using Code = PeerConnectivityError::Code;

// errno is read when the call is made, so callers make this call straight after the failing system
// call.
PeerConnectivityError systemError(const std::string& what, int error = errno) {
    return {Code::unavailable, what + ": " + std::strerror(error)};
}

} // namespace

std::string defaultRendezvousDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR is used; otherwise the folder goes under /tmp with the
    // effective user id in its name (uid 1000 gives a name ending in -1000), so different users do
    // not share one folder.
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/sonavel-peer-connectivity";
    return "/tmp/sonavel-peer-connectivity-" + std::to_string(::geteuid());
}

std::expected<void, PeerConnectivityError> prepareRendezvousDirectory(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return std::unexpected(PeerConnectivityError{Code::invalidParameter, "rendezvous directory must be absolute"});
    }
    // An existing path is not an error here; checkOwnFolder then decides whether it may be used,
    // whether it was just made or was already there.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(systemError("mkdir " + path));
    if (auto checked = Foundation::checkOwnFolder(path, 077); !checked) {
        // A refusal that carries a system error number is reported with its strerror text; any
        // other refusal keeps checkOwnFolder's own message.
        if (checked.error().systemError != 0)
            return std::unexpected(systemError("lstat " + path, checked.error().systemError));
        return std::unexpected(PeerConnectivityError{Code::unavailable, checked.error().message});
    }
    return {};
}

std::string rendezvousSocketName(const std::string& serviceType, const std::string& identity) {
    return serviceType + "." + identity;
}

std::optional<std::string> identityInSocketName(std::string_view name, const std::string& serviceType) {
    // The name must be the service type, a dot, then exactly 36 characters. For service type
    // "chat", only names of 41 characters can match.
    constexpr std::size_t identityLength = 36;
    if (name.size() != serviceType.size() + 1 + identityLength || !name.starts_with(serviceType) ||
        name[serviceType.size()] != '.') {
        return std::nullopt;
    }
    const auto identity = name.substr(serviceType.size() + 1);
    // Only the canonical spelling: one advertiser has one name.
    if (canonicalIdentity(identity) != identity) return std::nullopt;
    return std::string(identity);
}

std::expected<boost::asio::local::stream_protocol::endpoint, PeerConnectivityError>
rendezvousEndpoint(const std::string& path) {
    // sun_path must hold the path plus its terminating NUL, so a path of exactly sizeof(sun_path)
    // characters is already too long.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        return std::unexpected(PeerConnectivityError{Code::invalidParameter, "socket path too long: " + path});
    }
    return boost::asio::local::stream_protocol::endpoint(path);
}

RendezvousListener::RendezvousListener(const std::shared_ptr<NetworkCore>& core, std::string path)
    : acceptor_(core->strand), retry_(core->strand), path_(std::move(path)) {}

std::expected<std::shared_ptr<RendezvousListener>, PeerConnectivityError>
RendezvousListener::open(const std::shared_ptr<NetworkCore>& core, const std::string& path) {
    // The length check is made on the staging name, which is four characters longer than path, so
    // the final name fits too.
    const auto staging = path + ".new";
    auto endpoint = rendezvousEndpoint(staging);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto listener = std::make_shared<RendezvousListener>(core, path);
    auto& acceptor = listener->acceptor_;
    boost::system::error_code e;
    acceptor.open(endpoint->protocol(), e);
    if (e) return std::unexpected(PeerConnectivityError{Code::unavailable, "socket: " + e.message()});
    ::unlink(staging.c_str());
    // Binding a Unix socket fails when a file already exists at its name, hence the unlink of any
    // leftover staging file just before.
    acceptor.bind(*endpoint, e);
    if (e) return std::unexpected(PeerConnectivityError{Code::unavailable, "bind " + staging + ": " + e.message()});
    ::chmod(staging.c_str(), 0600);
    // chmod has already limited the socket to this user before it listens with a backlog of 16.
    // After a listen failure the bound staging file is removed.
    acceptor.listen(16, e);
    if (e) {
        ::unlink(staging.c_str());
        return std::unexpected(PeerConnectivityError{Code::unavailable, "listen: " + e.message()});
    }
    // Appear under the final name only once connections are taken.
    if (::rename(staging.c_str(), path.c_str()) != 0) {
        // The error is built before unlink runs, so errno still holds rename's failure.
        auto error = systemError("rename " + staging);
        ::unlink(staging.c_str());
        return std::unexpected(error);
    }
    // A listener is tracked only on success. After any failure above it is dropped untracked, and
    // its acceptor closes with the last shared_ptr.
    core->track(listener);
    return listener;
}

void RendezvousListener::accept(std::function<void(Socket socket)> onPeer) {
    onPeer_ = std::move(onPeer);
    acceptNext();
}

void RendezvousListener::acceptNext() {
    acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& e, Socket socket) {
        // After close() the handler returns without re-arming, so no pending operation keeps the
        // listener alive any longer.
        if (self->closed_) return;
        if (e) {
            // Out of descriptors, say: try again a little later rather than spin.
            self->retry_.expires_after(std::chrono::milliseconds(100));
            // closed_ is checked again because close() may run during the 100 ms wait. close()
            // cancels the timer, which shows up here as a non-zero waited.
            self->retry_.async_wait([self](const boost::system::error_code& waited) {
                if (!waited && !self->closed_) self->acceptNext();
            });
            return;
        }
        // A socket that fails peerIsSameUser is not handed on and closes when it leaves scope.
        if (peerIsSameUser(socket.native_handle())) {
            if (self->onPeer_) self->onPeer_(std::move(socket));
            // onPeer_ may have closed this listener, and then no new accept is started.
            if (self->closed_) return;
        }
        self->acceptNext();
    });
}

void RendezvousListener::close() {
    // close() may be reached both from the owner and from abort() at shutdown; only the first call
    // acts.
    if (closed_) return;
    closed_ = true;
    onPeer_ = nullptr;
    boost::system::error_code ignored;
    // Closing the acceptor and cancelling the timer make pending handlers run with an error;
    // closed_ is already set, so they stop. Unlinking path_ removes the name browsers find.
    acceptor_.close(ignored);
    retry_.cancel();
    ::unlink(path_.c_str());
}

RendezvousWatch::RendezvousWatch(const std::shared_ptr<NetworkCore>& core, int inotify)
    : descriptor_(core->strand, inotify) {}

std::expected<std::shared_ptr<RendezvousWatch>, PeerConnectivityError>
RendezvousWatch::open(const std::shared_ptr<NetworkCore>& core, const std::string& directory) {
    // The descriptor is non-blocking so readEvents can drain it with read() until it would block,
    // and close-on-exec keeps it out of child processes.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(systemError("inotify_init1"));
    // IN_MOVED_TO catches a listener's rename into place, and IN_CREATE catches names made
    // directly in the folder.
    if (::inotify_add_watch(fd, directory.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
        auto error = systemError("inotify_add_watch " + directory);
        ::close(fd);
        return std::unexpected(error);
    }
    // The stream_descriptor owns fd from here on, so close() or destruction closes it.
    auto watch = std::make_shared<RendezvousWatch>(core, fd);
    core->track(watch);
    return watch;
}

void RendezvousWatch::watch(std::function<void(const std::string& name)> onName, std::function<void()> onOverflow) {
    onName_ = std::move(onName);
    onOverflow_ = std::move(onOverflow);
    waitNext();
}

void RendezvousWatch::waitNext() {
    descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& e) {
                               // An error, such as the cancellation that close() causes, ends the
                               // loop.
                               if (self->closed_ || e) return;
                               self->readEvents();
                               if (!self->closed_) self->waitNext();
                           });
}

void RendezvousWatch::readEvents() {
    // alignas makes the cast valid at the buffer's start. Each record is an inotify_event header
    // followed by len name bytes, and the next record starts right after them.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const auto n = ::read(descriptor_.native_handle(), buffer, sizeof buffer);
        // On a non-blocking descriptor an empty queue shows as -1 with EAGAIN, which ends the
        // drain; waitNext then waits again.
        if (n <= 0) return;
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                // The callback is copied before the call, so a callback that closes the watch and
                // clears onOverflow_ does not destroy the function while it runs.
                if (auto f = onOverflow_) f();
            } else if (event->len > 0) {
                // len is non-zero only for events that name an entry; the name is NUL-padded, so
                // the std::string stops at its first NUL.
                if (auto f = onName_) f(std::string(event->name));
            }
            // A callback may have closed the watch, and then the rest of the buffer is dropped.
            if (closed_) return;
        }
    }
}

void RendezvousWatch::close() {
    if (closed_) return;
    closed_ = true;
    onName_ = nullptr;
    onOverflow_ = nullptr;
    boost::system::error_code ignored;
    // Closing the descriptor cancels the pending async_wait, whose handler then sees closed_ and
    // returns.
    descriptor_.close(ignored);
}

} // namespace PeerConnectivity::detail
