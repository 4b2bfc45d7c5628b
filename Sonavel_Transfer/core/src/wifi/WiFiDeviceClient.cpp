#include "Sonavel_Transfer/wifi/WiFiDeviceClient.hpp"

#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "SonavelConnect/RequestError.hpp"
#include "wifi/WiFiTransport.hpp"

namespace Sonavel_Transfer {

namespace asio = SonavelConnect::asio;
using asio::ip::tcp;
using SonavelConnect::RequestError;
using SonavelConnect::SystemError;
using SonavelConnect::TransportSocket;

WiFiDeviceClient::WiFiDeviceClient(NetworkEndpoint endpoint, Noise::KeyPair keyPair,
                                   std::shared_ptr<ServiceResolver> resolver)
    : ConnectClient(std::make_shared<detail::WiFiTransport>(
                        endpoint, resolver ? std::move(resolver) : ServiceResolver::avahi(), connectTimeout),
                    std::move(keyPair),
                    // Every connection of this phone runs on one thread of the client's own.
                    std::make_shared<Foundation::EventLoopGroup>(1)),
      endpoint_(std::move(endpoint)) {}

namespace detail {

namespace {

// What the deadline may have to stop: a name lookup, a connection attempt, or the wait for the
// resolver's answer. Touched on the connection's strand only.
struct Attempt {
    explicit Attempt(const asio::any_io_executor& executor) : deadline(executor), lookup(executor), socket(executor) {}
    asio::steady_timer deadline;
    tcp::resolver lookup;
    tcp::socket socket;
    bool expired = false;
    // The resolver's answer, and the timer that wakes the coroutine when it comes.
    std::optional<ServiceResolver::Result> resolved;
    std::optional<asio::steady_timer> answerSignal;
};

Foundation::Error timedOut() { return Foundation::Error(RequestError::timeout()); }

asio::awaitable<std::expected<ResolvedService, Foundation::Error>> resolveService(std::shared_ptr<Attempt> attempt,
                                                                                  ServiceResolver& resolver,
                                                                                  const ServiceEndpoint& service,
                                                                                  asio::any_io_executor executor) {
    attempt->answerSignal.emplace(executor, asio::steady_timer::time_point::max());
    // The answer may come after this attempt (even its event loop) is gone: the resolver's
    // handle reaches the loop only through this box, which is emptied before the attempt ends.
    struct Mailbox {
        std::mutex mutex;
        std::optional<asio::any_io_executor> executor;
        std::weak_ptr<Attempt> attempt;
    };
    auto box = std::make_shared<Mailbox>();
    box->executor = executor;
    box->attempt = attempt;
    Foundation::Cancellable request = resolver.resolve(service, [box](ServiceResolver::Result result) {
        std::lock_guard lock(box->mutex);
        if (!box->executor) return;
        asio::post(*box->executor, [weak = box->attempt, result = std::move(result)]() mutable {
            auto a = weak.lock();
            if (!a || a->resolved || a->expired) return;
            a->resolved = std::move(result);
            a->answerSignal->cancel();
        });
    });
    boost::system::error_code ec;
    // Woken by the answer, or by the deadline (which cancels this wait too).
    co_await attempt->answerSignal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
        std::lock_guard lock(box->mutex);
        box->executor.reset();
    }
    if (!attempt->resolved) {
        request.cancel();
        co_return std::unexpected(timedOut());
    }
    auto result = std::move(*attempt->resolved);
    if (!result) co_return std::unexpected(result.error());
    co_return std::move(*result);
}

} // namespace

asio::awaitable<std::expected<TransportSocket, Foundation::Error>>
WiFiTransport::connect(asio::any_io_executor executor) {
    auto attempt = std::make_shared<Attempt>(executor);
    attempt->deadline.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout_));
    attempt->deadline.async_wait([weak = std::weak_ptr<Attempt>(attempt)](boost::system::error_code ec) {
        auto a = weak.lock();
        if (ec || !a) return;
        a->expired = true;
        boost::system::error_code ignored;
        a->lookup.cancel();
        a->socket.close(ignored);
        if (a->answerSignal) a->answerSignal->cancel();
    });
    struct StopDeadline {
        Attempt& a;
        ~StopDeadline() { a.deadline.cancel(); }
    } stop{*attempt};

    boost::system::error_code ec;
    std::vector<tcp::endpoint> targets;
    if (const auto* service = std::get_if<ServiceEndpoint>(&endpoint_)) {
        if (!resolver_) {
            co_return std::unexpected(
                Foundation::Error(ServiceDiscoveryError{ServiceDiscoveryError::Kind::failed, "no service resolver"}));
        }
        auto found = co_await resolveService(attempt, *resolver_, *service, executor);
        if (!found) co_return std::unexpected(found.error());
        for (const auto& text : found->addresses) {
            auto address = asio::ip::make_address(text, ec);
            if (!ec) targets.emplace_back(address, found->port);
        }
        if (targets.empty()) {
            co_return std::unexpected(Foundation::Error(ServiceDiscoveryError{
                ServiceDiscoveryError::Kind::notFound, "no usable address for " + service->fullName()}));
        }
    } else {
        const auto& hostPort = std::get<HostPortEndpoint>(endpoint_);
        auto results = co_await attempt->lookup.async_resolve(hostPort.host, std::to_string(hostPort.port),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (attempt->expired) co_return std::unexpected(timedOut());
        if (ec) co_return std::unexpected(Foundation::Error(SystemError(ec)));
        for (const auto& entry : results) targets.push_back(entry.endpoint());
    }
    if (attempt->expired) co_return std::unexpected(timedOut());

    co_await asio::async_connect(attempt->socket, targets, asio::redirect_error(asio::use_awaitable, ec));
    if (attempt->expired) co_return std::unexpected(timedOut());
    if (ec) co_return std::unexpected(Foundation::Error(SystemError(ec)));
    attempt->socket.set_option(tcp::no_delay(true), ec);
    co_return TransportSocket(std::move(attempt->socket));
}

} // namespace detail

} // namespace Sonavel_Transfer
