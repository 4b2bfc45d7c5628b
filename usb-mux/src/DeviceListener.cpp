#include "USBMux/DeviceListener.hpp"

#include <sys/un.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/SerialQueue.hpp"
#include "USBMuxLog.hpp"

// GCC 12 mistakes the deallocation of Asio coroutine frames for a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// The listener's console lines.
void console(SystemLog::Level level, const std::string& line) { USBMux::Log::deviceListener.log(level, line); }
} // namespace

namespace USBMux {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr auto awaitable = asio::as_tuple(asio::use_awaitable);

Foundation::NSError socketError(const boost::system::error_code& error) {
    return Foundation::NSError("NSPOSIXErrorDomain", error.value(), error.message());
}

void describe(std::ostream& out, const Foundation::PropertyList& value) {
    struct Visitor {
        std::ostream& out;
        void operator()(const std::string& s) const { out << '"' << s << '"'; }
        void operator()(std::int64_t v) const { out << v; }
        void operator()(double v) const { out << v; }
        void operator()(bool v) const { out << (v ? "true" : "false"); }
        void operator()(const Foundation::Data& d) const { out << d.size() << " bytes"; }
        void operator()(const Foundation::Date& d) const { out << d.timeIntervalSinceReferenceDate(); }
        void operator()(const Foundation::PropertyList::Array& a) const {
            out << '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out << ", ";
                describe(out, a[i]);
            }
            out << ']';
        }
        void operator()(const Foundation::PropertyList::Dictionary& d) const {
            if (d.empty()) {
                out << "[:]";
                return;
            }
            out << '[';
            for (std::size_t i = 0; i < d.size(); ++i) {
                if (i) out << ", ";
                out << '"' << d[i].first << "\": ";
                describe(out, d[i].second);
            }
            out << ']';
        }
    };
    std::visit(Visitor{out}, value.value);
}

// A text in quoted debug form: in double quotes, with quotes, backslashes and controls escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[12];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

} // namespace

struct ListenConnection {
    explicit ListenConnection(const asio::any_io_executor& strand) : socket(strand) {}

    local::socket socket;
    PacketDecoder decoder;
    // Strand only: true once Listen is written; starts that came meanwhile wait here.
    bool open = false;
    std::vector<DeviceListener::StartCompletion> waiting;

    std::mutex mutex;
    std::condition_variable closedCondition;
    bool closed = false;
    std::uint64_t nextCallback = 0;
    std::map<std::uint64_t, std::function<void()>> onClosed;

    void markClosed() {
        std::map<std::uint64_t, std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex);
            closed = true;
            callbacks = std::move(onClosed);
            onClosed.clear();
        }
        closedCondition.notify_all();
        for (auto& [id, f] : callbacks) f();
    }
    // Runs `f` once the connection has closed (at once when it has); the number it is kept
    // under, none when it ran at once.
    std::optional<std::uint64_t> whenClosed(std::function<void()> f) {
        {
            std::lock_guard lock(mutex);
            if (!closed) {
                const auto id = nextCallback++;
                onClosed.emplace(id, std::move(f));
                return id;
            }
        }
        f();
        return std::nullopt;
    }
    void forget(std::uint64_t id) {
        std::lock_guard lock(mutex);
        onClosed.erase(id);
    }
};

void ListenToken::waitUntilClosed() const {
    std::unique_lock lock(connection_->mutex);
    connection_->closedCondition.wait(lock, [&] { return connection_->closed; });
}

bool ListenToken::waitUntilClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(connection_->mutex);
    return connection_->closedCondition.wait_for(lock, timeout, [&] { return connection_->closed; });
}

bool ListenToken::isClosed() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->closed;
}

Foundation::Cancellable ListenToken::whenClosed(std::function<void()> f) const {
    auto id = connection_->whenClosed(std::move(f));
    if (!id) return {};
    // The handle may outlive the listener: it holds the connection's state, not the socket's loop.
    return Foundation::Cancellable([connection = connection_, id = *id] { connection->forget(id); });
}

std::size_t ListenToken::closeCallbackCount() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->onClosed.size();
}

// What queued work reaches the listener through. The listener's destructor clears it; a
// callback in progress holds the mutex, so the listener goes only once that callback is done
// (a callback that releases the listener itself holds it already: the mutex is recursive).
struct ListenerSlot {
    std::recursive_mutex mutex;
    DeviceListener* listener = nullptr;
};

// The connection's coroutines hold the Impl, so it lives until they have ended, also after the
// listener is gone. Its connection state lives on the strand: starts, stops and the connection's
// own reads and close are serialised there, and nothing waits for the strand.
struct DeviceListener::Impl : std::enable_shared_from_this<DeviceListener::Impl> {
    Impl(std::string socketPath, std::shared_ptr<Foundation::EventLoopGroup> loops)
        : path(std::move(socketPath)), group(std::move(loops)), strand(group->makeStrand()) {}

    std::string path;
    std::shared_ptr<Foundation::EventLoopGroup> group;
    // The Listen connection's serial executor: its connect, reads and close run here in turn.
    asio::any_io_executor strand;
    Foundation::SerialQueue queue{"co.quillstream.usb-handler"};
    std::shared_ptr<ListenerSlot> slot = std::make_shared<ListenerSlot>();

    std::shared_ptr<ListenConnection> connection; // strand only
    std::uint32_t tag = 0;                        // strand only
    std::recursive_mutex listMutex;

    void dispatch(USBMuxMessage message) {
        queue.async([slot = slot, message = std::move(message)] {
            std::lock_guard lock(slot->mutex);
            DeviceListener* listener = slot->listener;
            if (!listener) return;
            if (const auto* attached = std::get_if<AttachedMessage>(&message)) {
                listener->deviceAttached(attached->device);
            } else if (const auto* detached = std::get_if<DetachedMessage>(&message)) {
                listener->deviceDetached(detached->deviceId);
            } else if (const auto* list = std::get_if<DeviceListMessage>(&message)) {
                for (const auto& device : list->devices) listener->deviceAttached(device);
            }
            // A Result, 0 or not, changes nothing: a refused Listen simply reports no phones.
        });
    }

    asio::awaitable<void> readLoop(std::shared_ptr<ListenConnection> c) {
        std::array<std::uint8_t, 4096> buffer;
        for (;;) {
            auto [error, n] = co_await c->socket.async_read_some(asio::buffer(buffer), awaitable);
            if (n > 0) {
                c->decoder.feed(std::span<const std::uint8_t>(buffer.data(), n));
                if (!drain(*c)) break;
            }
            if (error) {
                if (error != asio::error::eof && error != asio::error::operation_aborted)
                    console(SystemLog::Level::error, "error: " + error.message());
                break;
            }
        }
        boost::system::error_code ignored;
        c->socket.close(ignored);
        c->markClosed();
    }

    // Hands every whole packet on; false when the stream can no longer be framed.
    bool drain(ListenConnection& c) {
        for (;;) {
            auto packet = c.decoder.next();
            if (!packet) {
                console(SystemLog::Level::error, "error: " + packet.error().message);
                return false;
            }
            if (!*packet) return true;
            if (!(*packet)->root) continue;
            auto message = parseMessage(*(*packet)->root);
            if (!message) {
                std::ostringstream text;
                text << "unhandled message: ";
                describe(text, *(*packet)->root);
                console(SystemLog::Level::notice, quoted(text.str()));
                continue;
            }
            dispatch(std::move(*message));
        }
    }

    // Strand only: tells every start waiting for `c` how its Listen went.
    static void settle(ListenConnection& c, const std::expected<void, Foundation::Error>& outcome,
                       const std::shared_ptr<ListenConnection>& token) {
        auto waiting = std::move(c.waiting);
        c.waiting.clear();
        for (auto& completion : waiting) {
            if (outcome)
                completion(ListenToken(token));
            else
                completion(std::unexpected(outcome.error()));
        }
    }

    asio::awaitable<void> connectAndListen([[maybe_unused]] std::shared_ptr<Impl> self,
                                           std::shared_ptr<ListenConnection> c) {
        const auto fail = [&](Foundation::Error error) {
            boost::system::error_code ignored;
            c->socket.close(ignored);
            c->markClosed();
            settle(*c, std::unexpected(std::move(error)), c);
        };
        auto [error] = co_await c->socket.async_connect(local::endpoint(path), awaitable);
        if (error) {
            fail(socketError(error));
            co_return;
        }
        console(SystemLog::Level::notice, "connected to " + path);
        auto request = encodeRequest(ListenRequest{}, tag);
        if (!request) {
            fail(request.error());
            co_return;
        }
        ++tag;
        auto [writeError, written] = co_await asio::async_write(c->socket, asio::buffer(*request), awaitable);
        (void)written;
        if (writeError) {
            fail(socketError(writeError));
            co_return;
        }
        c->open = true;
        settle(*c, {}, c);
        co_await readLoop(c);
    }

    // Strand only: the open (or opening) connection, or a new one.
    void start(StartCompletion completion) {
        if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
            completion(std::unexpected(socketError(make_error_code(boost::system::errc::filename_too_long))));
            return;
        }
        if (connection && !ListenToken(connection).isClosed()) {
            if (connection->open)
                completion(ListenToken(connection));
            else
                connection->waiting.push_back(std::move(completion)); // the Listen is on its way
            return;
        }
        connection = std::make_shared<ListenConnection>(strand);
        connection->waiting.push_back(std::move(completion));
        asio::co_spawn(strand, connectAndListen(shared_from_this(), connection), asio::detached);
    }

    // Strand only: closes the connection; `closed` runs once its read loop has let go of it.
    void stop(std::function<void()> closed) {
        if (!connection) {
            if (closed) closed();
            return;
        }
        boost::system::error_code ignored;
        connection->socket.close(ignored);                     // the pending read ends with it
        if (closed) connection->whenClosed(std::move(closed)); // kept until the close
    }
};

DeviceListener::DeviceListener(std::string socketPath, std::shared_ptr<Foundation::EventLoopGroup> group)
    : impl_(std::make_shared<Impl>(std::move(socketPath),
                                   group ? std::move(group) : Foundation::EventLoopGroup::shared())) {
    impl_->slot->listener = this;
}

DeviceListener::~DeviceListener() {
    // The close goes on without the listener: the daemon sees the connection gone shortly.
    asio::post(impl_->strand, [impl = impl_] { impl->stop({}); });
    // No queued work reaches the listener after this; one in progress finishes first.
    std::lock_guard lock(impl_->slot->mutex);
    impl_->slot->listener = nullptr;
}

void DeviceListener::startAsync(StartCompletion completion) {
    asio::post(impl_->strand,
               [impl = impl_, completion = std::move(completion)]() mutable { impl->start(std::move(completion)); });
}

void DeviceListener::stopAsync(std::function<void()> completion) {
    asio::post(impl_->strand,
               [impl = impl_, completion = std::move(completion)]() mutable { impl->stop(std::move(completion)); });
}

std::expected<ListenToken, Foundation::Error> DeviceListener::start() {
    // Waiting on a loop thread could wait for that very loop.
    if (impl_->group->isLoopThread())
        return std::unexpected(socketError(make_error_code(boost::system::errc::resource_deadlock_would_occur)));
    auto done = std::make_shared<std::promise<std::expected<ListenToken, Foundation::Error>>>();
    auto result = done->get_future();
    startAsync([done](std::expected<ListenToken, Foundation::Error> r) { done->set_value(std::move(r)); });
    if (result.wait_for(blockingBound) != std::future_status::ready)
        return std::unexpected(socketError(make_error_code(boost::system::errc::timed_out)));
    return result.get();
}

void DeviceListener::stop() {
    if (impl_->group->isLoopThread()) {
        stopAsync();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    stopAsync([done] { done->set_value(); });
    closed.wait_for(blockingBound);
}

void DeviceListener::deviceAttached(const Device& device) {
    {
        std::lock_guard lock(impl_->listMutex);
        auto devices = attachedDevices.value();
        auto it = std::ranges::find(devices, device.id, &Device::id);
        if (it == devices.end())
            devices.push_back(device);
        else
            *it = device;
        attachedDevices.set(std::move(devices));
    }
    onDeviceAttached(*this, device);
}

void DeviceListener::deviceDetached(std::uint32_t deviceId) {
    {
        std::lock_guard lock(impl_->listMutex);
        auto devices = attachedDevices.value();
        std::erase_if(devices, [&](const Device& d) { return d.id == deviceId; });
        attachedDevices.set(std::move(devices));
    }
    onDeviceDetatched(*this, deviceId);
}

const std::string& DeviceListener::socketPath() const { return impl_->path; }

} // namespace USBMux
