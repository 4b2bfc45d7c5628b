/*
 * Plays the USB multiplexing daemon on a Unix socket for tests. An acceptor coroutine starts a
 * serve coroutine for each connection, which reads 16-byte little-endian headers and property-list
 * payloads and records every request. Each request is answered through a per-client outbox drained
 * by a single writer coroutine. A Connect that succeeds turns its socket into a Tunnel with two
 * pump coroutines copying bytes to and from a TCP connection. Public calls either post work to the
 * strand and wait for it through onLoop, or change the settings under the mutex. The condition
 * variable wakes waitFor after each event.
 */
#include "FakeUSBMuxd/Daemon.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "Foundation/EventLoopGroup.hpp"

namespace FakeUSBMuxd {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using tcp = asio::ip::tcp;
using Foundation::Data;
using Foundation::PropertyList;
// as_tuple makes each awaited operation return its error code as a value instead of throwing it.
constexpr auto awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// A packet's declared length includes its header, and a client announcing more than 1 MiB is
// dropped.
constexpr std::uint32_t maxPacket = 1024 * 1024;

// For example, the bytes 10 00 00 00 read as 16.
std::uint32_t readLE32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// A reply packet: header (version 1, type 8, the request's tag) and an XML payload, as the
// real daemon writes them.
Data packet(const PropertyList& root, std::uint32_t tag) {
    // If encoding fails, the payload is empty and the packet is a bare 16-byte header.
    const std::string xml = Foundation::encodeXMLPropertyList(root).value_or(std::string());
    Data out;
    // The length counts the 16-byte header plus the XML, so a 200-byte payload gives 216. Replies
    // always carry version 1 and type 8.
    const std::uint32_t fields[4] = {static_cast<std::uint32_t>(16 + xml.size()), 1, 8, tag};
    for (std::uint32_t v : fields)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    out.append(xml);
    return out;
}

Data result(std::uint32_t number, std::uint32_t tag) {
    return packet(PropertyList::Dictionary{{"MessageType", "Result"}, {"Number", static_cast<std::int64_t>(number)}},
                  tag);
}

// Gives nothing when the key is missing, not an integer, or outside 0 to 4294967295, so a negative
// DeviceID counts as no id.
std::optional<std::uint32_t> uint32Member(const PropertyList& root, std::string_view key) {
    const auto* v = root[key];
    if (!v || !v->integer() || *v->integer() < 0 || *v->integer() > 0xFFFFFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(*v->integer());
}

} // namespace

// Device 7 gets the serial number "00008030-FAKE7".
PropertyList::Dictionary defaultProperties(std::uint32_t deviceId) {
    return {{"ConnectionSpeed", 480000000},
            {"ConnectionType", "USB"},
            {"DeviceID", static_cast<std::int64_t>(deviceId)},
            {"LocationID", 0},
            {"ProductID", 4776},
            {"SerialNumber", "00008030-FAKE" + std::to_string(deviceId)}};
}

// `outbox` keeps this client's pending messages in order. `writing` is true while a writer
// coroutine is draining it, and `listening` is set after a Listen request.
struct Client {
    explicit Client(const asio::any_io_executor& strand) : socket(strand) {}
    local::socket socket;
    std::deque<Data> outbox;
    bool writing = false;
    bool listening = false;
};

// It owns both ends once a Connect has succeeded; the client socket is moved in from its Client.
struct Tunnel {
    Tunnel(local::socket u, tcp::socket t) : client(std::move(u)), phone(std::move(t)) {}
    local::socket client;
    tcp::socket phone;
    // Errors are ignored so that either pump, or shutdown, can close the tunnel more than once.
    void close() {
        boost::system::error_code ignored;
        client.close(ignored);
        phone.close(ignored);
    }
};

// Everything runs on one strand of a network loop group. The coroutines hold the Impl, so it
// lives until the last of them has ended, also after the daemon was shut down.
struct Daemon::Impl : std::enable_shared_from_this<Daemon::Impl> {
    // The strand is made from the group, so all the coroutines below run one at a time.
    explicit Impl(std::shared_ptr<Foundation::EventLoopGroup> loops)
        : group(std::move(loops)), io(group->makeStrand()) {}

    std::shared_ptr<Foundation::EventLoopGroup> group;
    // Every coroutine and every onLoop task runs on this executor, so the fields marked "loop
    // thread only" need no lock.
    asio::any_io_executor io; // the daemon's strand
    local::acceptor acceptor{io};
    std::string path;
    // Set once shutdown has begun; connect checks it after its TCP connect returns.
    bool stopped = false; // strand only

    mutable std::mutex mutex;
    // Notified after each change that waitFor may be waiting for.
    mutable std::condition_variable changed;
    // Guarded by mutex (written on the loop thread, read anywhere).
    std::vector<std::pair<std::uint32_t, PropertyList::Dictionary>> devices;
    // Device id to the TCP address that a Connect for it reaches; set by route().
    std::map<std::uint32_t, tcp::endpoint> routes;
    // When set, a Connect for the device gets this Result number, checked before listing or
    // routing.
    std::map<std::uint32_t, std::uint32_t> forcedResults;
    Data connectSuffix;
    // 0 means whole messages; it is read once per message by writer.
    std::size_t chunkSize = 0;
    std::vector<ReceivedRequest> received;
    std::size_t accepted = 0;
    std::size_t tunnelsOpened = 0;
    // Loop thread only.
    std::vector<std::shared_ptr<Client>> clients;
    // Weak pointers, so this list does not keep closed tunnels alive; shutdown closes the ones
    // still held by their pumps.
    std::vector<std::weak_ptr<Tunnel>> tunnels;

    // Runs f on the strand and blocks until it has finished, which is why f may capture locals by
    // reference. Calling it from the strand itself would wait forever, because the posted task
    // could never run.
    template <class F>
    void onLoop(F&& f) {
        std::promise<void> done;
        asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Taking and dropping the mutex before notifying means a waitFor that holds the lock has
    // either begun waiting or has not checked yet, so the wake-up is not lost.
    void notify() {
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    }

    void closeClient(const std::shared_ptr<Client>& c) {
        boost::system::error_code ignored;
        c->socket.close(ignored);
        // Only the list lets go of the client here; the coroutines still holding it end when their
        // reads or writes fail on the closed socket.
        std::erase(clients, c);
        notify();
    }

    // Messages for a closed socket are dropped. A writer is started only when none is running, so
    // messages never interleave.
    void enqueue(const std::shared_ptr<Client>& c, Data bytes) {
        if (!c->socket.is_open()) return;
        c->outbox.push_back(std::move(bytes));
        if (!c->writing) {
            c->writing = true;
            asio::co_spawn(io, writer(shared_from_this(), c), asio::detached);
        }
    }

    void broadcast(const Data& bytes) {
        for (const auto& c : std::vector(clients))
            if (c->listening) enqueue(c, bytes);
    }

    // Waits until the client has read everything written so far (the socket's send queue is
    // empty), so that the next write reaches it as a read of its own.
    asio::awaitable<void> drained(std::shared_ptr<Client> c) {
        // The send queue is polled every millisecond; a closed socket or a failed ioctl counts as
        // drained.
        asio::steady_timer timer(io);
        for (;;) {
            int queued = 0;
            if (!c->socket.is_open() || ::ioctl(c->socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued == 0)
                co_return;
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(awaitable);
        }
    }

    asio::awaitable<void> writer([[maybe_unused]] std::shared_ptr<Impl> self, std::shared_ptr<Client> c) {
        while (!c->outbox.empty()) {
            Data bytes = std::move(c->outbox.front());
            c->outbox.pop_front();
            std::size_t chunk;
            {
                std::lock_guard lock(mutex);
                // The chunk size is read per message, so setChunkSize affects the next message
                // taken from the outbox.
                chunk = chunkSize;
            }
            // With a chunk size of 16, a 50-byte packet goes out as writes of 16, 16, 16 and 2
            // bytes, each waited on until the client has read it.
            const std::size_t step = chunk == 0 ? bytes.size() : chunk;
            for (std::size_t offset = 0; offset < bytes.size(); offset += step) {
                const std::size_t n = std::min(step, bytes.size() - offset);
                auto [error, written] =
                    co_await asio::async_write(c->socket, asio::buffer(bytes.data() + offset, n), awaitable);
                (void)written;
                // On a write error the rest of the outbox is dropped and the client is closed;
                // writing is cleared first so no later enqueue waits for it.
                if (error) {
                    c->writing = false;
                    c->outbox.clear();
                    closeClient(c);
                    co_return;
                }
                if (chunk != 0) co_await drained(c);
            }
        }
        // Reached once the outbox is empty; a later enqueue starts a new writer.
        c->writing = false;
    }

    // Attached events carry tag 0 because they answer no request.
    Data attachedPacket(std::uint32_t id, const PropertyList::Dictionary& properties) {
        return packet(PropertyList::Dictionary{{"MessageType", "Attached"},
                                               {"DeviceID", static_cast<std::int64_t>(id)},
                                               {"Properties", properties}},
                      0);
    }

    // The loop ends when shutdown closes the acceptor and async_accept fails.
    asio::awaitable<void> accept([[maybe_unused]] std::shared_ptr<Impl> self) {
        for (;;) {
            auto c = std::make_shared<Client>(io);
            auto [error] = co_await acceptor.async_accept(c->socket, awaitable);
            if (error) co_return;
            clients.push_back(c);
            {
                std::lock_guard lock(mutex);
                ++accepted;
            }
            changed.notify_all();
            asio::co_spawn(io, serve(shared_from_this(), c), asio::detached);
        }
    }

    // Requests on one connection are handled one after another; a Connect is awaited before the
    // next header is read.
    asio::awaitable<void> serve([[maybe_unused]] std::shared_ptr<Impl> self, std::shared_ptr<Client> c) {
        for (;;) {
            std::array<std::uint8_t, 16> header;
            auto [error, n] = co_await asio::async_read(c->socket, asio::buffer(header), awaitable);
            if (error) break;
            const std::uint32_t length = readLE32(header.data());
            // A length under 16 cannot hold its own header, and one over maxPacket is refused;
            // either way the connection is closed.
            if (length < 16 || length > maxPacket) break;
            Data payload(length - 16);
            auto [payloadError, m] = co_await asio::async_read(c->socket, asio::buffer(payload), awaitable);
            (void)n;
            (void)m;
            if (payloadError) break;
            ReceivedRequest request{readLE32(header.data() + 4), readLE32(header.data() + 8),
                                    readLE32(header.data() + 12), std::nullopt};
            // A payload that does not parse is still recorded, with no root. Its message type is
            // then empty, and it gets Result 1.
            if (auto root = Foundation::decodePropertyList(payload.span())) request.root = std::move(*root);
            {
                std::lock_guard lock(mutex);
                received.push_back(request);
            }
            changed.notify_all();
            const std::uint32_t tag = request.tag;
            const PropertyList* type = request.root ? (*request.root)["MessageType"] : nullptr;
            const std::string messageType = type && type->string() ? *type->string() : std::string();
            // Result 0 and an Attached for each listed phone are sent as one buffer, so one write
            // carries them all.
            if (messageType == "Listen") {
                c->listening = true;
                Data reply = result(0, tag);
                {
                    std::lock_guard lock(mutex);
                    for (const auto& [id, properties] : devices) reply.append(attachedPacket(id, properties).span());
                }
                enqueue(c, std::move(reply));
                notify();
            } else if (messageType == "ListDevices") {
                PropertyList::Array list;
                {
                    std::lock_guard lock(mutex);
                    for (const auto& [id, properties] : devices)
                        list.push_back(PropertyList::Dictionary{{"DeviceID", static_cast<std::int64_t>(id)},
                                                                {"MessageProperties", PropertyList::Dictionary{}},
                                                                {"Properties", properties}});
                }
                enqueue(c, packet(PropertyList::Dictionary{{"DeviceList", std::move(list)}}, tag));
            } else if (messageType == "Connect") {
                // When the Connect becomes a tunnel, its socket has moved into the Tunnel, so
                // serve ends without calling closeClient.
                if (co_await connect(c, *request.root, tag)) co_return;
            } else {
                enqueue(c, result(1, tag));
            }
        }
        closeClient(c);
    }

    // Answers a Connect; true when the connection became a tunnel.
    asio::awaitable<bool> connect(std::shared_ptr<Client> c, const PropertyList& root, std::uint32_t tag) {
        const auto id = uint32Member(root, "DeviceID");
        std::optional<std::uint32_t> answer;
        std::optional<tcp::endpoint> target;
        Data suffix;
        {
            std::lock_guard lock(mutex);
            const bool listed = id && std::ranges::any_of(devices, [&](const auto& d) { return d.first == *id; });
            // The checks go in order: a forced result first, then an unlisted device or a missing
            // PortNumber gives 2, then no route gives 3. For example, listed device 5 with a
            // PortNumber but no route gets 3.
            if (id && forcedResults.contains(*id))
                answer = forcedResults[*id];
            else if (!listed || !uint32Member(root, "PortNumber"))
                answer = 2;
            else if (!routes.contains(*id))
                answer = 3;
            else
                target = routes[*id];
            // The suffix is copied under the lock, so a later setConnectReplySuffix cannot change
            // it mid-reply.
            suffix = connectSuffix;
        }
        tcp::socket phone(io);
        if (target) {
            auto [error] = co_await phone.async_connect(*target, awaitable);
            // A refused or failed TCP connect is reported to the client as 3.
            if (error) answer = 3;
        }
        // If shutdown ran while the connect was pending, no tunnel is opened and no reply is sent.
        if (stopped) co_return false; // shut down while connecting: no tunnel
        if (answer) {
            enqueue(c, result(*answer, tag));
            co_return false;
        }
        Data reply = result(0, tag);
        reply.append(suffix.span());
        // The success reply is written directly instead of through the outbox, so it and the
        // suffix are complete before the socket is handed to the tunnel.
        auto [error, written] = co_await asio::async_write(c->socket, asio::buffer(reply), awaitable);
        (void)written;
        if (error) co_return false;
        // Once the Connect becomes a tunnel the connection leaves the client list, so broadcasts
        // and closeListenConnections no longer reach it.
        std::erase(clients, c);
        auto tunnel = std::make_shared<Tunnel>(std::move(c->socket), std::move(phone));
        tunnels.push_back(tunnel);
        {
            std::lock_guard lock(mutex);
            ++tunnelsOpened;
        }
        changed.notify_all();
        // Each pump holds the tunnel, which lives until both directions have ended.
        asio::co_spawn(io, pump(shared_from_this(), tunnel, tunnel->client, tunnel->phone), asio::detached);
        asio::co_spawn(io, pump(shared_from_this(), tunnel, tunnel->phone, tunnel->client), asio::detached);
        co_return true;
    }

    // Copies one direction; at the end of input it half-closes the other side.
    template <class From, class To>
    asio::awaitable<void> pump([[maybe_unused]] std::shared_ptr<Impl> self, std::shared_ptr<Tunnel> tunnel, From& from,
                               To& to) {
        // Each round forwards at most 16 KiB.
        std::array<std::uint8_t, 16384> buffer;
        for (;;) {
            auto [error, n] = co_await from.async_read_some(asio::buffer(buffer), awaitable);
            // Bytes that came with an error are forwarded before the error is handled, so data
            // read just before end of input is not lost.
            if (n > 0) {
                auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), awaitable);
                (void)written;
                if (writeError) {
                    tunnel->close();
                    co_return;
                }
            }
            if (error) {
                boost::system::error_code ignored;
                // At end of input only the sending side of the other socket is shut, so the
                // reverse direction keeps flowing. Any other error closes both ends.
                if (error == asio::error::eof)
                    to.shutdown(asio::socket_base::shutdown_send, ignored);
                else
                    tunnel->close();
                co_return;
            }
        }
    }

    // Closes every socket; the coroutines then end on their own.
    void shutdown() {
        // Runs on the strand so it never overlaps a coroutine. The socket file is removed after
        // that.
        onLoop([this] {
            // Set first, so a Connect whose TCP connect completes after this point opens no
            // tunnel.
            stopped = true;
            boost::system::error_code ignored;
            acceptor.close(ignored);
            for (const auto& c : std::vector(clients)) c->socket.close(ignored);
            clients.clear();
            for (const auto& weak : tunnels)
                if (auto t = weak.lock()) t->close();
        });
        ::unlink(path.c_str());
    }
};

Daemon::Daemon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The Impl itself outlives the Daemon while coroutines still hold it.
Daemon::~Daemon() { impl_->shutdown(); }

std::expected<std::unique_ptr<Daemon>, std::string> Daemon::start(const std::string& socketPath,
                                                                  std::shared_ptr<Foundation::EventLoopGroup> group) {
    // sun_path must also hold the terminating NUL, so a path as long as the field is refused.
    if (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un::sun_path))
        return std::unexpected("socket path empty or too long: " + socketPath);
    struct stat st {};
    // lstat does not follow a symbolic link, and only an existing socket file is removed; anything
    // else makes start fail.
    if (::lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return std::unexpected("not a socket, left alone: " + socketPath);
        ::unlink(socketPath.c_str());
    }
    // With no group given, the shared loop group is used.
    auto impl = std::make_shared<Impl>(group ? std::move(group) : Foundation::EventLoopGroup::shared());
    impl->path = socketPath;
    boost::system::error_code error;
    impl->acceptor.open(local(), error);
    if (!error) impl->acceptor.bind(local::endpoint(socketPath), error);
    if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected("cannot listen on " + socketPath + ": " + error.message());
    // The acceptor coroutine holds the Impl, which keeps it alive until accepting ends.
    asio::co_spawn(impl->io, impl->accept(impl), asio::detached);
    return std::unique_ptr<Daemon>(new Daemon(std::move(impl)));
}

const std::string& Daemon::socketPath() const { return impl_->path; }

// An already-listed device gets its properties replaced and is announced again.
void Daemon::attach(std::uint32_t deviceId, std::optional<PropertyList::Dictionary> properties) {
    impl_->onLoop([&] {
        const auto props = properties ? *properties : defaultProperties(deviceId);
        {
            std::lock_guard lock(impl_->mutex);
            auto it = std::ranges::find_if(impl_->devices, [&](const auto& d) { return d.first == deviceId; });
            if (it == impl_->devices.end())
                impl_->devices.emplace_back(deviceId, props);
            else
                it->second = props;
        }
        impl_->broadcast(impl_->attachedPacket(deviceId, props));
    });
}

// Every device always gets default properties, and all the Attached packets are broadcast as one
// buffer.
void Daemon::attachAll(const std::vector<std::uint32_t>& deviceIds) {
    impl_->onLoop([&] {
        Data bytes;
        {
            std::lock_guard lock(impl_->mutex);
            for (std::uint32_t id : deviceIds) {
                auto it = std::ranges::find_if(impl_->devices, [&](const auto& d) { return d.first == id; });
                if (it == impl_->devices.end())
                    impl_->devices.emplace_back(id, defaultProperties(id));
                else
                    it->second = defaultProperties(id);
                bytes.append(impl_->attachedPacket(id, defaultProperties(id)).span());
            }
        }
        impl_->broadcast(bytes);
    });
}

// Detached is broadcast even for a device that was not listed.
void Daemon::detach(std::uint32_t deviceId) {
    impl_->onLoop([&] {
        {
            std::lock_guard lock(impl_->mutex);
            std::erase_if(impl_->devices, [&](const auto& d) { return d.first == deviceId; });
        }
        impl_->broadcast(packet(
            PropertyList::Dictionary{{"MessageType", "Detached"}, {"DeviceID", static_cast<std::int64_t>(deviceId)}},
            0));
    });
}

// Only literal addresses are accepted, with no name lookup. The route is stored under the lock
// without going through the loop, and applies from the next Connect on.
bool Daemon::route(std::uint32_t deviceId, const std::string& host, std::uint16_t port) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (error) return false;
    std::lock_guard lock(impl_->mutex);
    impl_->routes[deviceId] = tcp::endpoint(address, port);
    return true;
}

// A forced result overrides routing and listing; there is no call here that clears it.
void Daemon::setConnectResult(std::uint32_t deviceId, std::uint32_t number) {
    std::lock_guard lock(impl_->mutex);
    impl_->forcedResults[deviceId] = number;
}

void Daemon::setConnectReplySuffix(Data bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->connectSuffix = std::move(bytes);
}

void Daemon::setChunkSize(std::size_t bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->chunkSize = bytes;
}

// The bytes reach only connections that have sent Listen.
void Daemon::sendRaw(Data bytes) {
    impl_->onLoop([&] { impl_->broadcast(bytes); });
}

// Connections that have become tunnels have left the list and are not touched.
void Daemon::closeListenConnections() {
    impl_->onLoop([&] {
        for (const auto& c : std::vector(impl_->clients))
            if (c->listening) impl_->closeClient(c);
    });
}

// Returns a copy, taken under the lock.
std::vector<ReceivedRequest> Daemon::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::size_t Daemon::listenConnectionCount() const {
    std::size_t count = 0;
    // onLoop is not const, hence the cast; the count is taken on the strand because `clients` is
    // loop-only.
    const_cast<Impl&>(*impl_).onLoop([&] {
        for (const auto& c : impl_->clients) count += c->listening && c->socket.is_open();
    });
    return count;
}

std::size_t Daemon::acceptedConnectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

std::size_t Daemon::tunnelCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tunnelsOpened;
}

// Returns true as soon as `condition` holds; after the deadline it returns the result of one last
// check.
bool Daemon::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition may call back into the daemon, so it is checked without the lock, and
        // the wait is bounded in case an event slipped in between.
        if (condition()) return true;
        std::unique_lock lock(impl_->mutex);
        // Each wait lasts at most 50 ms, so a change that happened without a notification is still
        // seen soon after.
        if (impl_->changed.wait_until(
                lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return condition();
    }
}

} // namespace FakeUSBMuxd
