#include "PeerConnectivity/UnixSocketNetwork.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Foundation/JSON.hpp"
#include "Foundation/UUID.hpp"
#include "SessionTransport.hpp"

namespace PeerConnectivity {
namespace {

using Code = PeerConnectivityError::Code;
using Clock = std::chrono::steady_clock;

// Frame kinds on a connection.
enum : std::uint8_t { kBrowse = 1, kAdvertise = 2, kInvite = 3, kAccept = 4, kDecline = 5, kReady = 6, kData = 7 };

constexpr std::size_t maxFrameLength = Session::maximumMessageSize + 1;  // kind byte + payload
constexpr std::size_t maxControlPayload = 64 * 1024;
constexpr std::size_t maxDisplayNameBytes = 255;

PeerConnectivityError systemError(Code code, const std::string& what) {
    return {code, what + ": " + std::strerror(errno)};
}

struct AnnouncedPeer {
    std::string identity;
    std::string displayName;
    DiscoveryInfo discoveryInfo;
};
struct InvitePayload {
    std::string identity;
    std::string displayName;
    std::optional<Foundation::Data> context;
};

} // namespace
} // namespace PeerConnectivity

template <>
struct Foundation::JSONCoding<PeerConnectivity::AnnouncedPeer> {
    static void encode(JSONEncodingNode& n, const PeerConnectivity::AnnouncedPeer& v) {
        n.encode("identity", v.identity);
        n.encode("displayName", v.displayName);
        n.encode("discoveryInfo", v.discoveryInfo);
    }
    static PeerConnectivity::AnnouncedPeer decode(const JSONDecodingNode& n) {
        return {n.decode<std::string>("identity"), n.decode<std::string>("displayName"),
                n.decode<PeerConnectivity::DiscoveryInfo>("discoveryInfo")};
    }
};
template <>
struct Foundation::JSONCoding<PeerConnectivity::InvitePayload> {
    static void encode(JSONEncodingNode& n, const PeerConnectivity::InvitePayload& v) {
        n.encode("identity", v.identity);
        n.encode("displayName", v.displayName);
        n.encodeIfPresent("context", v.context);
    }
    static PeerConnectivity::InvitePayload decode(const JSONDecodingNode& n) {
        return {n.decode<std::string>("identity"), n.decode<std::string>("displayName"),
                n.decodeIfPresent<Foundation::Data>("context")};
    }
};

namespace PeerConnectivity {

// ---- the I/O thread ----

class UnixSocketNetwork::Loop : public std::enable_shared_from_this<Loop> {
public:
    using FdHandler = std::function<void(short revents)>;

    Loop() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Loop() {
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    void start() {
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
        threadId_ = thread_.get_id();
    }

    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        wake();
        if (!thread_.joinable()) return;
        if (std::this_thread::get_id() == thread_.get_id()) thread_.detach();
        else thread_.join();
    }

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            posted_.push_back(std::move(work));
        }
        wake();
    }

    // The rest runs on the loop thread only.
    void watch(int fd, short events, FdHandler handler) {
        watches_[fd] = std::make_shared<Watch>(Watch{events, std::move(handler)});
    }
    void setEvents(int fd, short events) {
        if (auto it = watches_.find(fd); it != watches_.end()) it->second->events = events;
    }
    void unwatch(int fd) { watches_.erase(fd); }
    std::uint64_t addTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
        const auto id = ++nextTimer_;
        timers_.emplace(id, std::make_pair(Clock::now() + delay, std::move(fire)));
        return id;
    }
    void cancelTimer(std::uint64_t id) { timers_.erase(id); }

private:
    struct Watch {
        short events;
        FdHandler handler;
    };

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }

    void run() {
        for (;;) {
            std::vector<std::function<void()>> work;
            bool last = false;
            {
                std::lock_guard lock(mutex_);
                last = stopping_;
                work.swap(posted_);
            }
            // Work posted before the shutdown still runs (a stop, a farewell close).
            for (auto& w : work) w();
            if (last) break;
            work.clear();

            int timeout = -1;
            const auto now = Clock::now();
            std::vector<std::uint64_t> due;
            for (const auto& [id, t] : timers_) {
                if (t.first <= now) {
                    due.push_back(id);
                } else {
                    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t.first - now).count();
                    if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
                }
            }
            for (auto id : due) {
                auto it = timers_.find(id);
                if (it == timers_.end()) continue;
                auto fire = std::move(it->second.second);
                timers_.erase(it);
                fire();
            }
            if (!due.empty()) continue;

            std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
            std::vector<std::shared_ptr<Watch>> watched{nullptr};
            for (const auto& [fd, w] : watches_) {
                fds.push_back({fd, w->events, 0});
                watched.push_back(w);
            }
            const int n = ::poll(fds.data(), fds.size(), timeout);
            if (n < 0 && errno != EINTR) break;
            if (fds[0].revents) {
                std::uint64_t v;
                [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                // A handler may have closed this descriptor, and another may reuse its number.
                auto it = watches_.find(fds[i].fd);
                if (it == watches_.end() || it->second != watched[i]) continue;
                auto w = it->second;
                w->handler(fds[i].revents);
            }
        }
        // Dropping the handlers closes the connections they own and breaks reference cycles.
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            work.swap(posted_);
        }
        work.clear();
        auto watches = std::move(watches_);
        auto timers = std::move(timers_);
        watches.clear();
        timers.clear();
    }

    int wakeFd_;
    std::thread thread_;
    std::thread::id threadId_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::function<void()>> posted_;
    std::map<int, std::shared_ptr<Watch>> watches_;
    std::map<std::uint64_t, std::pair<Clock::time_point, std::function<void()>>> timers_;
    std::uint64_t nextTimer_ = 0;
};

namespace {

using Loop = UnixSocketNetwork::Loop;

// Closes its descriptor when the last holder lets go, also when posted work is dropped.
struct OwnedFd {
    explicit OwnedFd(int f) : fd(f) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int fd;
};

bool peerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

// One framed connection. Handlers run on the loop thread; send and close may be called from
// any thread and keep their order.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using FrameHandler = std::function<void(std::uint8_t kind, Foundation::Data payload)>;
    using CloseHandler = std::function<void()>;

    Connection(std::shared_ptr<Loop> loop, int fd) : loop_(std::move(loop)), fd_(fd) {}
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Loop thread.
    void begin(FrameHandler onFrame, CloseHandler onClose) {
        setHandlers(std::move(onFrame), std::move(onClose));
        loop_->watch(fd_, POLLIN, [self = shared_from_this()](short revents) { self->onEvents(revents); });
    }
    void setHandlers(FrameHandler onFrame, CloseHandler onClose) {
        onFrame_ = std::move(onFrame);
        onClose_ = std::move(onClose);
    }
    bool isClosed() const { return fd_ < 0 || closing_; }
    void sendOnLoop(std::uint8_t kind, const Foundation::Data& payload) {
        if (fd_ < 0 || closing_) return;
        const std::uint32_t len = static_cast<std::uint32_t>(payload.size() + 1);
        const char header[5] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                                static_cast<char>(len), static_cast<char>(kind)};
        out_.append(header, 5);
        out_.append(reinterpret_cast<const char*>(payload.data()), payload.size());
        flush();
    }
    void closeOnLoop() {
        if (fd_ < 0) return;
        closing_ = true;
        onFrame_ = nullptr;
        onClose_ = nullptr;
        if (out_.empty()) closeNow();
    }

    // Any thread.
    void send(std::uint8_t kind, Foundation::Data payload) {
        loop_->post([self = shared_from_this(), kind, payload = std::move(payload)] { self->sendOnLoop(kind, payload); });
    }
    void close() {
        loop_->post([self = shared_from_this()] { self->closeOnLoop(); });
    }

private:
    void closeNow() {
        if (fd_ < 0) return;
        loop_->unwatch(fd_);
        ::close(fd_);
        fd_ = -1;
        out_.clear();
    }

    // The peer went away or broke the framing.
    void fail() {
        auto onClose = std::move(onClose_);
        onFrame_ = nullptr;
        onClose_ = nullptr;
        closeNow();
        if (onClose) onClose();
    }

    void flush() {
        while (!out_.empty() && fd_ >= 0) {
            const auto n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return fail();
            }
            out_.erase(0, static_cast<std::size_t>(n));
        }
        if (fd_ < 0) return;
        if (out_.empty() && closing_) return closeNow();
        loop_->setEvents(fd_, static_cast<short>(closing_ ? (out_.empty() ? 0 : POLLOUT)
                                                         : (POLLIN | (out_.empty() ? 0 : POLLOUT))));
    }

    void onEvents(short revents) {
        auto keep = shared_from_this();
        if (revents & POLLOUT) flush();
        if (fd_ < 0) return;
        if (closing_) {
            if (revents & (POLLERR | POLLHUP)) closeNow();
            return;
        }
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buf[64 * 1024];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
            return fail();
        }
        if (n == 0) return fail();
        in_.append(buf, static_cast<std::size_t>(n));
        std::size_t pos = 0;
        while (in_.size() - pos >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + pos);
            const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
            if (len == 0 || len > maxFrameLength) return fail();
            if (in_.size() - pos < 4 + len) break;
            const std::uint8_t kind = p[4];
            Foundation::Data payload(p + 5, p + 4 + len);
            pos += 4 + len;
            auto handler = onFrame_;
            if (handler) handler(kind, std::move(payload));
            if (fd_ < 0 || closing_) return;
        }
        in_.erase(0, pos);
    }

    std::shared_ptr<Loop> loop_;
    int fd_;
    bool closing_ = false;
    std::string in_;
    std::string out_;
    FrameHandler onFrame_;
    CloseHandler onClose_;
};

class UnixLink : public detail::Link {
public:
    explicit UnixLink(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}
    void send(detail::LinkFrame kind, Foundation::Data payload) override {
        connection_->send(kind == detail::LinkFrame::ready ? kReady : kData, std::move(payload));
    }
    void close() override { connection_->close(); }

private:
    std::shared_ptr<Connection> connection_;
};

// Hands an established connection to a session as its link to the peer.
void joinSession(const std::shared_ptr<Connection>& conn, const std::shared_ptr<Session>& session, const PeerID& peer) {
    auto link = std::make_shared<UnixLink>(conn);
    std::weak_ptr<Session> weakSession = session;
    const detail::Link* key = link.get();
    conn->setHandlers(
        [weakSession, key](std::uint8_t kind, Foundation::Data payload) {
            auto s = weakSession.lock();
            if (!s) return;
            if (kind == kReady) detail::SessionTransport::frameReceived(*s, key, detail::LinkFrame::ready, {});
            else if (kind == kData) detail::SessionTransport::frameReceived(*s, key, detail::LinkFrame::data, std::move(payload));
        },
        [weakSession, key] {
            if (auto s = weakSession.lock()) detail::SessionTransport::linkClosed(*s, key);
        });
    detail::SessionTransport::linkOpened(*session, peer, std::move(link));
}

std::expected<int, PeerConnectivityError> connectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return std::unexpected(PeerConnectivityError{Code::invalidParameter, "socket path too long"});
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(systemError(Code::unavailable, "socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        auto e = systemError(Code::unavailable, "connect " + path);
        ::close(fd);
        return std::unexpected(e);
    }
    if (!peerIsSameUser(fd)) {
        ::close(fd);
        return std::unexpected(PeerConnectivityError{Code::unavailable, path + " belongs to another user"});
    }
    return fd;
}

std::optional<std::string> canonicalIdentity(const std::string& text) {
    auto u = Foundation::UUID::fromString(text);
    if (!u) return std::nullopt;
    return u->uuidString();
}

template <class T>
std::optional<T> decodeControl(const Foundation::Data& payload) {
    if (payload.size() > maxControlPayload) return std::nullopt;
    auto v = Foundation::JSONDecoder{}.decode<T>(payload);
    if (!v) return std::nullopt;
    auto identity = canonicalIdentity(v->identity);
    if (!identity || v->displayName.empty() || v->displayName.size() > maxDisplayNameBytes) return std::nullopt;
    v->identity = *identity;
    return std::move(*v);
}

template <class T>
Foundation::Data encodeControl(const T& value) {
    return Foundation::JSONEncoder{}.encode(value).value_or(Foundation::Data{});
}

// ---- browser ----

class UnixBrowser : public NearbyServiceBrowser, public std::enable_shared_from_this<UnixBrowser> {
public:
    UnixBrowser(std::shared_ptr<Loop> loop, std::string dir, PeerID me, std::string serviceType)
        : loop_(std::move(loop)), dir_(std::move(dir)), me_(std::move(me)), serviceType_(std::move(serviceType)) {}
    ~UnixBrowser() override {
        // May run on any thread: hand the descriptors to the loop to close.
        loop_->post([loop = loop_, fd = std::make_shared<OwnedFd>(inotifyFd_), presences = std::move(presences_)] {
            if (fd->fd >= 0) loop->unwatch(fd->fd);
            for (auto& [name, p] : presences) p.connection->closeOnLoop();
        });
    }

    const PeerID& myPeerID() const override { return me_; }
    const std::string& serviceType() const override { return serviceType_; }
    void setDelegate(std::weak_ptr<NearbyServiceBrowserDelegate> d) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(d);
    }
    void startBrowsingForPeers() override {
        loop_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->startOnLoop();
        });
    }
    void stopBrowsingForPeers() override {
        loop_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->stopOnLoop();
        });
    }
    void invitePeer(const PeerID& peer, std::shared_ptr<Session> session, std::optional<Foundation::Data> context,
                    std::chrono::milliseconds timeout) override {
        if (!session) return;
        loop_->post([weak = weak_from_this(), peer, session, context = std::move(context), timeout] {
            if (auto self = weak.lock()) self->inviteOnLoop(peer, session, context, timeout);
        });
    }

private:
    struct Presence {
        std::shared_ptr<Connection> connection;
        std::optional<PeerID> peer;
    };

    std::shared_ptr<NearbyServiceBrowserDelegate> delegate() {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }

    void startOnLoop() {
        if (inotifyFd_ >= 0) return;
        auto fail = [&](PeerConnectivityError e) {
            if (auto d = delegate()) d->browserDidNotStartBrowsingForPeers(*this, e);
        };
        if (!isValidServiceType(serviceType_)) return fail({Code::invalidParameter, "invalid service type \"" + serviceType_ + "\""});
        if (auto ok = UnixSocketNetwork::prepareRendezvousDirectory(dir_); !ok) return fail(ok.error());
        inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd_ < 0) return fail(systemError(Code::unavailable, "inotify_init1"));
        // Watch before listing, so that nothing that appears in between is missed.
        if (::inotify_add_watch(inotifyFd_, dir_.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
            auto e = systemError(Code::unavailable, "inotify_add_watch " + dir_);
            ::close(inotifyFd_);
            inotifyFd_ = -1;
            return fail(e);
        }
        loop_->watch(inotifyFd_, POLLIN, [weak = weak_from_this()](short) {
            if (auto self = weak.lock()) self->onDirectoryEvents();
        });
        scan();
    }

    void stopOnLoop() {
        if (inotifyFd_ >= 0) {
            loop_->unwatch(inotifyFd_);
            ::close(inotifyFd_);
            inotifyFd_ = -1;
        }
        for (auto& [name, p] : presences_) p.connection->close();
        presences_.clear();
    }

    void scan() {
        if (auto* d = ::opendir(dir_.c_str())) {
            std::vector<std::string> names;
            while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
            ::closedir(d);
            for (const auto& n : names) probe(n);
        }
    }

    void onDirectoryEvents() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const auto n = ::read(inotifyFd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(p);
                if (ev->len > 0) probe(ev->name);
                if (ev->mask & IN_Q_OVERFLOW) scan();
                p += sizeof(inotify_event) + ev->len;
            }
        }
    }

    // "<service type>.<IDENTITY>", not our own.
    void probe(const std::string& name) {
        if (inotifyFd_ < 0) return;
        const std::string prefix = serviceType_ + ".";
        if (name.size() != prefix.size() + 36 || name.compare(0, prefix.size(), prefix) != 0) return;
        const auto identity = name.substr(prefix.size());
        if (canonicalIdentity(identity) != identity || identity == me_.identity()) return;
        if (presences_.count(name)) return;
        const auto path = dir_ + "/" + name;
        auto fd = connectTo(path);
        if (!fd) return;  // a stale socket, or not ours
        auto conn = std::make_shared<Connection>(loop_, *fd);
        presences_[name] = Presence{conn, std::nullopt};
        std::weak_ptr<UnixBrowser> weak = weak_from_this();
        conn->begin(
            [weak, name, identity, path, conn = std::weak_ptr<Connection>(conn)](std::uint8_t kind, Foundation::Data payload) {
                auto self = weak.lock();
                if (!self) return;
                auto it = self->presences_.find(name);
                if (it == self->presences_.end() || it->second.peer) return;
                auto announced = kind == kAdvertise ? decodeControl<AnnouncedPeer>(payload) : std::nullopt;
                if (!announced || announced->identity != identity) {
                    it->second.connection->close();
                    self->presences_.erase(it);
                    return;
                }
                PeerID peer(announced->displayName, announced->identity);
                it->second.peer = peer;
                self->known_[identity] = path;
                if (auto d = self->delegate()) d->browserFoundPeer(*self, peer, announced->discoveryInfo);
            },
            [weak, name] {
                auto self = weak.lock();
                if (!self) return;
                auto it = self->presences_.find(name);
                if (it == self->presences_.end()) return;
                auto peer = it->second.peer;
                self->presences_.erase(it);
                if (peer) {
                    if (auto d = self->delegate()) d->browserLostPeer(*self, *peer);
                }
            });
        conn->sendOnLoop(kBrowse, {});
    }

    void inviteOnLoop(const PeerID& peer, const std::shared_ptr<Session>& session, const std::optional<Foundation::Data>& context,
                      std::chrono::milliseconds timeout) {
        detail::SessionTransport::invitationPending(*session, peer);
        std::weak_ptr<Session> weakSession = session;
        auto failed = [weakSession, peer] {
            if (auto s = weakSession.lock()) detail::SessionTransport::invitationFailed(*s, peer);
        };
        auto it = known_.find(peer.identity());
        if (it == known_.end()) return failed();
        auto fd = connectTo(it->second);
        if (!fd) return failed();
        auto conn = std::make_shared<Connection>(loop_, *fd);
        struct Pending {
            bool settled = false;
            std::uint64_t timer = 0;
        };
        auto pending = std::make_shared<Pending>();
        auto loop = loop_;
        pending->timer = loop_->addTimer(timeout, [pending, conn, failed] {
            if (pending->settled) return;
            pending->settled = true;
            conn->closeOnLoop();
            failed();
        });
        conn->begin(
            [pending, loop, weakConn = std::weak_ptr<Connection>(conn), weakSession, peer, failed](std::uint8_t kind, Foundation::Data) {
                if (pending->settled) return;
                pending->settled = true;
                loop->cancelTimer(pending->timer);
                auto c = weakConn.lock();
                auto s = weakSession.lock();
                if (kind != kAccept || !c || !s) {
                    if (c) c->closeOnLoop();
                    return failed();
                }
                joinSession(c, s, peer);
            },
            [pending, loop, failed] {
                if (pending->settled) return;
                pending->settled = true;
                loop->cancelTimer(pending->timer);
                failed();
            });
        conn->sendOnLoop(kInvite, encodeControl(InvitePayload{me_.identity(), me_.displayName(), context}));
    }

    std::shared_ptr<Loop> loop_;
    std::string dir_;
    PeerID me_;
    std::string serviceType_;
    std::mutex mutex_;
    std::weak_ptr<NearbyServiceBrowserDelegate> delegate_;
    // Loop thread only.
    int inotifyFd_ = -1;
    std::map<std::string, Presence> presences_;
    std::map<std::string, std::string> known_;  // identity -> socket path
};

// ---- advertiser ----

class UnixAdvertiser : public NearbyServiceAdvertiser, public std::enable_shared_from_this<UnixAdvertiser> {
public:
    UnixAdvertiser(std::shared_ptr<Loop> loop, std::string dir, PeerID me, DiscoveryInfo info, std::string serviceType)
        : loop_(std::move(loop)), dir_(std::move(dir)), me_(std::move(me)), info_(std::move(info)),
          serviceType_(std::move(serviceType)) {}
    ~UnixAdvertiser() override {
        if (listenFd_ >= 0) ::unlink(path_.c_str());
        loop_->post([loop = loop_, fd = std::make_shared<OwnedFd>(listenFd_), presences = std::move(presences_)] {
            if (fd->fd >= 0) loop->unwatch(fd->fd);
            for (auto& c : presences) c->closeOnLoop();
        });
    }

    const PeerID& myPeerID() const override { return me_; }
    const std::string& serviceType() const override { return serviceType_; }
    void setDelegate(std::weak_ptr<NearbyServiceAdvertiserDelegate> d) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(d);
    }
    void startAdvertisingPeer() override {
        loop_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->startOnLoop();
        });
    }
    void stopAdvertisingPeer() override {
        loop_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->stopOnLoop();
        });
    }

private:
    std::shared_ptr<NearbyServiceAdvertiserDelegate> delegate() {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }

    void startOnLoop() {
        if (listenFd_ >= 0) return;
        auto fail = [&](PeerConnectivityError e) {
            if (listenFd_ >= 0) {
                ::close(listenFd_);
                listenFd_ = -1;
            }
            if (auto d = delegate()) d->advertiserDidNotStartAdvertisingPeer(*this, e);
        };
        if (!isValidServiceType(serviceType_)) return fail({Code::invalidParameter, "invalid service type \"" + serviceType_ + "\""});
        if (auto ok = UnixSocketNetwork::prepareRendezvousDirectory(dir_); !ok) return fail(ok.error());
        const auto path = dir_ + "/" + serviceType_ + "." + me_.identity();
        const auto staging = path + ".new";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (staging.size() >= sizeof addr.sun_path) return fail({Code::invalidParameter, "rendezvous directory path too long"});
        std::memcpy(addr.sun_path, staging.c_str(), staging.size() + 1);
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0) return fail(systemError(Code::unavailable, "socket"));
        ::unlink(staging.c_str());
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(systemError(Code::unavailable, "bind " + staging));
        ::chmod(staging.c_str(), 0600);
        if (::listen(listenFd_, 16) != 0) {
            ::unlink(staging.c_str());
            return fail(systemError(Code::unavailable, "listen"));
        }
        // Appear under the final name only once connections are taken.
        if (::rename(staging.c_str(), path.c_str()) != 0) {
            ::unlink(staging.c_str());
            return fail(systemError(Code::unavailable, "rename"));
        }
        path_ = path;
        loop_->watch(listenFd_, POLLIN, [weak = weak_from_this()](short) {
            if (auto self = weak.lock()) self->acceptAll();
        });
    }

    void stopOnLoop() {
        if (listenFd_ >= 0) {
            loop_->unwatch(listenFd_);
            ::close(listenFd_);
            listenFd_ = -1;
            ::unlink(path_.c_str());
        }
        for (auto& c : presences_) c->close();
        presences_.clear();
    }

    void acceptAll() {
        for (;;) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            if (!peerIsSameUser(fd)) {
                ::close(fd);
                continue;
            }
            auto conn = std::make_shared<Connection>(loop_, fd);
            std::weak_ptr<UnixAdvertiser> weak = weak_from_this();
            std::weak_ptr<Connection> weakConn = conn;
            conn->begin(
                [weak, weakConn](std::uint8_t kind, Foundation::Data payload) {
                    auto self = weak.lock();
                    auto c = weakConn.lock();
                    if (self && c) self->firstFrame(c, kind, payload);
                },
                [weak, weakConn] {
                    auto self = weak.lock();
                    if (auto c = weakConn.lock(); self && c) self->presences_.erase(c);
                });
        }
    }

    void firstFrame(const std::shared_ptr<Connection>& conn, std::uint8_t kind, const Foundation::Data& payload) {
        if (kind == kBrowse && listenFd_ >= 0) {
            presences_.insert(conn);
            conn->setHandlers([](std::uint8_t, Foundation::Data) {},
                              [weak = weak_from_this(), weakConn = std::weak_ptr<Connection>(conn)] {
                                  auto self = weak.lock();
                                  if (auto c = weakConn.lock(); self && c) self->presences_.erase(c);
                              });
            conn->sendOnLoop(kAdvertise, encodeControl(AnnouncedPeer{me_.identity(), me_.displayName(), info_}));
            return;
        }
        auto invite = kind == kInvite ? decodeControl<InvitePayload>(payload) : std::nullopt;
        if (!invite) return conn->closeOnLoop();
        PeerID inviter(invite->displayName, invite->identity);
        conn->setHandlers([](std::uint8_t, Foundation::Data) {}, [] {});
        auto answered = std::make_shared<std::atomic<bool>>(false);
        InvitationHandler handler = [loop = loop_, conn, inviter, answered](bool accept, std::shared_ptr<Session> session) {
            if (answered->exchange(true)) return;
            loop->post([conn, inviter, accept, session] {
                if (conn->isClosed()) return;  // the inviter gave up
                if (!accept || !session) {
                    conn->sendOnLoop(kDecline, {});
                    conn->closeOnLoop();
                    return;
                }
                conn->sendOnLoop(kAccept, {});
                joinSession(conn, session, inviter);
            });
        };
        auto d = delegate();
        if (!d) return handler(false, nullptr);
        d->advertiserDidReceiveInvitationFromPeer(*this, inviter, invite->context, std::move(handler));
    }

    std::shared_ptr<Loop> loop_;
    std::string dir_;
    PeerID me_;
    DiscoveryInfo info_;
    std::string serviceType_;
    std::mutex mutex_;
    std::weak_ptr<NearbyServiceAdvertiserDelegate> delegate_;
    // Loop thread only.
    int listenFd_ = -1;
    std::string path_;
    std::set<std::shared_ptr<Connection>> presences_;
};

} // namespace

std::string UnixSocketNetwork::defaultRendezvousDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/sonavel-peer-connectivity";
    return "/tmp/sonavel-peer-connectivity-" + std::to_string(::geteuid());
}

std::expected<void, PeerConnectivityError> UnixSocketNetwork::prepareRendezvousDirectory(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::unexpected(PeerConnectivityError{Code::invalidParameter, "rendezvous directory must be absolute"});
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(systemError(Code::unavailable, "mkdir " + path));
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(systemError(Code::unavailable, "lstat " + path));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(PeerConnectivityError{Code::unavailable, path + " is not a directory"});
    if (st.st_uid != ::geteuid()) return std::unexpected(PeerConnectivityError{Code::unavailable, path + " belongs to another user"});
    if ((st.st_mode & 077) != 0) return std::unexpected(PeerConnectivityError{Code::unavailable, path + " is open to other users"});
    return {};
}

UnixSocketNetwork::UnixSocketNetwork(std::string rendezvousDirectory)
    : directory_(std::move(rendezvousDirectory)), loop_(std::make_shared<Loop>()) {
    loop_->start();
}

UnixSocketNetwork::~UnixSocketNetwork() { loop_->shutdown(); }

Executor UnixSocketNetwork::callbackQueue() {
    return [weak = std::weak_ptr<Loop>(loop_)](std::function<void()> work) {
        if (auto l = weak.lock()) l->post(std::move(work));
    };
}

std::shared_ptr<Session> UnixSocketNetwork::makeSession(const PeerID& me) {
    return std::make_shared<Session>(me, callbackQueue());
}

std::shared_ptr<NearbyServiceBrowser> UnixSocketNetwork::makeBrowser(const PeerID& me, const std::string& serviceType) {
    return std::make_shared<UnixBrowser>(loop_, directory_, me, serviceType);
}

std::shared_ptr<NearbyServiceAdvertiser> UnixSocketNetwork::makeAdvertiser(const PeerID& me, DiscoveryInfo info,
                                                                          const std::string& serviceType) {
    return std::make_shared<UnixAdvertiser>(loop_, directory_, me, std::move(info), serviceType);
}

} // namespace PeerConnectivity
